# Likelihood evaluations that a fit spends, against stats::optim() on the
# same objective measured in the same run.
#
# Both fit the Lotka-Volterra network to the bundled counts (61 rows) and to
# a longer simulated series (100 rows), from the same start, on the log
# scale, with the solver at rtol = atol = 1e-8. The peer calls lna_loglik()
# once per evaluation: optim()'s BFGS with its own finite-difference gradient
# (ndeps 1e-3) and its Nelder-Mead, each with optim()'s default relative
# tolerance and with lna_fit()'s (1e-10), so that the evaluations are
# compared at the same final accuracy too. The reference
# optimum is a fit with tight tolerances. Reported: evaluations spent by the
# optimiser (the Hessian not included), the gap to the reference minimum of
# minus the log-likelihood, and the ratio of evaluations lna_fit / optim.
#
#   Rscript fit/lna_fit_bench.R        (with tovi installed)

library(tovi)
options(tovi.cache_dir = file.path(tempdir(), "tovi-bench-cache"))

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- dirname(dirname(script))
source(file.path(bench_dir, "common.R"))

lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")
datasets <- list(
  bundled = read.csv(tovi_example()),
  simulated = as.data.frame(benchmark_observations())
)
start <- c(birth = 0.4, predation = 0.6, death = 0.4)

peer_fit <- function(data, method, reltol) {
  evaluations <- 0L
  objective <- function(beta) {
    evaluations <<- evaluations + 1L
    value <- tryCatch(-lna_loglik(lv, data, exp(beta), system_size = 200, rtol = 1e-8,
                                  atol = 1e-8), error = function(e) Inf)
    if (is.finite(value)) value else Inf
  }
  run <- optim(log(start), objective, method = method, control = list(reltol = reltol))
  list(minimum = run$value, evaluations = evaluations)
}

own_fit <- function(data, optimiser) {
  fit <- lna_fit(lv, data, start, system_size = 200, optimiser = optimiser)
  list(minimum = -fit$loglik, evaluations = fit$runs$evaluations[1])
}

rows <- list()
for (name in names(datasets)) {
  data <- datasets[[name]]
  reference <- lna_fit(lv, data, start, system_size = 200, optimiser = "simplex",
                       control = list(reltol = 1e-15))
  reference <- lna_fit(lv, data, coef(reference), system_size = 200,
                       control = list(reltol = 1e-15))
  best <- -reference$loglik
  for (pair in list(c("bfgs", "BFGS"), c("simplex", "Nelder-Mead"))) {
    own <- own_fit(data, pair[1])
    for (reltol in c(sqrt(.Machine$double.eps), 1e-10)) {
      peer <- peer_fit(data, pair[2], reltol)
      rows[[length(rows) + 1L]] <- data.frame(
        data = name, optimiser = pair[1], optim_reltol = signif(reltol, 3),
        tovi = own$evaluations, tovi_gap = own$minimum - best,
        optim = peer$evaluations, optim_gap = peer$minimum - best,
        ratio = own$evaluations / peer$evaluations)
    }
  }
}
table <- do.call(rbind, rows)
cat("Evaluations of the likelihood per fit: lna_fit() against optim() on the same objective\n")
cat("(gap: minus the log-likelihood reached, above the reference minimum)\n\n")
print(format(table, digits = 3), row.names = FALSE)
