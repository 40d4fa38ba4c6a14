# LNA trajectories and log-likelihoods of a predator-prey network.
#
# The bundled example: the LNA equations of a Lotka-Volterra network (prey
# birth, predation, predator death) and prey and predator counts simulated
# from it with system size 200.
library(tovi)

model <- compile_model(tovi_example("lotka_volterra.c"))
observations <- read.csv(tovi_example("lotka_volterra.csv"))
system_size <- 200L
rates <- c(0.5, 0.5, 0.3)    # concentration scale
orders <- c(1L, 2L, 1L)      # reaction order of each rate
n <- 2L
neq <- as.integer(n * (n + 5) / 2)

cat("Observations:", nrow(observations), "rows of prey and predator counts,",
    "system size", system_size, "\n\n")

# The LNA solution from the first observation (on the concentration scale),
# scaled back to molecule counts: mean Omega * phi, sd sqrt(Omega * V).
start <- as.numeric(observations[1, c("prey", "predator")]) / system_size
times <- seq(1, 10, by = 1)
trajectory <- .Call("calcdens", start, 0, times, numeric(n), numeric(3), rates,
                    neq, 1e-8, 1e-8, model, PACKAGE = "tovi")
cat("LNA prediction from the first observation (molecule counts):\n")
cat(sprintf("  %5s  %10s %8s  %10s %8s\n", "time", "prey", "sd", "predator", "sd"))
for (point in trajectory) {
  mean <- system_size * point$ODE
  sd <- sqrt(system_size * diag(point$VAR))
  cat(sprintf("  %5.1f  %10.2f %8.2f  %10.2f %8.2f\n", point$Time, mean[1], sd[1],
              mean[2], sd[2]))
}

# The log-likelihood of the whole series under each method. The molecules
# method works on the count scale, where a second-order rate is divided by
# the system size.
data <- as.vector(t(as.matrix(observations)))
loglik <- function(method, parameters) {
  .Call("calclik", model, 3L, neq, system_size, 1e-8, 1e-8, data,
        nrow(observations), 3L, orders, parameters, method, PACKAGE = "tovi")
}
count_rates <- rates * system_size^(1 - orders)
cat("\nLog-likelihood at the simulated rates:\n")
for (method in c(0L, 1L, 3L, 4L)) {
  parameters <- if (method == 0L) count_rates else rates
  value <- loglik(method, parameters)
  cat(sprintf("  method %d: %.6f\n\n", method, value))
}
