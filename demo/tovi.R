# Fitting a predator-prey network to counts with the LNA.
#
# The bundled example: prey and predator counts simulated by Gillespie's
# method from a Lotka-Volterra network with system size 200 and rates 0.5,
# 0.5 and 0.3 on the concentration scale. The demo builds the model from its
# reactions, fits the rates, summarises and profiles the fit, and writes a
# plot of the fit and one of the profiles.
library(tovi)

lv <- reactions(
  birth     = "prey -> 2 prey",
  predation = "prey + predator -> 2 predator",
  death     = "predator -> 0"
)
print(lv)

counts <- read.csv(tovi_example("lotka_volterra.csv"))
cat("\nData:", nrow(counts), "rows of prey and predator counts, system size 200\n\n")

fit <- lna_fit(lv, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
               system_size = 200)
print(summary(fit))

cat("\nProfile likelihood limits (Wald limits above):\n")
pr <- profile(fit)
print(confint(pr))

# A parametric bootstrap of the death rate from five exact simulations.
sets <- simulate(fit, nsim = 5, seed = 1)
boot <- vapply(sets, function(d) coef(update(fit, data = d, start = coef(fit)))[["death"]], 0)
cat("\nDeath rate in five bootstrap fits:", format(boot, digits = 3), "\n")

fit_plot <- file.path(getwd(), "tovi-demo-fit.png")
grDevices::png(fit_plot, width = 900, height = 600)
plot(fit)
grDevices::dev.off()
profile_plot <- file.path(getwd(), "tovi-demo-profile.png")
grDevices::png(profile_plot, width = 700, height = 800)
plot(pr)
grDevices::dev.off()
cat("\nPlots written:\n ", fit_plot, "\n ", profile_plot, "\n")
