# Fitting a predator-prey network to simulated counts with the LNA.
#
# The bundled example: prey and predator counts simulated by Gillespie's
# method from a Lotka-Volterra network with system size 200 and rates 0.5,
# 0.5 and 0.3 on the concentration scale. The demo builds the model from its
# reactions, scores the data, fits the rates and writes a plot of the data
# with the fitted LNA prediction.
library(tovi)

lv <- reactions(
  birth     = "prey -> 2 prey",
  predation = "prey + predator -> 2 predator",
  death     = "predator -> 0"
)
print(lv)

counts <- read.csv(tovi_example("lotka_volterra.csv"))
system_size <- 200
rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
cat("\nObservations:", nrow(counts), "rows of prey and predator counts, system size",
    system_size, "\n")

cat("\nLog-likelihood at the simulated rates:\n")
for (method in c("restarting", "non-restarting", "molecules", "by-interval")) {
  value <- lna_loglik(lv, counts, rates, method = method, system_size = system_size,
                      rtol = 1e-8, atol = 1e-8)
  cat(sprintf("  %-15s %.6f\n", method, value))
}

guess <- c(birth = 0.4, predation = 0.4, death = 0.4)
cat("\nEstimates with 95 % confidence limits (simulated with",
    paste(names(rates), "=", rates, collapse = ", "), "):\n")
fits <- list()
for (optimiser in c("bfgs", "simplex")) {
  fit <- lna_fit(lv, counts, start = guess, system_size = system_size, optimiser = optimiser)
  fits[[optimiser]] <- fit
  cat(" ", optimiser, "\n")
  for (i in seq_len(nrow(fit)))
    cat(sprintf("    %-10s %8.4f   [%.4f, %.4f]\n", fit$parameter[i], fit$estimate[i],
                fit$lower[i], fit$upper[i]))
}

# The LNA prediction from the first observation at the BFGS estimates: mean
# and 95 % band of each species, over the data.
estimates <- stats::setNames(fits$bfgs$estimate, fits$bfgs$parameter)
first <- unlist(counts[1, lv$species])
path <- as.data.frame(lna_trajectory(lv, first, counts$time, estimates,
                                     system_size = system_size))
plot_file <- file.path(getwd(), "tovi-demo-fit.png")
grDevices::png(plot_file, width = 900, height = 500)
graphics::par(mfrow = c(1, 2))
for (species in lv$species) {
  band <- cbind(path[[species]] - 1.96 * path[[paste0(species, "_sd")]],
                path[[species]] + 1.96 * path[[paste0(species, "_sd")]])
  graphics::plot(counts$time, counts[[species]], pch = 16, cex = 0.7,
                 ylim = range(band, counts[[species]]), xlab = "time", ylab = "count",
                 main = paste(species, "- data and LNA prediction at the estimates"))
  graphics::polygon(c(path$time, rev(path$time)), c(band[, 1], rev(band[, 2])),
                    col = grDevices::adjustcolor("steelblue", 0.25), border = NA)
  graphics::lines(path$time, path[[species]], col = "steelblue", lwd = 2)
}
grDevices::dev.off()
cat("\nPlot of the data and the fitted LNA prediction:", plot_file, "\n")
