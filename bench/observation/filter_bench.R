# Cost per interval of the observation filter against calclik's
# full-observation likelihood, measured side by side in one run.
#
# Two networks from reactions(): Lotka-Volterra with 100 rows simulated by
# Gillespie's method (bench/common.R), system size 200; and a three-species
# chain with feedback (0 -> A, A -> B, B -> C, C -> 0, A + C -> C) with 100
# rows of counts drawn around its LNA mean, system size 50. On each, calclik
# method 1 is the baseline of the restarting filter and method 4 that of the
# non-restarting one. The filter runs fully observed without noise (the case
# that reduces to calclik), with one species observed with noise, and with a
# species and a total, noise and missing values. Every figure is the median
# over batches of repeated evaluations; the cases take turns batch by batch,
# so a drift of the machine's speed hits all of them alike.
#
#   Rscript bench/observation/filter_bench.R     (with tovi installed)

library(tovi)

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- normalizePath(file.path(dirname(script), ".."))
source(file.path(bench_dir, "common.R"))
options(tovi.cache_dir = file.path(tempdir(), "tovi-bench-cache"))

bench_network <- function(label, model, rates, observations, omega) {
  deriv <- tovi:::model_symbols(model)$lna$address
  n <- length(model$species)
  storage.mode(observations) <- "double"
  rows <- nrow(observations)
  times <- observations[, 1]
  counts <- t(observations[, -1])
  packed <- as.vector(t(observations))

  calclik_call <- function(method) function()
    .Call("calclik", deriv, length(rates), model$neq, as.integer(omega), 1e-6, 1e-6, packed,
          rows, n + 1L, rep(1L, length(rates)), rates, method, PACKAGE = "tovi")
  filter_call <- function(P, sigma, values, variant, law = NULL) {
    force(values)
    mean0 <- counts[, 1]
    function() .Call(tovi:::C_tovi_filter, deriv, rates, n, as.integer(omega), 1e-6, 1e-6,
                     variant, times, values, P, sigma, mean0, diag(0, n), FALSE, law, NULL,
                     double(), double(), NULL)
  }
  # The laws (a, b, c) of every quantity: the Gaussian sd written as a law
  # (b = c = 0, the same log-likelihood through the moment-matching path),
  # and Poisson counts.
  gaussian_law <- matrix(c(1, 0, 0), 3, n)
  poisson_law <- matrix(c(1, 1, 0), 3, n)
  one <- counts
  one[-1, ] <- NA
  pair <- rbind(counts[1, ], colSums(counts))
  pair[1, seq(3, rows, by = 3)] <- NA
  total <- rbind(replace(numeric(n), 1, 1), rep(1, n))
  cases <- list(
    "calclik method 1" = calclik_call(1L),
    "filter, all species, no noise" = filter_call(diag(n), numeric(n), counts, 1L),
    "filter, first species, noise 5" = filter_call(diag(n), rep(5, n), one, 1L),
    "filter, first species, noise 5 as a law" = filter_call(diag(n), rep(5, n), one, 1L,
                                                            gaussian_law),
    "filter, all species, Poisson" = filter_call(diag(n), numeric(n), counts, 1L, poisson_law),
    "filter, first + total, noise 3, NA" = filter_call(total, c(3, 3), pair, 1L),
    "calclik method 4" = calclik_call(4L),
    "filter non-restarting, all, no noise" = filter_call(diag(n), numeric(n), counts, 4L)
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

  per_interval <- apply(samples, 2, stats::median) / (rows - 1L)
  baseline <- per_interval[c(1, 1, 1, 1, 1, 1, 7, 7)]
  cat(sprintf("\n%s: %d species, %d intervals, system size %d, %d x %d evaluations\n", label, n,
              rows - 1L, as.integer(omega), batches, reps))
  cat(sprintf("%-42s %12s %14s %10s\n", "evaluation", "log-lik", "us/interval", "ratio"))
  for (i in seq_along(cases))
    cat(sprintf("%-42s %12.4f %14.2f %10.3f\n", names(cases)[i], values[[i]],
                1e6 * per_interval[[i]], per_interval[[i]] / baseline[[i]]))
}

lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")
bench_network("Lotka-Volterra", lv, c(0.5, 0.5, 0.3), benchmark_observations(), 200)

chain <- reactions(k1 = "0 -> A", k2 = "A -> B", k3 = "B -> C", k4 = "C -> 0", k5 = "A + C -> C")
chain_rates <- c(k1 = 2, k2 = 0.5, k3 = 0.8, k4 = 1, k5 = 0.05)
chain_times <- seq(0, 49.5, by = 0.5)
path <- lna_trajectory(chain, c(A = 90, B = 60, C = 45), chain_times, chain_rates, system_size = 50)
set.seed(3)
chain_counts <- matrix(stats::rpois(length(path$mean), pmax(path$mean, 1)), nrow(path$mean))
bench_network("Feedback chain", chain, unname(chain_rates), cbind(chain_times, chain_counts), 50)
