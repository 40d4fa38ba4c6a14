# A BFGS fit of every rate constant of the 32-species stiff chain, at 1, 2,
# 4 and 8 threads: the time of each fit, its speed-up over one thread, and
# that all of them end at the same point.
#
#   Rscript fit_bench.R [n] [threads]     (with tovi installed)

library(tovi)

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- normalizePath(file.path(dirname(script), ".."))
source(file.path(bench_dir, "scaling", "chain.R"))

args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 32L
thread_counts <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(1L, 2L, 4L, 8L)

model <- stiff_chain_network(n)
data <- chain_data(model, n)
start <- stiff_chain_parameters * c(1.5, 0.7, 1.4, 0.8, 1.3)

rows <- list()
for (threads in thread_counts) {
  options(tovi.threads = threads)
  # The same starts of the global search at every thread count.
  set.seed(1)
  elapsed <- system.time(
    fit <- lna_fit(model, data, start = start, system_size = chain_system_size,
                   optimiser = "bfgs"))[["elapsed"]]
  rows[[length(rows) + 1]] <- data.frame(
    threads = threads, seconds = elapsed, evaluations = fit$convergence$evaluations,
    converged = fit$convergence$converged, loglik = fit$loglik,
    t(coef(fit)))
  cat(sprintf("%d threads: %.1f s\n", threads, elapsed))
}
table <- do.call(rbind, rows)
table$speed_up <- table$seconds[1] / table$seconds

cat(sprintf("\nBFGS fit of the %d-species stiff chain (%d LNA equations, %d rate constants)\n\n",
            n, n * (n + 5) / 2, length(start)))
print(format(table, digits = 4), row.names = FALSE)
cat(sprintf("\nthe same end point at every thread count: %s\n",
            isTRUE(all(apply(as.matrix(table[names(start)]), 2, function(x) all(x == x[1]))))))
