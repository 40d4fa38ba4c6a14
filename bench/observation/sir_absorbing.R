# SIR data sets that reach I = 0, scored and fitted with the observation
# filter at the rates they were simulated with.
#
# 100 exact (Gillespie) paths of S + I -> 2 I (beta = 1.5), I -> R
# (gamma = 0.5), N = 1000, S0 = 990, I0 = 10, observed every 0.5 up to
# t = 20. For each: the filter's log-likelihood at the true rates with S and
# I counted exactly (restarting and non-restarting), with I alone counted
# with noise 2, and calclik's restarting likelihood of S, I, R for
# comparison (R = N - S - I makes its covariance singular). Then a maximum-
# likelihood fit of log beta and log gamma (optim, BFGS) with the restarting
# filter on S and I, Wald 95 % limits on the log scale from optimHess, and
# how often they cover the truth.
#
#   Rscript bench/observation/sir_absorbing.R     (with tovi installed)

library(tovi)
options(tovi.cache_dir = file.path(tempdir(), "tovi-bench-cache"))
sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> R")

simulate_sir <- function(beta, gamma, N, S0, I0, times, seed) {
  set.seed(seed)
  S <- S0; I <- I0; t <- 0; k <- 1
  out <- matrix(0, length(times), 2)
  while (k <= length(times)) {
    infection <- beta * S * I / N
    recovery <- gamma * I
    total <- infection + recovery
    wait <- if (total > 0) stats::rexp(1, total) else Inf
    while (k <= length(times) && times[k] < t + wait) {
      out[k, ] <- c(S, I)
      k <- k + 1
    }
    if (total == 0) break
    t <- t + wait
    if (stats::runif(1) < infection / total) { S <- S - 1; I <- I + 1 } else I <- I - 1
  }
  data.frame(time = times, S = out[, 1], I = out[, 2])
}

truth <- c(infection = 1.5, recovery = 0.5)
times <- seq(0, 20, by = 0.5)
both <- tovi:::observation_matrix(sir, c("S", "I"))
infected <- tovi:::observation_matrix(sir, "I")
sets <- lapply(1:100, function(s) simulate_sir(1.5, 0.5, 1000, 990, 10, times, s))

score <- function(f) vapply(sets, function(d) tryCatch(f(d), error = function(e) NA_real_), 0)
scores <- cbind(
  "S, I exact, restarting" = score(function(d)
    tovi:::filter_loglik(sir, d, truth, both, c(0, 0), c(R = 0), system_size = 1000)),
  "S, I exact, non-restarting" = score(function(d)
    tovi:::filter_loglik(sir, d, truth, both, c(0, 0), c(R = 0), "non-restarting",
                         system_size = 1000)),
  "I with noise 2, restarting" = score(function(d)
    tovi:::filter_loglik(sir, d, truth, infected, 2, c(S = 990, R = 0), system_size = 1000)),
  "calclik method 1 on S, I, R" = score(function(d) {
    utils::capture.output(v <- lna_loglik(sir, cbind(d, R = 1000 - d$S - d$I), truth,
                                          system_size = 1000))
    v
  })
)
cat(sprintf("%d SIR data sets, I reaches 0 in %d of them\n", length(sets),
            sum(vapply(sets, function(d) any(d$I == 0), TRUE))))
cat(sprintf("%-30s %8s %12s\n", "log-likelihood at the truth", "finite", "median"))
for (j in colnames(scores))
  cat(sprintf("%-30s %8d %12.2f\n", j, sum(is.finite(scores[, j])),
              stats::median(scores[is.finite(scores[, j]), j])))

fit_one <- function(d) {
  # BFGS's first steps can reach rates where the solver gives up (too many
  # steps, repeated convergence failures); such a point counts as a very bad
  # one, as an impossible observation (-Inf) does, so the search backs off.
  # The solver's messages at such points are not shown.
  objective <- function(log_rates) {
    value <- -Inf
    utils::capture.output(value <- tryCatch(
      tovi:::filter_loglik(sir, d, stats::setNames(exp(log_rates), names(truth)), both,
                           c(0, 0), c(R = 0), system_size = 1000),
      error = function(e) { failed_points <<- failed_points + 1; -Inf }))
    if (is.finite(value)) -value else 1e10
  }
  fit <- stats::optim(log(c(1, 1)), objective, method = "BFGS")
  hessian <- stats::optimHess(fit$par, objective)
  se <- sqrt(diag(solve(hessian)))
  c(converged = fit$convergence == 0, estimate = exp(fit$par),
    cover = abs(fit$par - log(truth)) <= stats::qnorm(0.975) * se)
}
failed_points <- 0
started <- proc.time()[["elapsed"]]
fits <- t(vapply(sets, function(d) tryCatch(fit_one(d), error = function(e) rep(NA_real_, 5)),
                 numeric(5)))
colnames(fits) <- c("converged", "beta", "gamma", "cover_beta", "cover_gamma")
cat(sprintf("\nfits (restarting, S and I exact): %d of %d converged in %.0f s\n",
            sum(fits[, "converged"] == 1, na.rm = TRUE), nrow(fits),
            proc.time()[["elapsed"]] - started))
cat(sprintf("trial points where the evaluation failed (solver or indefinite covariance): %d\n",
            failed_points))
cat(sprintf("median estimates: beta %.3f, gamma %.3f\n", stats::median(fits[, "beta"], na.rm = TRUE),
            stats::median(fits[, "gamma"], na.rm = TRUE)))
cat(sprintf("95 %% Wald limits cover the truth: beta %d %%, gamma %d %%\n",
            sum(fits[, "cover_beta"] == 1, na.rm = TRUE), sum(fits[, "cover_gamma"] == 1, na.rm = TRUE)))
