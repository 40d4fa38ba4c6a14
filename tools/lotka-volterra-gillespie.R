# A Lotka-Volterra predator-prey process (prey birth, predation, predator
# death) simulated by Gillespie's direct method and observed at given times:
# used for the bundled example data (simulate-example.R) and the benchmarks.
# Rates are on the concentration scale; the result has the columns time,
# prey and predator.

simulate_lotka_volterra <- function(rates, system_size, start, times, seed) {
  set.seed(seed)
  # Propensities in molecule counts: the second-order rate is divided by the
  # system size.
  stoichiometry <- rbind(c(1, -1, 0), c(0, 1, -1))
  x <- start
  t <- 0
  observed <- matrix(NA_real_, length(times), 2)
  next_obs <- 1
  while (next_obs <= length(times)) {
    a <- c(rates[1] * x[1], rates[2] * x[1] * x[2] / system_size, rates[3] * x[2])
    total <- sum(a)
    step <- if (total > 0) rexp(1, total) else Inf
    while (next_obs <= length(times) && times[next_obs] < t + step) {
      observed[next_obs, ] <- x
      next_obs <- next_obs + 1
    }
    if (!is.finite(step)) break
    t <- t + step
    x <- x + stoichiometry[, sample.int(3, 1, prob = a)]
  }
  data.frame(time = times, prey = observed[, 1], predator = observed[, 2])
}
