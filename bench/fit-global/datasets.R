# The networks and data sets of the global-search benchmark, shared by its
# scripts (sourced; needs tovi attached).
#
#   lv-noisy      Lotka-Volterra, prey and predator both measured with
#                 Gaussian noise of sd 10, 16 points (rates 1, 0.005, 0.6)
#   lv-prey       the same network with the prey alone observed, 31 points
#   seir-noise    SEIR in a population of 500 (infection, onset and
#                 recovery rates), the infectious observed with noise whose
#                 sd is fitted as well: four free parameters
#   gene-exact    transcription, translation and decay of mRNA and protein,
#                 both counted exactly in two cells (four rates)
#
# Each study fits from a deliberately poor start, between a factor of 2
# and 20 away from the simulated rates.

benchmark_studies <- function() {
  lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                  death = "predator -> 0")
  lv_truth <- c(birth = 1, predation = 0.005, death = 0.6)
  noisy <- function(values, sd) values + stats::rnorm(length(values), 0, sd)
  seir <- reactions(infection = "S + I -> E + I", onset = "E -> I", recovery = "I -> R",
                    species = c("S", "E", "I", "R"))
  gene <- reactions(transcription = "0 -> M", mrna_decay = "M -> 0",
                    translation = "M -> M + P", protein_decay = "P -> 0")
  list(
    "lv-noisy" = list(
      model = lv,
      simulate = function(seed) {
        d <- simulate(lv, seed = seed, times = 0:15, parameters = lv_truth,
                      initial = c(prey = 50, predator = 100))
        set.seed(seed)
        data.frame(time = d$time, prey = noisy(d$prey, 10), predator = noisy(d$predator, 10))
      },
      start = c(birth = 0.5, predation = 0.01, death = 0.3),
      args = list(noise = c(prey = 10, predator = 10),
                  initial = c(prey = 50, predator = 100))),
    "lv-prey" = list(
      model = lv,
      simulate = function(seed) {
        d <- simulate(lv, seed = seed, times = seq(0, 15, by = 0.5), parameters = lv_truth,
                      initial = c(prey = 50, predator = 100))
        set.seed(seed)
        data.frame(time = d$time, prey = noisy(d$prey, 5))
      },
      start = c(birth = 0.5, predation = 0.01, death = 0.3),
      args = list(observe = "prey", noise = c(prey = 5),
                  initial = c(prey = 50, predator = 100))),
    "seir-noise" = list(
      model = seir,
      simulate = function(seed) {
        d <- simulate(seir, seed = seed, times = seq(0, 30, by = 1),
                      parameters = c(infection = 0.002, onset = 0.5, recovery = 0.3),
                      initial = c(S = 490, E = 5, I = 5, R = 0))
        set.seed(seed)
        data.frame(time = d$time, I = pmax(0, noisy(d$I, 3)))
      },
      start = c(infection = 0.02, onset = 0.1, recovery = 1, sigma = 20),
      args = list(observe = "I", noise = c(I = "sigma"),
                  initial = c(S = 490, E = 5, I = 5, R = 0))),
    "gene-exact" = list(
      model = gene,
      simulate = function(seed) simulate(gene, nsim = 2, seed = seed, times = seq(0, 40, by = 1),
                                         parameters = c(transcription = 4, mrna_decay = 0.4,
                                                        translation = 2, protein_decay = 0.1),
                                         initial = c(M = 10, P = 100)),
      start = c(transcription = 1, mrna_decay = 1, translation = 1, protein_decay = 1),
      args = list())
  )
}

# One fit of a study to a data set, with the given extra arguments.
study_fit <- function(study, data, ...) {
  do.call(lna_fit, c(list(study$model, data, study$start), study$args, list(...)))
}
