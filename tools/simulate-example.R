# Simulates the bundled example data set inst/extdata/lotka_volterra.csv: a
# Lotka-Volterra predator-prey process (prey birth, predation, predator
# death) by Gillespie's direct method, observed at whole time units.
#
#   Rscript tools/simulate-example.R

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

data <- simulate_lotka_volterra(rates = c(0.5, 0.5, 0.3), system_size = 200,
                                start = c(150, 160), times = seq(0, 30, by = 0.5), seed = 20261222)
write.csv(data, "inst/extdata/lotka_volterra.csv", row.names = FALSE)
print(summary(data))
