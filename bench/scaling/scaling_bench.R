# Likelihood evaluations of a stiff chain of n species, for n from 4 to 48:
# tovi's user path (lna_loglik on the model built by reactions()) against
# calclik on the hand-written O(n^2) derivative of the same network
# (tests/testthat/models/stiff_chain.c), in one run.
#
# Then the same for a mixing network with a dense J (n = 8, 16, 32; its
# model for n = 32 takes about a minute to generate and compile), against
# calclik on the network's own generated derivative, which the two paths
# then share.
#
# For each n: the LNA equations, the time of one evaluation on each path,
# their ratio, and the relative difference of the two log-likelihoods at
# rtol = atol = 1e-8. Then the exponent of growth in n of each path between
# successive sizes, and where the time of the user path goes at n = 32.
#
#   Rscript scaling_bench.R [sizes] [mixing sizes]     (with tovi installed)

library(tovi)

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- normalizePath(file.path(dirname(script), ".."))
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "scaling", "chain.R"))

args <- commandArgs(TRUE)
sizes <- if (length(args)) as.integer(strsplit(args[1], ",")[[1]]) else c(4L, 8L, 16L, 24L, 32L, 48L)
mixing_sizes <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(8L, 16L, 32L)
# Evaluations on one thread: the comparison is of the integrations.
options(tovi.threads = 1L)

dll <- compile_bench_model(file.path("scaling", "chain_model.c"))
hand_written <- getNativeSymbolInfo("stiff_chain", PACKAGE = "chain_model")$address

tolerance <- 1e-8
omega <- chain_system_size

# Median time of one call of f over batches long enough for the clock; at
# least `least` calls in all.
median_time <- function(f, batches = 5, least_seconds = 0.2) {
  reps <- 1
  repeat {
    elapsed <- system.time(for (i in seq_len(reps)) f())[["elapsed"]]
    if (elapsed >= least_seconds / batches || reps >= 2^16) break
    reps <- reps * 2
  }
  samples <- vapply(seq_len(batches), function(b)
    system.time(for (i in seq_len(reps)) f())[["elapsed"]] / reps, numeric(1))
  median(samples)
}

calclik_at <- function(n, data, theta, deriv = hand_written) {
  values <- as.vector(t(as.matrix(data[c("time", paste0("X", seq_len(n)))])))
  neq <- n * (n + 5) / 2
  # calclik announces its method on the console at every call; the orders
  # play no part in the restarting method.
  utils::capture.output(value <- .Call(
    "calclik", deriv, length(theta), as.integer(neq), omega, tolerance, tolerance,
    values, nrow(data), n + 1L, rep(1L, length(theta)), unname(theta), 1L, PACKAGE = "tovi"))
  value
}

measure <- function(model, n, data, theta, deriv = hand_written) {
  user <- function() lna_loglik(model, data, theta, system_size = omega, rtol = tolerance,
                                atol = tolerance)
  reference <- function() calclik_at(n, data, theta, deriv)
  value_user <- user()
  value_reference <- reference()
  time_user <- median_time(user)
  time_reference <- median_time(reference, batches = if (n >= 32) 1 else 3)
  cat(sprintf("n = %2d done: %.3g ms against %.3g ms\n", n, 1e3 * time_user,
              1e3 * time_reference))
  data.frame(
    n = n, equations = n * (n + 5) / 2, intervals = nrow(data) - 1L,
    calclik_ms = 1e3 * time_reference, lna_loglik_ms = 1e3 * time_user,
    ratio = time_user / time_reference,
    rel_difference = abs(value_user - value_reference) / abs(value_reference))
}

report <- function(table, title, reference) {
  cat("\n", title, " (restarting method, rtol = atol = 1e-8, one thread)\n", sep = "")
  cat("ratio: lna_loglik time / calclik time on ", reference, "\n\n", sep = "")
  print(format(table, digits = 3), row.names = FALSE)
  if (nrow(table) > 1) {
    growth <- data.frame(
      from = head(table$n, -1), to = tail(table$n, -1),
      calclik = diff(log(table$calclik_ms)) / diff(log(table$n)),
      lna_loglik = diff(log(table$lna_loglik_ms)) / diff(log(table$n)))
    cat("\nexponent of growth in n between successive sizes\n\n")
    print(format(growth, digits = 3), row.names = FALSE)
  }
}

chain <- do.call(rbind, lapply(sizes, function(n) {
  model <- stiff_chain_network(n)
  measure(model, n, chain_data(model, n), stiff_chain_parameters)
}))
mixing <- do.call(rbind, lapply(mixing_sizes, function(n) {
  model <- mixing_network(n)
  data <- chain_data(model, n, parameters = mixing_parameters)
  measure(model, n, data, mixing_parameters[model$parameters],
          deriv = tovi:::model_symbols(model)$lna$address)
}))
report(chain, "LNA likelihood of the stiff chain", "the hand-written derivative")
if (!is.null(mixing))
  report(mixing, "LNA likelihood of the mixing network", "the generated derivative")
