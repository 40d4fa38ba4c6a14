# The cost of inputs per interval. The bundled example (Lotka-Volterra, 61
# rows, system size 200, restarting method) and 40 copies of its series,
# scored by lna_loglik() with three models in one run:
#
#   plain     the network without inputs (stacked solver runs, as always)
#   input     the same network with the birth rate k u and u = 1 held
#             from t = 0: the same likelihood, but every interval is its
#             own solver run, through the piece of the input
#   switched  u stepping to 0.5 at every observation time's midpoint: every
#             interval stops and starts again once at the break
#
# Ratios are against "plain" measured in the same run. What a model
# without inputs costs before and after inputs came in is measured by
# running this file's "plain" rows against an older build.
#
#   R_LIBS=.lib Rscript bench/likelihood/inputs_bench.R     (tovi installed)

suppressPackageStartupMessages(library(tovi))
options(tovi.threads = 1L)

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- file.path(dirname(normalizePath(sub("^--file=", "", file_arg))), "..")
source(file.path(bench_dir, "..", "tests", "testthat", "models", "lotka_volterra_input.R"))
plain <- lotka_volterra_network()
input <- lotka_volterra_input_network()
counts <- read.csv(tovi_example("lotka_volterra.csv"))
rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
held <- data.frame(time = 0, u = 1)
times <- sort(unique(counts$time))
halfway <- data.frame(time = c(0, head(times, -1) + diff(times) / 2),
                      u = rep(c(1, 0.5), length.out = length(times)))

best_time <- function(f, reps) {
  f()
  min(vapply(1:7, function(r) system.time(for (i in seq_len(reps)) f(i))[["elapsed"]], 0)) / reps
}
big <- do.call(rbind, lapply(1:40, function(s)
  transform(counts, series = paste(s, counts$series))))
for (set in list(list("example", counts, 1000), list("example x40", big, 50))) {
  data <- set[[2]]
  intervals <- nrow(data) - length(unique(data$series))
  score <- function(model, inputs) function(i = 0)
    lna_loglik(model, data, rates * (1 + 1e-9 * i), system_size = 200, inputs = inputs)
  stopifnot(all.equal(score(plain, NULL)(), score(input, held)(), tolerance = 1e-6))
  cost <- c(plain = best_time(score(plain, NULL), set[[3]]),
            input = best_time(score(input, held), set[[3]]),
            switched = best_time(score(input, halfway), set[[3]]))
  for (name in names(cost))
    cat(sprintf("%-12s %-9s %7.2f us per interval  %5.2f x plain  (%d intervals)\n", set[[1]],
                name, 1e6 * cost[[name]] / intervals, cost[[name]] / cost[["plain"]],
                intervals))
}
