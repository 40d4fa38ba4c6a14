# Time of one calclik evaluation, and the share of it spent inside the
# model's derivative function.
#
# Lotka-Volterra LNA model, 100 observation rows simulated by Gillespie's
# method. For each likelihood method: the median time per evaluation, the
# derivative calls per evaluation, the time those calls take on their own
# (from a timing loop over the bare function), and the share of the
# evaluation they make up. The rest is the solver, the likelihood arithmetic
# and the R entry point.
#
#   Rscript likelihood_bench.R     (with tovi installed)

library(tovi)

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- normalizePath(file.path(dirname(script), ".."))
source(file.path(bench_dir, "common.R"))

dll <- compile_bench_model(file.path("likelihood", "counting_model.c"))
model <- getNativeSymbolInfo("lotka_volterra", PACKAGE = "counting_model")$address

omega <- 200L
rates <- c(0.5, 0.5, 0.3)
orders <- c(1L, 2L, 1L)
observations <- benchmark_observations()
data <- as.vector(t(observations))
nrows <- nrow(observations)

evaluate <- function(method) {
  parameters <- if (method == 0L) rates * omega^(1 - orders) else rates
  invisible(capture.output(
    value <- .Call("calclik", model, 3L, 7L, omega, 1e-6, 1e-6, data, nrows, 3L,
                   orders, parameters, method, PACKAGE = "tovi")))
  value
}

# Median time of one call of f, from batches long enough for the clock.
median_time <- function(f, batches = 7) {
  reps <- 1
  repeat {
    elapsed <- system.time(for (i in seq_len(reps)) f())[["elapsed"]]
    if (elapsed >= 0.05) break
    reps <- reps * 2
  }
  samples <- vapply(seq_len(batches), function(b) {
    system.time(for (i in seq_len(reps)) f())[["elapsed"]] / reps
  }, numeric(1))
  list(median = median(samples), runs = reps * (batches + 1))
}

per_call <- .Call("time_evaluations", 2e6, rates, PACKAGE = "counting_model") / 2e6
per_call <- min(per_call, .Call("time_evaluations", 2e6, rates, PACKAGE = "counting_model") / 2e6)

cat(sprintf("calclik, Lotka-Volterra LNA (7 equations), %d observation rows\n", nrows))
cat(sprintf("derivative function alone: %.1f ns per call\n\n", 1e9 * per_call))
cat(sprintf("%-8s %14s %12s %8s %14s %16s %14s\n", "method", "log-lik", "time/eval",
            "runs", "deriv calls", "time in deriv", "eval/deriv"))
for (method in c(0L, 1L, 3L, 4L)) {
  .Call("take_evaluations", PACKAGE = "counting_model")
  value <- evaluate(method)
  calls <- .Call("take_evaluations", PACKAGE = "counting_model")
  timing <- median_time(function() evaluate(method))
  in_deriv <- calls * per_call
  cat(sprintf("%-8d %14.4f %10.3f ms %8d %14.0f %13.1f %% %13.1fx\n", method, value,
              1e3 * timing$median, timing$runs, calls, 100 * in_deriv / timing$median,
              timing$median / in_deriv))
}
cat("\neval/deriv: the time of one evaluation relative to the bare derivative calls it makes.\n")
