# Fits of every shape of data that the fit's tools must handle, made once per
# test session: an epidemic seen through its infected count alone (exactly,
# and with measurement noise), the Lotka-Volterra counts seen as one species
# and a sum, and two simulated series counted exactly.

sir_network <- function() reactions(infection = "S + I -> 2 I", recovery = "I -> R")

# One outbreak among 1000, with the infected counted every quarter time unit.
sir_outbreak <- function() {
  d <- simulate(sir_network(), seed = 1, times = seq(0, 12, by = 0.25),
                parameters = c(infection = 1.5, recovery = 0.5),
                initial = c(S = 990, I = 10, R = 0), system_size = 1000)
  as.data.frame(d)[c("time", "I")]
}

lv_network <- function() {
  reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
            death = "predator -> 0")
}

shape_fits <- local({
  made <- NULL
  function() {
    if (!is.null(made)) return(made)
    sir <- sir_network()
    infected <- sir_outbreak()
    lv <- lv_network()
    counts <- read.csv(tovi_example())[1:31, ]
    combined <- data.frame(time = counts$time, prey = counts$prey,
                           total = counts$prey + counts$predator)
    rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
    two <- simulate(lv, nsim = 2, seed = 3, times = seq(0, 10, by = 0.5), parameters = rates,
                    initial = c(prey = 150, predator = 160), system_size = 200)
    made <<- list(
      infected = lna_fit(sir, infected, start = c(infection = 1, recovery = 1),
                         system_size = 1000, initial = c(S = 990, R = 0)),
      noisy = lna_fit(sir, infected, start = c(infection = 1, recovery = 1),
                      system_size = 1000, initial = c(S = 990, R = 0), noise = 2),
      counted = lna_fit(lv, counts, start = rates, system_size = 200),
      combined = lna_fit(lv, combined, start = rates, system_size = 200,
                         observe = c("prey", total = "prey + predator")),
      series = lna_fit(lv, two, start = rates, system_size = 200))
    made
  }
})

# The LNA over one interval from counts x0 at t0, as lna_trajectory() gives
# it: the mean and covariance of the counts at t1 (from a state known
# exactly at t0), and the flow's Jacobian d mean(t1) / d x0 by central
# differences of step h counts (forward ones where x0 is below h). A state
# with covariance C at t0 then has the covariance cov + flow C flow' at t1.
lna_interval <- function(model, x0, t0, t1, rates, system_size, h = 0.01) {
  at <- function(x) lna_trajectory(model, x, c(t0, t1), rates, system_size = system_size,
                                   rtol = 1e-10, atol = 1e-10)
  base <- at(x0)
  flow <- vapply(seq_along(x0), function(k) {
    step <- replace(0 * x0, k, h)
    if (x0[k] < h) (at(x0 + step)$mean[2, ] - base$mean[2, ]) / h else
      (at(x0 + step)$mean[2, ] - at(x0 - step)$mean[2, ]) / (2 * h)
  }, double(length(x0)))
  list(mean = base$mean[2, ], cov = base$covariance[, , 2], flow = flow)
}
