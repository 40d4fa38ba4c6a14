# Coverage of the 95 % confidence limits of lna_fit() over simulated data
# sets, run in parallel under future::plan(multisession).
#
#   Rscript coverage/coverage.R [data sets per study]     (default 200)
#
# Studies:
#   lotka-volterra   61 exact counts of prey and predator, system size 200
#   gene-expression  two cells, mRNA and protein counted every unit of time
#   chain-partial    0 -> A -> B -> 0 at system size 10, only B observed,
#                    every half unit of time, with measurement noise of
#                    known sd 10. The rates are identifiable from B alone: A
#                    starts at a known 1000, so B's mean rises with k2 (A's
#                    decay) and k3 (B's own decay) in a transient whose two
#                    rates differ, and settles at k1 / k3 (times the system
#                    size). Fitting the noise as well leaves the split of
#                    k1 and k3 weakly determined: B's variance then trades
#                    off against the noise (coverage near 78 % in a run of
#                    100 at sd 3 and unit spacing), so that study is not the
#                    one reported.
#   sir-absorbing    SIR with N = 1000, beta = 1.5, gamma = 0.5, S0 = 990,
#                    I0 = 10, S and I observed every 0.5 up to t = 20, R
#                    known to start at 0; the infected often reach 0.
# Reported per study and rate: the share of fits whose Wald limits hold the
# truth, with its binomial standard error, the fits that failed, and the
# wall time.

library(tovi)
args <- commandArgs(TRUE)
count <- if (length(args)) as.integer(args[1]) else 200L
options(tovi.cache_dir = file.path(tempdir(), "tovi-coverage-cache"))
workers <- max(1L, min(14L, parallel::detectCores() - 1L))
future::plan(future::multisession, workers = workers)

studies <- list(
  "lotka-volterra" = list(
    model = reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                      death = "predator -> 0"),
    truth = c(birth = 0.5, predation = 0.5, death = 0.3),
    simulate = function(model, truth, seed) simulate(model, seed = seed, times = seq(0, 30, by = 0.5),
                                                     parameters = truth,
                                                     initial = c(prey = 150, predator = 160),
                                                     system_size = 200),
    fit = function(model, data, truth) lna_fit(model, data, truth, system_size = 200)),
  "gene-expression" = list(
    model = reactions(transcription = "0 -> M", mrna_decay = "M -> 0",
                      translation = "M -> M + P", protein_decay = "P -> 0"),
    truth = c(transcription = 4, mrna_decay = 0.4, translation = 2, protein_decay = 0.1),
    simulate = function(model, truth, seed) simulate(model, nsim = 2, seed = seed,
                                                     times = seq(0, 60, by = 1), parameters = truth,
                                                     initial = c(M = 10, P = 100)),
    fit = function(model, data, truth) lna_fit(model, data, truth)),
  "chain-partial" = list(
    model = reactions(k1 = "0 -> A", k2 = "A -> B", k3 = "B -> 0"),
    truth = c(k1 = 20, k2 = 0.5, k3 = 0.2),
    simulate = function(model, truth, seed) {
      paths <- simulate(model, seed = seed, times = seq(0, 40, by = 0.5), parameters = truth,
                        initial = c(A = 1000, B = 0), system_size = 10)
      set.seed(seed)
      data.frame(time = paths$time, B = paths$B + rnorm(nrow(paths), 0, 10))
    },
    fit = function(model, data, truth) lna_fit(model, data, truth, system_size = 10,
                                               noise = 10, initial = c(A = 1000))),
  "sir-absorbing" = list(
    model = reactions(beta = "S + I -> 2 I", gamma = "I -> R"),
    truth = c(beta = 1.5, gamma = 0.5),
    simulate = function(model, truth, seed) {
      paths <- simulate(model, seed = seed, times = seq(0, 20, by = 0.5), parameters = truth,
                        initial = c(S = 990, I = 10, R = 0), system_size = 1000)
      paths[, c("time", "S", "I")]
    },
    fit = function(model, data, truth) lna_fit(model, data, truth, system_size = 1000,
                                               initial = c(R = 0)))
)

one_fit <- function(seed, study) {
  data <- study$simulate(study$model, study$truth, seed)
  fit <- tryCatch(suppressWarnings(study$fit(study$model, data, study$truth)),
                  error = function(e) conditionMessage(e))
  if (is.character(fit))
    return(list(failed = fit, covered = NULL, absorbed = NA))
  limits <- confint(fit)
  absorbed <- if ("I" %in% names(data)) any(data$I == 0) else NA
  list(failed = NULL, converged = fit$convergence$converged,
       covered = limits[, 1] <= study$truth & study$truth <= limits[, 2], absorbed = absorbed)
}

cat(sprintf("Coverage of the 95 %% Wald limits, %d data sets per study, %d workers\n\n",
            count, workers))
for (name in names(studies)) {
  study <- studies[[name]]
  started <- Sys.time()
  results <- future.apply::future_lapply(seq_len(count), one_fit, study = study,
                                         future.seed = NULL, future.packages = "tovi")
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  failed <- Filter(Negate(is.null), lapply(results, `[[`, "failed"))
  ok <- Filter(function(r) is.null(r$failed), results)
  covered <- do.call(rbind, lapply(ok, `[[`, "covered"))
  share <- colMeans(covered)
  se <- sqrt(share * (1 - share) / nrow(covered))
  cat(sprintf("%s: %d fits, %d failed, %d not converged, %.1f s\n", name, length(results),
              length(failed), sum(!vapply(ok, `[[`, TRUE, "converged")), seconds))
  if (name == "sir-absorbing")
    cat(sprintf("  data sets where I reached 0: %d\n", sum(vapply(ok, `[[`, NA, "absorbed"))))
  for (p in colnames(covered))
    cat(sprintf("  %-14s %5.1f %% (se %.1f)\n", p, 100 * share[[p]], 100 * se[[p]]))
  if (length(failed))
    cat("  first failure:", failed[[1]], "\n")
}
future::plan(future::sequential)
