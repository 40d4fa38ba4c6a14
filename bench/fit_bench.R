# A full fit of the Lotka-Volterra LNA model with each of runmodel's
# optimisers, against the same fit made in R with optim() on calclik.
#
# 100 observation rows simulated by Gillespie's method, restarting method on
# concentrations. For each fit: the minimum reached (minus the
# log-likelihood), the likelihood evaluations it took, the median time of the
# whole fit, and the time per evaluation. The peer is stats::optim() with
# the same start, method and tolerances of the same kind, one calclik call
# per evaluation (BFGS with optim's own central-difference gradient); it
# pays R's function call, the .Call and the argument checks per evaluation,
# which runmodel pays once per fit.
#
#   Rscript fit_bench.R     (with tovi installed)

library(tovi)

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- dirname(script)
source(file.path(bench_dir, "common.R"))

dll <- compile_bench_model("fit_model.c")
model <- getNativeSymbolInfo("lotka_volterra", PACKAGE = "fit_model")$address

omega <- 200L
rates <- c(0.5, 0.5, 0.3)
orders <- c(1L, 2L, 1L)
start <- c(0.4, 0.6, 0.4)
method <- 1L
rtol <- 1e-6
atol <- 1e-6
observations <- benchmark_observations()
data <- as.vector(t(observations))
nrows <- nrow(observations)

reset_counts <- function() {
  invisible(.Call("fit_model_reset", observations[1, 1], observations[2, 1],
                  PACKAGE = "fit_model"))
}
counts <- function() .Call("fit_model_counts", PACKAGE = "fit_model")
evaluations <- function() counts()[1]

# Output of the fits (method text, progress) goes to a null sink for both.
quietly <- function(expr) {
  sink(nullfile())
  on.exit(sink())
  expr
}

minus_loglik <- function(logpar) {
  -.Call("calclik", model, 3L, 7L, omega, rtol, atol, data, nrows, 3L, orders,
         exp(logpar), method, PACKAGE = "tovi")
}

# Far from the optimum the predicted covariance can lose positive
# definiteness and calclik ends with its NaN error; to optim() such a point
# is merely a bad one.
minus_loglik_or_inf <- function(logpar) {
  tryCatch(minus_loglik(logpar), error = function(e) Inf)
}

# The evaluation count of the model against calclik's one per call.
reset_counts()
quietly(for (i in 1:25) minus_loglik(log(start * exp(0.01 * i))))
if (evaluations() != 25)
  stop(sprintf("the model counted %g evaluations for 25 calclik calls", evaluations()))

runmodel_fit <- function(optimiser, tol) {
  .Call("runmodel", model, 3L, 7L, 5000L, omega, tol, 0.01, rtol, atol, data, nrows, 3L,
        orders, start, optimiser, method, 0L, PACKAGE = "tovi")$ES
}

fits <- list(
  list(name = "runmodel simplex (tol 1e-6)",
       run = function() log(runmodel_fit(0L, 1e-6))),
  list(name = "optim() Nelder-Mead",
       run = function() optim(log(start), minus_loglik_or_inf, method = "Nelder-Mead",
                              control = list(reltol = 1e-10, maxit = 5000))$par),
  list(name = "runmodel BFGS (tol 1e-3)",
       run = function() log(runmodel_fit(1L, 1e-3))),
  list(name = "optim() BFGS",
       run = function() optim(log(start), minus_loglik_or_inf, method = "BFGS",
                              control = list(reltol = 1e-10, ndeps = rep(1e-5, 3),
                                             maxit = 5000))$par)
)

repeats <- 5
cat(sprintf("Fit of Lotka-Volterra (7 LNA equations, 3 rates), %d rows, method %d, rtol %g\n",
            nrows, method, rtol))
cat(sprintf("median of %d fits; evaluations counted by the model\n\n", repeats))
cat(sprintf("%-30s %12s %7s %11s %10s %12s %13s %11s\n", "fit", "-loglik", "evals",
            "deriv/eval", "time", "per eval", "per deriv", "max |dlog|"))
results <- list()
for (fit in fits) {
  times <- numeric(repeats)
  for (r in seq_len(repeats)) {
    reset_counts()
    times[r] <- system.time(estimate <- quietly(fit$run()))[["elapsed"]]
    count <- counts()
  }
  results[[fit$name]] <- list(estimate = estimate, time = median(times), evals = count[1],
                              deriv = count[2], value = quietly(minus_loglik(estimate)))
}
reference <- results[[1]]$estimate
for (name in names(results)) {
  r <- results[[name]]
  cat(sprintf("%-30s %12.5f %7.0f %11.0f %8.3f s %9.3f ms %10.1f ns %11.2e\n", name,
              r$value, r$evals, r$deriv / r$evals, r$time, 1e3 * r$time / r$evals,
              1e9 * r$time / r$deriv, max(abs(r$estimate - reference))))
}
ratio <- function(a, b) {
  x <- results[[a]]
  y <- results[[b]]
  cat(sprintf(paste("%-18s fit time %.2fx, evaluations %.2fx, per evaluation %.2fx,",
                    "per model call %.2fx\n"),
              sub(" \\(.*", "", a), x$time / y$time, x$evals / y$evals,
              (x$time / x$evals) / (y$time / y$evals), (x$time / x$deriv) / (y$time / y$deriv)))
}
cat("\nrunmodel against optim() on calclik (below 1 means runmodel is cheaper):\n")
ratio("runmodel simplex (tol 1e-6)", "optim() Nelder-Mead")
ratio("runmodel BFGS (tol 1e-3)", "optim() BFGS")
cat("\nderiv/eval: calls of the model per likelihood evaluation. It varies with the points a\n")
cat("fit visits (far from the optimum the solver needs more steps), and so does the time per\n")
cat("evaluation; the time per model call compares like with like. max |dlog|: largest\n")
cat("difference of a log-estimate from the runmodel simplex fit.\n")
