# The gradient of the restarting log-likelihood by forward sensitivities
# against the central differences a BFGS fit takes (2p plain evaluations at
# log-scale steps of 1e-4 for p rate constants), and against one plain
# evaluation, on Lotka-Volterra (the bundled data, system size 200) and on
# the stiff chain of bench/scaling/chain.R at n = 8, 16 and 32 (30
# intervals of simulated counts, system size 100).
#
# For each case and tolerance: the median time of each path, the ratios,
# the solver's counts of the sensitivity run, the difference of its
# log-likelihood from the plain one, and the largest relative difference of
# the two gradients.
#
#   Rscript gradient_bench.R [sizes] [tolerances]     (with tovi installed)

library(tovi)

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- normalizePath(file.path(dirname(script), ".."))
source(file.path(bench_dir, "scaling", "chain.R"))

args <- commandArgs(TRUE)
sizes <- if (length(args) >= 1) as.integer(strsplit(args[1], ",")[[1]]) else c(8L, 16L, 32L)
tolerances <- if (length(args) >= 2) as.numeric(strsplit(args[2], ",")[[1]]) else c(1e-8, 1e-6)

# The time of one run of expr: runs are batched until a batch takes at
# least `batch` seconds (the clock ticks in milliseconds), and the median
# of `batches` batches is divided by the batch's size.
time_of <- function(expr, batch = 0.2, batches = 5L) {
  expr <- substitute(expr)
  env <- parent.frame()
  run <- function(reps) system.time(for (i in seq_len(reps)) eval(expr, env))[["elapsed"]]
  reps <- 1L
  first <- run(reps)
  while (first < batch) {
    reps <- reps * 4L
    first <- run(reps)
  }
  # A single run of more than a few seconds is timed once more only.
  if (first > 5) return(stats::median(c(first, run(reps))) / reps)
  stats::median(c(first, vapply(seq_len(batches - 1L), function(i) run(reps), 0))) / reps
}

# The gradient a fit takes: central differences on the log scale, 2p
# evaluations, turned back to the natural scale.
difference_gradient <- function(problem, theta, step = 1e-4) {
  log_theta <- log(theta)
  vapply(seq_along(theta), function(k) {
    up <- down <- log_theta
    up[k] <- up[k] + step
    down[k] <- down[k] - step
    (tovi:::evaluate_likelihood(problem, stats::setNames(exp(up), names(theta))) -
       tovi:::evaluate_likelihood(problem, stats::setNames(exp(down), names(theta)))) /
      (2 * step) / theta[[k]]
  }, 0)
}

lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")
cases <- list(list(name = "Lotka-Volterra", n = 2L, model = lv,
                   data = read.csv(tovi_example("lotka_volterra.csv")), system_size = 200L,
                   theta = c(birth = 0.5, predation = 0.5, death = 0.3)))
for (n in sizes) {
  model <- stiff_chain_network(n)
  cases[[length(cases) + 1L]] <- list(name = sprintf("stiff chain, n = %d", n), n = n,
                                      model = model, data = chain_data(model, n),
                                      system_size = chain_system_size, theta = stiff_chain_parameters)
}

rows <- list()
for (case in cases) {
  for (tol in tolerances) {
    problem <- tovi:::prepare_likelihood(case$model, case$data, "restarting", case$system_size,
                                         rtol = tol, atol = tol)
    theta <- case$theta
    p <- length(theta)
    sensitivity <- tovi:::likelihood_gradient(problem, theta)
    plain <- tovi:::evaluate_likelihood(problem, theta)
    differences <- difference_gradient(problem, theta)
    t_sensitivity <- time_of(tovi:::likelihood_gradient(problem, theta))
    t_plain <- time_of(tovi:::evaluate_likelihood(problem, theta))
    t_differences <- time_of(difference_gradient(problem, theta))
    rows[[length(rows) + 1L]] <- data.frame(
      case = case$name, neq = case$n * (case$n + 5L) / 2L, p = p, tol = tol,
      sens_s = t_sensitivity, plain_s = t_plain, diff2p_s = t_differences,
      diff2p_over_sens = t_differences / t_sensitivity, sens_over_plain = t_sensitivity / t_plain,
      steps = sensitivity$counts[["steps"]], rhs = sensitivity$counts[["rhs_calls"]],
      newton = sensitivity$counts[["newton_matrices"]],
      loglik_diff = sensitivity$loglik - plain,
      grad_rel_diff = max(abs(sensitivity$gradient - differences)) / max(abs(differences)),
      check.names = FALSE)
    cat(sprintf("%-20s tol %.0e: sensitivities %.4f s, 2p differences %.4f s, one plain %.4f s\n",
                case$name, tol, t_sensitivity, t_differences, t_plain))
  }
}
table <- do.call(rbind, rows)
cat("\nTimes in seconds (medians); diff2p = the central-difference gradient of a fit\n",
    "(2p plain evaluations); steps, rhs and newton are the sensitivity run's solver counts\n",
    "summed over the intervals; grad_rel_diff = max |sens - diff2p| / max |diff2p|.\n\n", sep = "")
print(format(table, digits = 3), row.names = FALSE)
