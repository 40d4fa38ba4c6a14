# A rate law that is negative or not a number at a state the LNA reaches is
# an error that names the reaction, the time and the rate, in every function
# that integrates the model; fits and posteriors reject such points.
#
# The fixtures: A decays from 100 at rate 0.5, so A(t) = 100 exp(-t / 2)
# crosses 50 at t = 2 log 2 = 1.386 and 20 at t = 2 log 5 = 3.219; B is made
# at a rate law of A that turns negative at the first crossing, or becomes
# NaN at the second (in the last interval of the times 0:4).

crossing_model <- function(law) reactions(decay = "A -> 0", reaction("0 -> B", rate = law))
negative_law <- function() crossing_model("k * (A - 50)")
undefined_law <- function() crossing_model("sqrt(A - 20)")
at_negative <- c(decay = 0.5, k = 1)
at_undefined <- c(decay = 0.5)
start_state <- c(A = 100, B = 0)
exact_A <- function(t) 100 * exp(-t / 2)

# The rate-law error of expr, with its fields checked against the reaction,
# the window in which the time must lie and the kind of value.
expect_rate_law_error <- function(expr, after, before, negative = TRUE,
                                  reaction = "reaction2") {
  condition <- tryCatch(expr, error = function(e) e)
  expect_s3_class(condition, "tovi_error_rate_law")
  expect_s3_class(condition, "tovi_error_model")
  expect_identical(condition$reaction, reaction)
  expect_true(condition$time > after && condition$time < before,
              info = sprintf("t = %g, not in (%g, %g)", condition$time, after, before))
  if (negative) {
    expect_true(condition$value < 0)
    expect_match(conditionMessage(condition), sprintf("of reaction %s is -[0-9.]+", reaction))
  } else {
    expect_true(is.nan(condition$value))
    expect_match(conditionMessage(condition), sprintf("of reaction %s is NaN", reaction))
  }
  invisible(condition)
}

test_that("LNA trajectories stop at the first step where a rate law fails", {
  # A check at the output times only would report t = 2 and t = 4; the
  # accepted steps place the failure within a step of the crossing.
  fault <- expect_rate_law_error(
    lna_trajectory(negative_law(), start_state, 0:4, at_negative), 2 * log(2), 1.7)
  # The value is the rate at the state reached: k (A - 50) with A within the
  # solver's tolerance of the exact solution there.
  expect_equal(fault$value, exact_A(fault$time) - 50, tolerance = 1e-4)
  expect_rate_law_error(lna_trajectory(undefined_law(), start_state, 0:4, at_undefined),
                        2 * log(5), 3.5, negative = FALSE)
  # Before the crossing the same models integrate.
  path <- lna_trajectory(negative_law(), start_state, c(0, 1), at_negative)
  expect_equal(unname(path$mean[2, "A"]), exact_A(1), tolerance = 1e-6)
})

test_that("a negative law at the start fails at once, as the issue's -k A did", {
  decay <- reactions(reaction("A -> 0", rate = "-k * A"))
  # The start is a state the LNA reaches.
  fault <- expect_rate_law_error(lna_trajectory(decay, c(A = 100), 0:3, c(k = 0.5)), -1, 0.01,
                                 reaction = "reaction1")
  expect_identical(fault$time, 0)
  expect_identical(fault$value, -50)
  expect_match(conditionMessage(fault), "^the rate of reaction reaction1 is -50 at t = 0 in the LNA")
})

test_that("a species that runs out is not a negative rate", {
  # Mass action drives A to 0, where the solver's rounding leaves it a few
  # tolerances either side and k A is negative with it; the trajectory must
  # go on.
  decay <- reactions(k = "A -> 0", make = "0 -> B")
  path <- lna_trajectory(decay, c(A = 100, B = 0), c(0, 20, 200), c(k = 2, make = 1))
  expect_true(all(abs(path$mean[, "A"][-1]) < 1e-4))
  expect_true(any(path$mean[, "A"] < 0))
})

# Counts near the decay: A falls below 50 in the interval from t = 2 and
# below 20 in the last one.
crossing_counts <- data.frame(time = 0:4, A = c(100, 61, 37, 22, 14), B = c(0, 5, 8, 9, 9))

test_that("the log-likelihood is an error at a failing rate law under every method", {
  # Restarting from each row: from A = 61 at t = 1, A falls below 50 at
  # t = 1 + 2 log(61 / 50) = 1.398. The two intervals of equal length are
  # integrated as one stack, so this also checks that a failure in the
  # second is reported at its own time. (With more rows, a later interval
  # that starts below 50 fails first in such a stack: the error names a
  # failing state, not always the earliest one.)
  crossing <- 1 + 2 * log(61 / 50)
  expect_rate_law_error(lna_loglik(negative_law(), crossing_counts[1:3, ], at_negative),
                        crossing, crossing + 0.2)
  expect_rate_law_error(lna_loglik(negative_law(), crossing_counts, at_negative), crossing, 2.01)
  # From A = 22 at t = 3, below 20 at t = 3 + 2 log(1.1) = 3.19.
  expect_rate_law_error(lna_loglik(undefined_law(), crossing_counts, at_undefined),
                        3 + 2 * log(1.1), 3.5, negative = FALSE)
  expect_rate_law_error(lna_loglik(negative_law(), crossing_counts, at_negative,
                                   method = "non-restarting"), 1.3, 1.7)
  # The filter of partial observations, B started at 0, restarts at the
  # same counts of A.
  expect_rate_law_error(lna_loglik(negative_law(), crossing_counts[1:3, c("time", "A")],
                                   at_negative, initial = c(B = 0)), crossing, crossing + 0.2)
  expect_rate_law_error(lna_loglik(undefined_law(), crossing_counts[, c("time", "A")],
                                   at_undefined, initial = c(B = 0)), 3 + 2 * log(1.1), 3.5,
                        negative = FALSE)
  # Where the law holds, the same data have a value.
  expect_true(is.finite(lna_loglik(negative_law(), crossing_counts[1:2, ], at_negative)))

  # lna_loglik() uses its problem again at the next point, with the same
  # outcomes: a solver failure there is its own, -Inf with a warning, not
  # the failure of the law before it.
  model <- negative_law()
  expect_rate_law_error(lna_loglik(model, crossing_counts[1:3, ], at_negative), crossing,
                        crossing + 0.2)
  expect_warning(value <- lna_loglik(model, crossing_counts[1:3, ], c(decay = 1e300, k = 1)),
                 class = "tovi_warning_evaluation")
  expect_identical(value, -Inf)
})

test_that("simulation stops at a failing rate law, by both methods", {
  set.seed(11)
  exact <- expect_rate_law_error(
    simulate(negative_law(), nsim = 1, times = 0:4, parameters = at_negative,
             initial = start_state), 0, 4)
  expect_match(conditionMessage(exact), "^simulate: in series 1 at time [0-9.]+ the propensity")
  expect_rate_law_error(simulate(undefined_law(), nsim = 1, times = 0:8,
                                 parameters = at_undefined, initial = start_state),
                        0, 8, negative = FALSE)
  expect_rate_law_error(simulate(negative_law(), nsim = 1, times = 0:4, parameters = at_negative,
                                 initial = start_state, method = "lna"), 1, 2)
  expect_rate_law_error(simulate(undefined_law(), nsim = 1, times = 0:4,
                                 parameters = at_undefined, initial = start_state,
                                 method = "lna"), 2.5, 4, negative = FALSE)
})

test_that("a law on a conserved species is checked through the totals", {
  # S + I + R is conserved; R follows from the totals. Its law is negative
  # from the start (R = 0): g (R - 10) = -5.
  sir <- reactions(infection = "S + I -> 2 I", reaction("I -> R", rate = "g * (R - 10)"),
                   species = c("S", "I", "R"))
  expect_true("R" %in% sir$conservation$dependent)
  fault <- tryCatch(lna_trajectory(sir, c(S = 90, I = 10, R = 0), 0:2,
                                   c(infection = 0.01, g = 0.5)), error = function(e) e)
  expect_s3_class(fault, "tovi_error_rate_law")
  expect_identical(fault$reaction, "reaction2")
  # At the start R = 0: the law is seen to fail before it drives R below
  # zero, where it would no longer be held to its sign.
  expect_identical(fault$time, 0)
  expect_equal(fault$value, -5, tolerance = 1e-12)
})

# A producer whose law k (A - c) fails where the threshold c lies above A;
# A stays between about 60 and 100 in the data.
threshold_model <- function() reactions(decay = "A -> 0", reaction("0 -> B", rate = "k * (A - c)"))
threshold_counts <- function() {
  set.seed(4)
  counts <- simulate(threshold_model(), nsim = 1, times = seq(0, 10, by = 1),
                     parameters = c(decay = 0.05, k = 0.5, c = 20), initial = c(A = 100, B = 0))
  counts$series <- NULL
  as.data.frame(counts)
}

test_that("the gradient by sensitivities stops at a failing rate law as the value does", {
  # The sensitivity integration carries the LNA state in its first block:
  # the same crossing as the restarting log-likelihood's, from A = 61 at t = 1.
  crossing <- 1 + 2 * log(61 / 50)
  problem <- tovi:::prepare_likelihood(negative_law(), crossing_counts[1:3, ], "restarting", 1)
  expect_rate_law_error(tovi:::likelihood_gradient(problem, at_negative), crossing,
                        crossing + 0.2)
  expect_true(is.finite(tovi:::likelihood_gradient(
    tovi:::prepare_likelihood(negative_law(), crossing_counts[1:2, ], "restarting", 1),
    at_negative)$loglik))
})

test_that("a fit rejects trial points where a law fails and refuses such a start", {
  model <- threshold_model()
  counts <- threshold_counts()
  start <- c(decay = 0.05, k = 0.5, c = 10)
  # The starts of the global search spread c by up to e^3 around 10, past
  # A; those runs fail at their start and the fit goes on from the others.
  set.seed(5)
  fit <- lna_fit(model, counts, start = start, multistart = 6)
  expect_true(is.finite(logLik(fit)))
  expect_true(coef(fit)[["c"]] < min(counts$A))
  refused <- fit$runs$message == "the log-likelihood cannot be evaluated at this start"
  expect_true(any(refused))

  fault <- tryCatch(lna_fit(model, counts, start = replace(start, "c", 150), multistart = 1),
                    error = function(e) e)
  expect_s3_class(fault, "tovi_error_rate_law")
  expect_identical(fault$reaction, "reaction2")
  expect_true(fault$value < 0)
})

test_that("the posterior's log density rejects a point where a law fails", {
  model <- threshold_model()
  counts <- threshold_counts()
  problem <- tovi:::prepare_likelihood(model, counts, "restarting", 1)
  free <- c("decay", "k", "c")
  priors <- tovi:::check_priors(list(decay = prior_gamma(2, 40), k = prior_gamma(2, 4),
                                     c = prior_gamma(2, 0.1)), free)
  target <- tovi:::posterior_target(problem, free, c(), priors, 0L)
  expect_true(is.finite(target$logdensity(log(c(0.05, 0.5, 20)))))
  expect_identical(target$state$rejected, 0L)
  expect_identical(target$logdensity(log(c(0.05, 0.5, 150))), -Inf)
  expect_identical(target$state$rejected, 1L)
})
