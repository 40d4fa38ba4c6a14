# The likelihood problem against calclik, and fits on its threads.
#
#   1. One evaluation of the bundled example (Lotka-Volterra, 61 rows,
#      system size 200, restarting method): the problem's entry point and
#      calclik's, called directly, in one run; then the R-level paths,
#      evaluate_likelihood() and lna_loglik().
#   2. Many points in one call (the 2p points of a gradient, the points of a
#      Hessian) at 1, 2, 4 and 8 threads.
#   3. A BFGS lna_fit() of a network with many parameters and several
#      series at 1, 2, 4 and 8 threads: elapsed time, and whether the
#      estimates are the same.
#
#   R_LIBS=.lib Rscript bench/likelihood/problem_bench.R     (tovi installed)

suppressPackageStartupMessages(library(tovi))

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- normalizePath(file.path(dirname(script), ".."))
source(file.path(bench_dir, "common.R"))
us <- function(seconds) sprintf("%8.1f us", 1e6 * seconds)

lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")
counts <- read.csv(tovi_example("lotka_volterra.csv"))
rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
problem <- tovi:::prepare_likelihood(lv, counts, "restarting", 200L)
one <- problem$series[[1]]
deriv <- tovi:::model_symbols(lv)$lna$address
orders <- tovi:::native_orders(lv)
point <- unname(rates)
pointer <- tovi:::native_problem(problem)

calclik_call <- function() .Call(tovi:::C_calclik, deriv, 3L, lv$neq, 200L, 1e-6, 1e-6,
                                 one$values, one$nrows, one$stride, orders, point, 1L)
problem_call <- function() .Call(tovi:::C_tovi_problem_loglik, pointer, point, 1L, TRUE, NULL)
# calclik announces its method on the console; the capture keeps it there.
invisible(.Call(tovi:::C_tovi_set_capture, TRUE))
a <- calclik_call()
b <- problem_call()
cat("Lotka-Volterra example, 61 rows, restarting method\n")
cat(sprintf("  log-likelihood: calclik %.15g, problem %.15g (relative difference %.1e)\n\n",
            a, b, abs(a - b) / abs(a)))
times <- c(calclik = 0, problem = 0)
# Interleaved, so that both see the same machine.
for (round in 1:3) {
  times[["calclik"]] <- times[["calclik"]] + median_time(calclik_call) / 3
  times[["problem"]] <- times[["problem"]] + median_time(problem_call) / 3
}
invisible(.Call(tovi:::C_tovi_take_captured))
invisible(.Call(tovi:::C_tovi_set_capture, FALSE))
cat("per evaluation, direct .Call:\n")
cat(sprintf("  .Call(C_calclik)               %s\n", us(times[["calclik"]])))
cat(sprintf("  .Call(C_tovi_problem_loglik)   %s\n", us(times[["problem"]])))
cat("per evaluation, from R:\n")
cat(sprintf("  evaluate_likelihood()          %s\n",
            us(median_time(function() tovi:::evaluate_likelihood(problem, rates)))))
cat(sprintf("  lna_loglik()                   %s\n\n",
            us(median_time(function() lna_loglik(lv, counts, rates, system_size = 200)))))

cat("many points in one call (evaluate_points), per point:\n")
thetas <- exp(log(rates) + matrix(rnorm(24 * 3, sd = 0.05), 24, 3, byrow = TRUE))
colnames(thetas) <- names(rates)
reference <- NULL
for (threads in c(1L, 2L, 4L, 8L)) {
  options(tovi.threads = threads)
  values <- tovi:::evaluate_points(problem, thetas)
  if (is.null(reference)) reference <- values
  elapsed <- median_time(function() tovi:::evaluate_points(problem, thetas))
  cat(sprintf("  24 points, %d thread%s   %s per point   identical to 1 thread: %s\n", threads,
              if (threads == 1L) " " else "s", us(elapsed / 24), identical(values, reference)))
}
cat("\n")

# A network of five species and twelve parameters, four series of 81 rows.
network <- reactions(k1 = "0 -> A", k2 = "A -> B", k3 = "B -> C", k4 = "C -> D",
                     k5 = "D -> E", k6 = "E -> 0", k7 = "A -> 0", k8 = "B -> 0",
                     k9 = "C -> 0", k10 = "D -> 0", k11 = "A + B -> C", k12 = "0 -> C")
truth <- c(k1 = 20, k2 = 0.6, k3 = 0.5, k4 = 0.4, k5 = 0.3, k6 = 0.2, k7 = 0.1, k8 = 0.1,
           k9 = 0.1, k10 = 0.1, k11 = 0.005, k12 = 5)
data <- simulate(network, nsim = 4, seed = 11, times = seq(0, 40, by = 0.5), parameters = truth,
                 initial = c(A = 30, B = 20, C = 20, D = 10, E = 10))
start <- truth * exp(rep(c(0.3, -0.3), 6))
cat(sprintf("BFGS lna_fit(): %d parameters, %d species, %d series of %d rows\n",
            length(truth), 5L, 4L, nrow(data) / 4L))
fits <- list()
for (threads in c(1L, 2L, 4L, 8L)) {
  options(tovi.threads = threads)
  elapsed <- system.time(fit <- lna_fit(network, data, start))[["elapsed"]]
  fits[[length(fits) + 1L]] <- fit
  cat(sprintf("  %d thread%s  %7.2f s   %4d evaluations   log-likelihood %.10f   same estimates as 1 thread: %s\n",
              threads, if (threads == 1L) " " else "s", elapsed, fit$convergence$evaluations,
              fit$loglik, identical(coef(fit), coef(fits[[1]]))))
}
options(tovi.threads = NULL)
