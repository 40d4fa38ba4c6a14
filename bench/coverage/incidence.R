# Coverage of lna_fit()'s 95 % limits on incidence data with binomial
# reporting, over simulated epidemics, run in parallel under
# future::plan(multisession).
#
#   Rscript coverage/incidence.R [data sets] [workers] [N]   (default 200, 6, 10000)
#
# The study: an SIR epidemic, N = 10000 (the system size), beta = 1.5,
# gamma = 0.5 (R0 = 3), S0 = 9950, I0 = 50, R0 = 0 known (for another N,
# 0.5 % of it infected at the start). Observed: the new
# infections of each day from t = 0 to 20 (observe = c(cases =
# "incidence(infection)")), each reported with probability rho = 0.5
# (rbinom() of the exact increments, so the filter's moment matching is
# tested against the exact reporting law). Fitted: beta, gamma and rho, from
# the truth as start with the default global search. Reported per
# parameter: the share of fits whose 95 % limits hold the truth, with its
# binomial standard error, for the Wald limits (log scale for the rates,
# logit for rho) and for the profile-likelihood limits (a limit the profile
# does not reach within 'max_points' steps counts as open on that side,
# and their number is shown); the fits that failed or did not converge;
# the wall time.
#
# Incidence alone leaves a curved ridge in (beta, gamma, rho): the growth
# rate beta - gamma and the reported total rho x final size are what the
# data fix best, so the quadratic approximation behind the Wald limits is
# poor where the ridge bends, and the profile limits are the ones to read.
# At N = 1000, I0 = 10 the early, small counts also let some fits run
# along the ridge towards rho = 1 (a third of 12 trial fits did not
# converge there), which is why the study is run at N = 10000.
#
# Figures (this machine, 6 workers, 500 data sets, 207 s):
#   infection  Wald 87.8 % (se 1.5)  profile 91.6 % (se 1.2)
#   recovery   Wald 87.8 % (se 1.5)  profile 92.4 % (se 1.2)
#   rho        Wald 86.6 % (se 1.5)  profile 93.0 % (se 1.1)
# and at N = 100000 (300 data sets, 5 workers, 178 s), where the LNA's own
# error is smaller, Wald 96.0, 95.3, 93.7 % and profile 95.3, 94.3, 95.0 %
# (se 1.1 to 1.4): the shortfall at N = 10000 is the approximation's, not
# the filter's.

library(tovi)
args <- commandArgs(TRUE)
count <- if (length(args) >= 1L) as.integer(args[1]) else 200L
workers <- if (length(args) >= 2L) as.integer(args[2]) else
  max(1L, min(6L, parallel::detectCores() - 1L))
options(tovi.cache_dir = file.path(tempdir(), "tovi-coverage-cache"))

sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> R")
truth <- c(infection = 1.5, recovery = 0.5, rho = 0.5)
size <- if (length(args) >= 3L) as.numeric(args[3]) else 10000
initial <- c(S = size - size / 200, I = size / 200, R = 0)
observe <- c(cases = "incidence(infection)")
noise <- obs_binomial("rho")
times <- 0:20
# Compile the counted model once here, so that the workers find it in the
# cache instead of building it together.
invisible(lna_trajectory(sir, initial, times[1:2], truth[1:2], system_size = size,
                         observe = observe))

holds <- function(limits) {
  open <- is.na(limits)
  limits[, 1][open[, 1]] <- -Inf
  limits[, 2][open[, 2]] <- Inf
  list(covered = limits[, 1] <= truth & truth <= limits[, 2], open = sum(open))
}

one_fit <- function(seed) {
  data <- simulate(sir, seed = seed, times = times, parameters = truth, initial = initial,
                   system_size = size, observe = observe, noise = noise)
  fit <- tryCatch(suppressWarnings(lna_fit(sir, data, truth, system_size = size,
                                           observe = observe, noise = noise,
                                           initial = initial)),
                  error = function(e) conditionMessage(e))
  if (is.character(fit))
    return(list(failed = fit))
  wald <- confint(fit)[names(truth), ]
  profiled <- tryCatch(suppressWarnings(confint(fit, method = "profile", max_points = 40L)),
                       error = function(e) NULL)
  profiled <- if (is.null(profiled)) NULL else holds(profiled[names(truth), ])
  list(failed = NULL, converged = fit$convergence$converged,
       wald = stats::setNames(!is.na(wald[, 1]) & wald[, 1] <= truth & truth <= wald[, 2],
                              names(truth)),
       profile = profiled$covered, open = profiled$open,
       estimate = coef(fit)[names(truth)])
}

future::plan(future::multisession, workers = workers)
started <- Sys.time()
results <- future.apply::future_lapply(seq_len(count), one_fit, future.seed = NULL,
                                       future.packages = "tovi")
seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
future::plan(future::sequential)

failed <- Filter(Negate(is.null), lapply(results, `[[`, "failed"))
ok <- Filter(function(r) is.null(r$failed), results)
estimates <- do.call(rbind, lapply(ok, `[[`, "estimate"))
profiled <- Filter(function(r) !is.null(r$profile), ok)
coverage <- function(rows) {
  share <- colMeans(do.call(rbind, rows))
  rbind(share = share, se = sqrt(share * (1 - share) / length(rows)))
}
wald <- coverage(lapply(ok, `[[`, "wald"))
profile <- coverage(lapply(profiled, `[[`, "profile"))
cat(sprintf(paste("Incidence with binomial reporting (SIR, N = %d, daily cases to day 20):",
                  "coverage of the 95 %% limits\n"), size))
cat(sprintf("%d data sets, %d workers: %d fits, %d failed, %d not converged, %.0f s\n",
            count, workers, length(ok), length(failed),
            sum(!vapply(ok, `[[`, TRUE, "converged")), seconds))
cat(sprintf("profiles: %d of the fits, %d limits not reached (taken as open)\n",
            length(profiled), sum(vapply(profiled, `[[`, 0L, "open"))))
for (p in names(truth))
  cat(sprintf("  %-10s truth %4.2f  mean estimate %6.3f  Wald %5.1f %% (se %.1f)  profile %5.1f %% (se %.1f)\n",
              p, truth[[p]], mean(estimates[, p]), 100 * wald["share", p], 100 * wald["se", p],
              100 * profile["share", p], 100 * profile["se", p]))
if (length(failed))
  cat("  first failure:", failed[[1]], "\n")
