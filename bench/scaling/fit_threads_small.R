# Small fits at 1, 2, 4 and 8 threads: the default fit of the bundled
# example (counts of prey and predators, 61 rows) and of a 16-point
# Lotka-Volterra series measured with Gaussian noise (the filter). Threads
# start only where an evaluation repays them, so these fits should take the
# same time at every thread count; this shows whether they do.
#
#   Rscript fit_threads_small.R [threads] [rounds]     (with tovi installed)
#
# A time is the least of `rounds` fits (the load of a shared machine only
# adds to it); the thread counts alternate within each round. Each fit draws
# the same starts (set.seed(1)), so that every thread count ends at the same
# point.

suppressPackageStartupMessages(library(tovi))

args <- commandArgs(TRUE)
thread_counts <- if (length(args) >= 1) as.integer(strsplit(args[1], ",")[[1]]) else c(1L, 2L, 4L, 8L)
rounds <- if (length(args) >= 2) as.integer(args[2]) else 5L

lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")

bundled <- read.csv(tovi_example("lotka_volterra.csv"))
noisy <- local({
  path <- simulate(lv, seed = 3, times = 0:15, parameters = c(birth = 1, predation = 0.005, death = 0.6),
                   initial = c(prey = 50, predator = 100))
  set.seed(3)
  data.frame(time = path$time, prey = path$prey + rnorm(16, 0, 10),
             predator = path$predator + rnorm(16, 0, 10))
})

studies <- list(
  "bundled example (61 rows, counts)" = function()
    lna_fit(lv, bundled, start = c(birth = 0.4, predation = 0.4, death = 0.4), system_size = 200),
  "Lotka-Volterra, 16 noisy points (filter)" = function()
    lna_fit(lv, noisy, start = c(birth = 0.5, predation = 0.01, death = 0.3),
            noise = c(prey = 10, predator = 10), initial = c(prey = 50, predator = 100))
)

times <- array(Inf, c(length(studies), length(thread_counts)))
ends <- vector("list", length(studies))
for (round in seq_len(rounds)) {
  for (s in seq_along(studies)) {
    for (k in seq_along(thread_counts)) {
      options(tovi.threads = thread_counts[k])
      set.seed(1)
      elapsed <- system.time(fit <- studies[[s]]())[["elapsed"]]
      times[s, k] <- min(times[s, k], elapsed)
      if (round == 1L) ends[[s]] <- c(ends[[s]], list(coef(fit)))
    }
  }
}

cat(sprintf("Default fits at %s threads (least of %d rounds)\n\n",
            paste(thread_counts, collapse = ", "), rounds))
for (s in seq_along(studies)) {
  same <- all(vapply(ends[[s]], identical, TRUE, ends[[s]][[1]]))
  cat(sprintf("%s: the same end point at every thread count: %s\n", names(studies)[s], same))
  print(data.frame(threads = thread_counts, seconds = signif(times[s, ], 3),
                   "time / one thread" = round(times[s, ] / times[s, 1], 2), check.names = FALSE),
        row.names = FALSE)
  cat("\n")
}
