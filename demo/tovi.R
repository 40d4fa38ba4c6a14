# Fitting a predator-prey network to simulated counts with the LNA.
#
# The bundled example: the LNA equations of a Lotka-Volterra network (prey
# birth, predation, predator death; rates 0.5, 0.5 and 0.3 on the
# concentration scale) and prey and predator counts simulated from it with
# system size 200.
library(tovi)

model <- compile_model(tovi_example("lotka_volterra.c"))
counts <- read.csv(tovi_example("lotka_volterra.csv"))
system_size <- 200L
rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
orders <- c(1L, 2L, 1L)

cat("Observations:", nrow(counts), "rows of prey and predator counts,",
    "system size", system_size, "\n\n")

# The LNA prediction from the first observation, in molecule counts: mean
# Omega * phi, standard deviation sqrt(Omega * V).
start <- as.numeric(counts[1, c("prey", "predator")]) / system_size
path <- lna_trajectory(model, start, times = 1:8, parameters = rates,
                       rtol = 1e-8, atol = 1e-8)
cat("LNA prediction from the first observation (molecule counts):\n")
cat(sprintf("  %5s  %10s %8s  %10s %8s\n", "time", "prey", "sd", "predator", "sd"))
for (point in path) {
  mean <- system_size * point$ODE
  sd <- sqrt(system_size * diag(point$VAR))
  cat(sprintf("  %5.1f  %10.2f %8.2f  %10.2f %8.2f\n", point$Time, mean[1], sd[1],
              mean[2], sd[2]))
}

# The log-likelihood of the whole series under each method at the simulated
# rates. The molecules method works on the count scale, where a rate of a
# reaction of order k is multiplied by the system size to the power 1 - k.
cat("\nLog-likelihood at the simulated rates:\n")
count_rates <- rates * system_size^(1 - orders)
for (method in c("molecules", "concentrations", "by-interval", "non-restarting")) {
  theta <- if (method == "molecules") count_rates else rates
  value <- lna_loglik(model, counts, theta, method = method, system_size = system_size,
                      orders = orders, rtol = 1e-8, atol = 1e-8)
  cat(sprintf("  %-15s %.6f\n\n", method, value))
}

# Maximum-likelihood fits from a common starting point with both optimisers.
guess <- c(birth = 0.4, predation = 0.4, death = 0.4)
fits <- list()
for (optimiser in c("simplex", "bfgs")) {
  cat("\nFitting with the", optimiser, "optimiser:\n")
  fits[[optimiser]] <- lna_fit(model, counts, start = guess, system_size = system_size,
                               orders = orders, optimiser = optimiser)
}

cat("\nEstimates with 95 % confidence limits (simulated with",
    paste(format(rates), collapse = ", "), "):\n")
for (optimiser in names(fits)) {
  cat(" ", optimiser, "\n")
  fit <- fits[[optimiser]]
  for (i in seq_len(nrow(fit)))
    cat(sprintf("    %-10s %8.4f   [%.4f, %.4f]\n", fit$parameter[i], fit$estimate[i],
                fit$lower[i], fit$upper[i]))
}
