# Cost per interval of the observation filter against calclik's
# full-observation likelihood, measured side by side in one run.
#
# Lotka-Volterra from reactions(), 100 observation rows simulated by
# Gillespie's method (bench/common.R), system size 200. calclik method 1 is
# the baseline; the filter runs fully observed without noise (the case that
# reduces to method 1), with the prey alone observed with noise, and with a
# conserved-style combination and missing values; the non-restarting pair
# compares with method 4. Every figure is the median over batches of
# repeated evaluations, and the calls are interleaved batch by batch so that
# a drift of the machine's speed hits both sides alike.
#
#   Rscript bench/observation/filter_bench.R     (with tovi installed)

library(tovi)

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- normalizePath(file.path(dirname(script), ".."))
source(file.path(bench_dir, "common.R"))

options(tovi.cache_dir = file.path(tempdir(), "tovi-bench-cache"))
lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")
deriv <- tovi:::model_symbols(lv)$lna$address
omega <- 200L
rates <- c(0.5, 0.5, 0.3)
observations <- benchmark_observations()
storage.mode(observations) <- "double"
rows <- nrow(observations)
intervals <- rows - 1L
times <- observations[, 1]
counts <- t(observations[, 2:3])
packed <- as.vector(t(observations))

calclik_call <- function(method) function()
  .Call("calclik", deriv, 3L, 7L, omega, 1e-6, 1e-6, packed, rows, 3L, c(1L, 2L, 1L),
        rates, method, PACKAGE = "tovi")

filter_call <- function(P, sigma, values, variant) {
  mean0 <- counts[, 1]
  force(values)
  function() .Call(tovi:::C_tovi_filter, deriv, rates, 2L, omega, 1e-6, 1e-6, variant, times,
                   values, P, sigma, mean0, matrix(0, 2, 2), FALSE)
}

partial <- counts
partial[2, ] <- NA
combined <- rbind(counts[1, ], colSums(counts))
combined[1, seq(3, rows, by = 3)] <- NA
cases <- list(
  "calclik method 1" = calclik_call(1L),
  "filter, full, no noise, restarting" = filter_call(diag(2), c(0, 0), counts, 1L),
  "filter, prey only, noise 5, restarting" = filter_call(diag(2), c(5, 5), partial, 1L),
  "filter, prey + total, noise, NA, restarting" =
    filter_call(rbind(c(1, 0), c(1, 1)), c(3, 3), combined, 1L),
  "calclik method 4" = calclik_call(4L),
  "filter, full, no noise, non-restarting" = filter_call(diag(2), c(0, 0), counts, 4L)
)

values <- vapply(cases, function(f) { utils::capture.output(v <- f()); v }, numeric(1))
quiet <- function(f) function() invisible(utils::capture.output(f()))
cases <- lapply(cases, quiet)

reps <- 1
repeat {
  elapsed <- system.time(for (i in seq_len(reps)) cases[[1]]())[["elapsed"]]
  if (elapsed >= 0.2) break
  reps <- reps * 2
}
batches <- 9
samples <- matrix(0, batches, length(cases), dimnames = list(NULL, names(cases)))
for (b in seq_len(batches))
  for (name in names(cases))
    samples[b, name] <- system.time(for (i in seq_len(reps)) cases[[name]]())[["elapsed"]] / reps

per_interval <- apply(samples, 2, stats::median) / intervals
baseline <- c(rep(per_interval[["calclik method 1"]], 4), rep(per_interval[["calclik method 4"]], 2))
cat(sprintf("Lotka-Volterra LNA (reactions()), %d intervals, system size %d, %d x %d evaluations\n",
            intervals, omega, batches, reps))
cat(sprintf("%-46s %12s %14s %10s\n", "evaluation", "log-lik", "us/interval", "ratio"))
for (i in seq_along(cases))
  cat(sprintf("%-46s %12.4f %14.2f %10.3f\n", names(cases)[i], values[[i]],
              1e6 * per_interval[[i]], per_interval[[i]] / baseline[i]))
