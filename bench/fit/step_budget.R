# What a local run of lna_fit() costs beyond its good evaluations, with the
# step budget of trial points and without it (the peer, measured in the
# same run: control = list(step_budget = Inf), the solver's own limit of
# 8500 steps per integration).
#
# The fit's trust region already refuses most trial points far out before
# they are integrated, so the budget is also measured with it opened
# (control trust = bound = 700), where the optimiser's first steps reach
# rates of 1e5 and beyond: one local run from the usual start, median of
# three.
#
# Data: the bundled example (61 rows, every species counted) and 16-point
# Lotka-Volterra series with both species measured with noise (the filter;
# five simulated data sets), each fitted by the default global search (10
# local runs). For every local run: its seconds over the seconds of its
# evaluations that gave a value, and the solver steps of the good and of
# the failed evaluations (where the fit records them). Reported: the median
# and the 95th percentile of that ratio and of the run's seconds over the
# runs of each data set, with and without the budget.
#
#   Rscript bench/fit/step_budget.R      (with tovi installed)

suppressPackageStartupMessages(library(tovi))
options(tovi.threads = 1L)

lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")
noisy_series <- function(seed) {
  d <- simulate(lv, seed = seed, times = 0:15, parameters = c(birth = 1, predation = 0.005, death = 0.6),
                initial = c(prey = 50, predator = 100))
  set.seed(seed)
  data.frame(time = d$time, prey = d$prey + rnorm(16, 0, 10),
             predator = d$predator + rnorm(16, 0, 10))
}
cases <- c(
  list(bundled = function(control) lna_fit(lv, read.csv(tovi_example()),
                                           c(birth = 0.4, predation = 0.4, death = 0.4),
                                           system_size = 200, control = control)),
  stats::setNames(lapply(1:5, function(seed) {
    data <- noisy_series(seed)
    function(control) lna_fit(lv, data, c(birth = 0.5, predation = 0.01, death = 0.3),
                              noise = c(prey = 10, predator = 10),
                              initial = c(prey = 50, predator = 100), control = control)
  }), paste0("lv16-", 1:5)))

runs_of <- function(fit) {
  s <- fit$search
  data.frame(seconds = s$seconds, good_seconds = s$good_seconds,
             ratio = s$seconds / pmax(s$good_seconds, 1e-9),
             good_steps = if (is.null(s$good_steps)) NA_real_ else s$good_steps,
             failed_steps = if (is.null(s$failed_steps)) NA_real_ else s$failed_steps,
             failed = if (is.null(s$failed)) NA_real_ else s$failed)
}
budgets <- list(budget = list(), none = list(step_budget = Inf))
# An earlier revision without the budget runs the first alone.
if (!"step_budget" %in% names(tovi:::fit_control(list(), "bfgs"))) budgets <- budgets[1]
rows <- list()
for (name in names(cases)) {
  invisible(suppressWarnings(cases[[name]](list())))     # compiles, warms
  for (which in names(budgets)) {
    set.seed(1)
    fit <- tryCatch(suppressWarnings(cases[[name]](budgets[[which]])), error = function(e) NULL)
    if (is.null(fit)) next
    rows[[length(rows) + 1L]] <- cbind(case = name, budget = which, loglik = fit$loglik,
                                       runs_of(fit))
  }
}
runs <- do.call(rbind, rows)
runs$set <- ifelse(runs$case == "bundled", "bundled", "lv16")
summary <- do.call(rbind, lapply(split(runs, list(runs$set, runs$budget), drop = TRUE), function(r)
  data.frame(set = r$set[1], budget = r$budget[1], runs = nrow(r),
             ratio_median = median(r$ratio), ratio_p95 = unname(quantile(r$ratio, 0.95)),
             seconds_median = median(r$seconds), seconds_p95 = unname(quantile(r$seconds, 0.95)),
             good_steps = sum(r$good_steps), failed_steps = sum(r$failed_steps),
             failed = sum(r$failed))))
fits <- unique(runs[c("case", "budget", "loglik")])
print(fits, row.names = FALSE)
print(summary, row.names = FALSE, digits = 3)
# Against the peer of the same run: the budget's run times and failed steps
# over those without it.
if (all(c("budget", "none") %in% summary$budget)) {
  paired <- merge(summary[summary$budget == "budget", ], summary[summary$budget == "none", ],
                  by = "set", suffixes = c("", "_none"))
  print(data.frame(set = paired$set,
                   seconds_p95_ratio = paired$seconds_p95 / paired$seconds_p95_none,
                   seconds_median_ratio = paired$seconds_median / paired$seconds_median_none,
                   failed_steps_ratio = paired$failed_steps / pmax(paired$failed_steps_none, 1)),
        row.names = FALSE, digits = 3)
}

# With the trust region opened: one local run each, budget against none.
open <- do.call(rbind, lapply(names(cases)[1:2], function(name) {
  do.call(rbind, lapply(names(budgets), function(which) {
    control <- c(budgets[[which]], list(trust = 700, bound = 700))
    fit_once <- function() {
      f <- environment(cases[[name]])
      suppressWarnings(if (name == "bundled")
        lna_fit(lv, read.csv(tovi_example()), c(birth = 0.4, predation = 0.4, death = 0.4),
                system_size = 200, multistart = 1, control = control) else
        lna_fit(lv, f$data, c(birth = 0.5, predation = 0.01, death = 0.3),
                noise = c(prey = 10, predator = 10), initial = c(prey = 50, predator = 100),
                multistart = 1, control = control))
    }
    fits <- lapply(1:3, function(k) fit_once())
    s <- fits[[1]]$search
    seconds <- vapply(fits, function(f) f$search$seconds, 0)
    good <- vapply(fits, function(f) f$search$good_seconds, 0)
    data.frame(case = name, budget = which, loglik = fits[[1]]$loglik,
               seconds = median(seconds), ratio = median(seconds / good),
               good_steps = s$good_steps, failed_steps = if (is.null(s$failed_steps)) NA else s$failed_steps,
               failed = if (is.null(s$failed)) NA else s$failed)
  }))
}))
cat("\nWith the trust region opened (one local run, median of three):\n")
print(open, row.names = FALSE, digits = 4)
