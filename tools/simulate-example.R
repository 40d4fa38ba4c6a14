# Simulates the bundled example data set inst/extdata/lotka_volterra.csv: a
# Lotka-Volterra predator-prey process (prey birth, predation, predator
# death) by Gillespie's direct method, observed at whole time units.
#
#   Rscript tools/simulate-example.R

source(file.path("tools", "lotka-volterra-gillespie.R"))

data <- simulate_lotka_volterra(rates = c(0.5, 0.5, 0.3), system_size = 200,
                                start = c(150, 160), times = seq(0, 30, by = 0.5), seed = 20261222)
write.csv(data, "inst/extdata/lotka_volterra.csv", row.names = FALSE)
print(summary(data))
