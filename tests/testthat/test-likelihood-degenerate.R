# Degenerate LNA predictions in exactly counted data: an absorbing state
# reached, a conserved total, a contradicted prediction, and the points
# where the likelihood has no value, which are -Inf with a classed warning.

prepare <- tovi:::prepare_likelihood
evaluate_likelihood <- tovi:::evaluate_likelihood
evaluate_points <- tovi:::evaluate_points

# S and I only (the recovered leave the system), so that no conservation
# law arises; I dies out at t = 12 and S stays at 12 from then on.
sir_model <- function() reactions(infection = "S + I -> 2 I", recovery = "I -> 0")
sir_rates <- c(infection = 1.5, recovery = 0.5)
sir_data <- function() {
  simulate(sir_model(), seed = 3, times = seq(0, 20, by = 0.5), parameters = sir_rates,
           initial = c(S = 60, I = 5), system_size = 100)
}

test_that("an absorbed species in counted data is scored as the filter scores it", {
  sir <- sir_model()
  data <- sir_data()
  expect_true(all(data$I[data$time >= 12] == 0))
  for (method in c("restarting", "non-restarting")) {
    counts <- prepare(sir, data, method, 100L)
    # The filter, reached by an explicit noise of 0 and by naming both
    # species observed.
    filters <- list(prepare(sir, data, method, 100L, noise = 0),
                    prepare(sir, data, method, 100L, observe = c("S", "I")))
    expect_identical(counts$kind, "counts")
    expect_identical(vapply(filters, `[[`, "", "kind"), c("filter", "filter"))
    # With the same (dense) integrations on both paths only the rounding
    # of the two densities sets them apart.
    counts$structured <- FALSE
    value <- evaluate_likelihood(counts, sir_rates)
    expect_true(is.finite(value), info = method)
    for (filter in filters) {
      filter$structured <- FALSE
      expect_equal(value, evaluate_likelihood(filter, sir_rates), tolerance = 1e-12,
                   info = method)
    }
    # Restarting at the counts, once absorbed every later row is met
    # exactly and adds nothing. (The non-restarting method carries the
    # macroscopic path on, which is never absorbed.)
    if (method == "restarting") {
      until_absorbed <- prepare(sir, data[data$time <= 12, ], method, 100L)
      until_absorbed$structured <- FALSE
      expect_identical(evaluate_likelihood(until_absorbed, sir_rates), value)
    }
  }
  # Through lna_loglik() and its default (structured) integrations, at
  # tolerances of 1e-10: the two paths integrate their intervals
  # differently (stacked or one by one), and at 1e-10 that moves the
  # value by about 3e-7 of 69.
  for (method in c("restarting", "non-restarting"))
    expect_equal(lna_loglik(sir, data, sir_rates, method, 100, rtol = 1e-10, atol = 1e-10),
                 lna_loglik(sir, data, sir_rates, method, 100, noise = 0, rtol = 1e-10,
                            atol = 1e-10),
                 tolerance = 1e-7, info = method)
})

test_that("an observation that contradicts a prediction without variance is -Inf with a warning", {
  sir <- sir_model()
  data <- sir_data()
  contradictions <- list(
    "I comes back" = list(
      data = within(data, I[time == 15] <- 1),
      words = "t = 15 contradicts the LNA prediction: species I has variance 0 (observed 1, predicted mean 0"),
    "S moves after the epidemic" = list(
      data = within(data, S[time == 16] <- 11),
      words = "t = 16 contradicts the LNA prediction: species S has variance 0 (observed 11, predicted mean 12")
  )
  # Restarting at the counts: the non-restarting method carries the
  # macroscopic path on, along which nothing is absorbed.
  method <- "restarting"
  for (case in names(contradictions)) {
    bad <- contradictions[[case]]$data
    label <- case
    warned <- expect_warning(
      value <- lna_loglik(sir, bad, sir_rates, method, system_size = 100),
      class = "tovi_warning_evaluation")
    expect_identical(value, -Inf, label = label)
    expect_s3_class(warned, "warning")
    expect_match(conditionMessage(warned), paste0(
      "^the log-likelihood is -Inf at the parameters \\(1.5, 0.5\\): the observation at "),
      label = label)
    expect_match(conditionMessage(warned), contradictions[[case]]$words, fixed = TRUE,
                 label = label)
    # The filter finds the same contradiction at the same time.
    expect_warning(filtered <- lna_loglik(sir, bad, sir_rates, method, system_size = 100,
                                          noise = 0),
                   paste("the observation at", sub(" contradicts.*", "",
                                                   contradictions[[case]]$words),
                         "contradicts the LNA prediction: quantity"),
                   fixed = TRUE, class = "tovi_warning_evaluation")
    expect_identical(filtered, -Inf, label = label)
    # Many points at once: -Inf with the message of the warning, quietly.
    problem <- prepare(sir, bad, method, 100L)
    values <- expect_silent(evaluate_points(problem, rbind(sir_rates, sir_rates * 1.1)))
    expect_identical(as.vector(values), c(-Inf, -Inf), label = label)
    expect_identical(attr(values, "errors")[[1]], conditionMessage(warned), label = label)
  }
})

test_that("a point the solver cannot integrate is -Inf with the cause and the time", {
  lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                  death = "predator -> 0")
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  extreme <- c(birth = 1e300, predation = 0.5, death = 0.3)
  for (noise in list(NULL, 2)) {
    warned <- expect_warning(
      value <- lna_loglik(lv, counts, extreme, system_size = 200, noise = noise),
      class = "tovi_warning_evaluation")
    expect_identical(value, -Inf)
    expect_match(conditionMessage(warned),
                 "^the integration from t = 0 stopped at t = \\S+ and could not reach t = 0.5: the solver")
    expect_true(is.finite(warned$reached))
  }
  # A bad argument is still an error.
  expect_error(lna_loglik(lv, counts, extreme[1:2], system_size = 200), "death")
})

test_that("tightening the tolerances moves a conserved total's log-likelihood only as they imply", {
  # Totals that the reactions conserve: A + B of an isomerisation, and
  # S + C + P of an enzyme whose free form was eliminated by hand (etot - C
  # in the rate law). The LNA covariance of the counted species is singular
  # at every time, and what the solver leaves in the conserved direction is
  # integration error and rounding. Scored as a tiny variance it would
  # dominate the value (or make it NaN) and change as the tolerances
  # tighten; taken as zero the value converges. Each of the 40 terms moves
  # by about the relative error of its variance, a few rtol; 10 rtol a term
  # bounds that with room (the largest seen is about 1 rtol a term).
  cases <- list(
    list(model = reactions(forward = "A -> B", back = "B -> A"),
         rates = c(forward = 0.3, back = 0.2), initial = c(A = 80, B = 20), omega = 100),
    list(model = reactions(bind = reaction("S -> C", rate = "kon * (etot - C) * S"),
                           unbind = "C -> S", convert = "C -> P"),
         rates = c(kon = 0.01, etot = 50, unbind = 0.1, convert = 0.5),
         initial = c(S = 200, C = 0, P = 0), omega = 1))
  for (case in cases) {
    rates <- case$rates[case$model$parameters]
    data <- simulate(case$model, seed = 5, times = seq(0, 20, by = 0.5), parameters = rates,
                     initial = case$initial, system_size = case$omega)
    intervals <- nrow(data) - 1L
    for (method in c("restarting", "non-restarting")) {
      at <- function(tolerance, ...)
        lna_loglik(case$model, data, rates, method, system_size = case$omega,
                   rtol = tolerance, atol = tolerance, ...)
      reference <- at(1e-10)
      expect_true(is.finite(reference))
      for (tolerance in c(1e-4, 1e-6, 1e-8)) {
        label <- paste(names(rates)[1], method, tolerance)
        expect_lt(abs(at(tolerance) - reference), 10 * intervals * tolerance, label = label)
        # The filter agrees to the same order.
        expect_lt(abs(at(tolerance, noise = 0) - reference), 10 * intervals * tolerance,
                  label = label)
      }
    }
  }
})

test_that("a filter state pulled below zero is -Inf with its cause, not an error", {
  # Noisy counts of prey that come close to 0: an update on an observation
  # near 0 with little noise can leave the prey's conditioned mean below
  # zero, where the propensities and with them the LNA diffusion are
  # negative, so that the next prediction is not positive semi-definite.
  lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                  death = "predator -> 0")
  data <- simulate(lv, seed = 1, times = seq(0, 30, by = 0.5),
                   parameters = c(birth = 1, predation = 0.005, death = 0.6),
                   initial = c(prey = 50, predator = 100))
  withr::with_seed(2, {
    data$prey <- data$prey + round(rnorm(nrow(data), sd = 3))
    data$predator <- data$predator + round(rnorm(nrow(data), sd = 3))
  })
  point <- c(birth = 0.118, predation = 0.00645, death = 0.442, sd = 0.355)
  warned <- expect_warning(value <- lna_loglik(lv, data, point, noise = "sd"),
                           class = "tovi_warning_evaluation")
  expect_identical(value, -Inf)
  expect_match(conditionMessage(warned), paste(
    "^the log-likelihood cannot be evaluated: the predicted covariance of the observations at",
    "t = \\S+ is not positive semi-definite .*; the interval starts at t = \\S+ from a",
    "negative mean of species prey"))
  # The fit's objective takes it for +Inf.
  problem <- prepare(lv, data, "restarting", 1L, noise = "sd")
  objective <- tovi:::fit_objective(problem, names(point), numeric(0),
                                    tovi:::fit_control(list(), "bfgs"), 0L)
  expect_identical(expect_silent(objective$value(log(point))), Inf)
  expect_identical(objective$state$last_error, conditionMessage(warned))
})
