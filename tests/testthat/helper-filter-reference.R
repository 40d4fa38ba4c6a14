# The filter run from R one series after the other, as the log-likelihood
# of a filter problem was evaluated before it had a native problem: the
# reference of the native filter problem's values and errors (and of its
# benchmark, bench/likelihood/filter_problem_bench.R).
series_by_series <- function(problem, theta) {
  model <- problem$model
  tovi:::run_native({
    total <- 0
    sigma <- tovi:::problem_sigma(problem, theta)
    law <- tovi:::problem_law(problem, theta)
    for (one in problem$series) {
      total <- total + tovi:::filter_run(
        model, tovi:::filter_observations(one), theta[model$parameters], problem$P, sigma, one$initial[[1]],
        problem$method, problem$system_size, problem$rtol, problem$atol, values = theta,
        law = law)
      if (total == -Inf) break
    }
    total
  }, 0L, model)
}
