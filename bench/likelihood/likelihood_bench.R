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

bench_dir <- local({
  args <- commandArgs(FALSE)
  file <- sub("^--file=", "", args[grep("^--file=", args)])
  if (length(file)) dirname(normalizePath(file)) else getwd()
})

build_dir <- file.path(tempdir(), "likelihood-bench")
dir.create(build_dir, showWarnings = FALSE)
invisible(file.copy(file.path(bench_dir, "counting_model.c"), build_dir, overwrite = TRUE))
old <- setwd(build_dir)
# The counting model includes the package's example model source.
Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(dirname(tovi_example("lotka_volterra.c")))))
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", "counting_model.so", "counting_model.c"),
                  stdout = FALSE)
setwd(old)
if (status != 0) stop("could not compile the benchmark model")
dll <- dyn.load(file.path(build_dir, "counting_model.so"))
model <- getNativeSymbolInfo("lotka_volterra", PACKAGE = "counting_model")$address

simulate <- function(rates, omega, start, times, seed) {
  set.seed(seed)
  s <- rbind(c(1, -1, 0), c(0, 1, -1))
  x <- start; t <- 0; out <- matrix(NA_real_, length(times), 2); k <- 1
  while (k <= length(times)) {
    a <- c(rates[1] * x[1], rates[2] * x[1] * x[2] / omega, rates[3] * x[2])
    step <- rexp(1, sum(a))
    while (k <= length(times) && times[k] < t + step) { out[k, ] <- x; k <- k + 1 }
    t <- t + step
    x <- x + s[, sample.int(3, 1, prob = a)]
  }
  cbind(times, out)
}

omega <- 200L
rates <- c(0.5, 0.5, 0.3)
orders <- c(1L, 2L, 1L)
observations <- simulate(rates, omega, c(120, 200), seq(0, 49.5, by = 0.5), seed = 7)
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
