# Models read from and written to SBML. The fixtures in sbml/ are small
# files written for these tests; each says in a comment what it holds and
# what its time course is.

skip_if_not_installed("xml2")

fixture <- function(name) test_path("sbml", name)

# The classical fixed-step Runge-Kutta method, for the reference courses of
# the non-linear fixtures: with 2000 steps per unit of time its error is far
# below the 1e-6 the comparisons allow.
rk4 <- function(f, y0, times, steps_per_unit = 2000) {
  out <- matrix(0, length(times), length(y0), dimnames = list(NULL, names(y0)))
  out[1, ] <- y <- y0
  for (i in seq_along(times)[-1]) {
    steps <- ceiling((times[i] - times[i - 1]) * steps_per_unit)
    h <- (times[i] - times[i - 1]) / steps
    for (s in seq_len(steps)) {
      k1 <- f(y)
      k2 <- f(y + h / 2 * k1)
      k3 <- f(y + h / 2 * k2)
      k4 <- f(y + h * k3)
      y <- y + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
    }
    out[i, ] <- y
  }
  out
}

times <- c(0, 0.5, 1, 2, 5)

# Each fixture with its level, its species and rate parameters after
# import, and its deterministic course of amounts worked out here.
courses <- list(
  list(file = "decay_amount.xml", level = "L2V1", species = "A", parameters = "k",
       course = function(t) cbind(A = 10 * exp(-0.3 * t))),
  list(file = "decay_concentration.xml", level = "L3V1", species = "A", parameters = "k",
       course = function(t) cbind(A = 10 * exp(-0.3 * t))),
  list(file = "decay_substance_units.xml", level = "L3V2", species = "A", parameters = "k",
       course = function(t) cbind(A = 10 * exp(-0.3 * t))),
  list(file = "isomerisation_reversible.xml", level = "L2V4", species = c("A", "B"),
       parameters = c("kf", "kr"),
       course = function(t) {
         A <- 25 + 75 * exp(-0.4 * t)
         cbind(A = A, B = 100 - A)
       }),
  # x' = -p (x / 4 - (80 - x) / 0.5) for the amount x outside.
  list(file = "transport_compartments.xml", level = "L2V5", species = c("A_out", "A_in"),
       parameters = "p",
       course = function(t) {
         A_out <- 640 / 9 + (80 - 640 / 9) * exp(-0.45 * t)
         cbind(A_out = A_out, A_in = 80 - A_out)
       }),
  list(file = "dimer_piecewise.xml", level = "L2V3", species = c("A", "B"), parameters = "kfast",
       course = function(t) {
         A <- 100 / (1 + 0.2 * t)
         cbind(A = A, B = (100 - A) / 2)
       }),
  list(file = "enzyme_rules.xml", level = "L3V2", species = c("S", "P"),
       parameters = c("kcat", "K", "kin", "kd"),
       course = function(t) rk4(function(y) {
         conversion <- 3 * y[["S"]] / (20 + y[["S"]])
         c(S = 4 - conversion, P = conversion - 0.2 * y[["P"]])
       }, c(S = 100, P = 0), t)),
  list(file = "birth_death.xml", level = "L3V1", species = "A", parameters = c("b", "d"),
       course = function(t) cbind(A = 20 * exp(0.2 * t))),
  list(file = "immigration_death.xml", level = "L2V2", species = "A",
       parameters = c("lambda", "mu"),
       course = function(t) cbind(A = 16 - 6 * exp(-0.5 * t))),
  list(file = "dimerisation.xml", level = "L3V1", species = c("A", "B"), parameters = "k",
       course = function(t) {
         A <- 1 / (1 - (1 - 1 / 30) * exp(-0.02 * t))
         cbind(A = A, B = (30 - A) / 2)
       }),
  list(file = "annotated_michaelis_menten.xml", level = "L2V4", species = c("S", "P"),
       parameters = c("Vmax", "Km"),
       course = function(t) rk4(function(y) {
         rate <- 0.5 * 2 * (y[["S"]] / 0.5) / (4 + y[["S"]] / 0.5)
         c(S = -rate, P = rate)
       }, c(S = 5, P = 0), t)),
  # abs() of the state: the variance checks its derivative, -k below 50.
  list(file = "abs_state.xml", level = "L3V1", species = "A", parameters = "k",
       course = function(t) cbind(A = 50 - 40 * exp(-0.2 * t)),
       variance = function(t) 40 * (exp(-0.2 * t) - exp(-0.4 * t))),
  list(file = "renamed_ids.xml", level = "L3V1", species = c("x_A", "time_"),
       parameters = c("k", "R2_k"),
       course = function(t) cbind(x_A = 10 * exp(-0.3 * t),
                                  time_ = 15 * (exp(-0.1 * t) - exp(-0.3 * t))))
)

test_that("imported models follow the deterministic course that SBML defines", {
  for (case in courses) {
    model <- read_sbml(fixture(case$file))
    info <- paste(case$file, case$level)
    expect_identical(model$species, case$species, info = info)
    expect_identical(model$parameters, case$parameters, info = info)
    path <- lna_trajectory(model, times = times, rtol = 1e-10, atol = 1e-10)
    expected <- case$course(times)
    expect_equal(path$mean, expected, tolerance = 1e-6, info = info)
    if (!is.null(case$variance))
      expect_equal(path$covariance[1, 1, ], case$variance(times), tolerance = 1e-6, info = info)
  }
})

test_that("rate laws with abs() have the derivatives of their differences", {
  # Central differences with step 1e-5 have an error of order 1e-10 here.
  laws <- list(quote(k * abs(A - B)^2), quote(sqrt(abs(A)) * exp(B)),
               quote(abs(A) / (1 + abs(B))), quote(log(1 + abs(A * B)) - abs(k)))
  at <- list(A = 1.3, B = -0.7, k = 0.4)
  for (law in laws) {
    for (by in c("A", "B", "k")) {
      derivative <- eval(tovi:::rate_derivative(law, by), at)
      step <- function(h) eval(law, utils::modifyList(at, stats::setNames(list(at[[by]] + h), by)))
      expect_equal(derivative, (step(1e-5) - step(-1e-5)) / 2e-5, tolerance = 1e-7,
                   info = paste(deparse1(law), by))
    }
  }
})

test_that("amounts, concentrations and hasOnlySubstanceUnits give the same counts", {
  files <- c("decay_amount.xml", "decay_concentration.xml", "decay_substance_units.xml")
  paths <- lapply(files, function(f) simulate(read_sbml(fixture(f)), nsim = 20, times = 0:4,
                                              seed = 3))
  expect_identical(paths[[2]], paths[[1]])
  expect_identical(paths[[3]], paths[[1]])
  # The compartment enters the law of the concentration file, not its counts.
  expect_identical(read_sbml(fixture("decay_concentration.xml"))$defaults$initial, c(A = 10))
})

test_that("exact simulation of imported models matches the closed-form moments", {
  set.seed(11)
  n <- 4000
  at <- 2
  moments <- function(file) {
    paths <- simulate(read_sbml(fixture(file)), nsim = n, times = c(0, at))
    x <- paths$A[paths$time == at]
    c(mean = mean(x), var = stats::var(x))
  }
  # Linear birth and death from 20 (b = 0.5, d = 0.3).
  growth <- exp(0.2 * at)
  birth_death <- c(mean = 20 * growth, var = 20 * (0.8 / 0.2) * growth * (growth - 1))
  # Immigration (8 per unit time) and death (0.5): survivors of the first
  # 10 are binomial, the immigrants Poisson.
  survive <- exp(-0.5 * at)
  immigration_death <- c(mean = 10 * survive + 16 * (1 - survive),
                         var = 10 * survive * (1 - survive) + 16 * (1 - survive))
  # Dimerisation 2 A -> B at 0.02 A (A - 1) / 2 from 30: the master equation
  # of the even counts 30, 28, ..., 0, integrated here.
  states <- seq(30, 0, by = -2)
  rate <- 0.02 * states * (states - 1) / 2
  p <- rk4(function(p) -rate * p + c(0, (rate * p)[-length(p)]), c(1, rep(0, 15)), c(0, at))[2, ]
  dimerisation <- c(mean = sum(p * states), var = sum(p * states^2) - sum(p * states)^2)
  # Monte Carlo error: the mean has the standard error sqrt(var / n), the
  # sample variance var * sqrt((kurtosis - 1) / n), which is sqrt(2 / n)
  # for a normal shape; 1.5 times that allows for the heavier tail of the
  # birth-death counts. Four standard errors fail once in about 15000 runs,
  # and the fixed seed makes the test repeatable; a wrong propensity
  # (A^2 / 2 for the dimerisation, or a law on concentrations) moves the
  # means by many standard errors.
  for (case in list(list("birth_death.xml", birth_death),
                    list("immigration_death.xml", immigration_death),
                    list("dimerisation.xml", dimerisation))) {
    expected <- case[[2]]
    seen <- moments(case[[1]])
    expect_lt(abs(seen[["mean"]] - expected[["mean"]]), 4 * sqrt(expected[["var"]] / n),
              label = paste(case[[1]], "mean"))
    expect_lt(abs(seen[["var"]] / expected[["var"]] - 1), 4 * sqrt(2 / n) * 1.5,
              label = paste(case[[1]], "variance"))
  }
})

test_that("refused constructs are named with their element", {
  refused <- data.frame(
    file = c("rate_rule", "algebraic_rule", "event", "fast_reaction", "delay", "time",
             "package", "non_integer_stoichiometry", "unknown_mathml", "reversible_law",
             "piecewise_state", "held_parameter"),
    message = c("a rate rule .*rate rule for 'k'",
                "an algebraic rule .*algebraic rule 'balance'",
                "an event .*event 'kick'",
                "a fast reaction .*reaction 'R1'",
                "the csymbol delay .*reaction 'R1'",
                "the csymbol time .*reaction 'R1'.*rate laws cannot use time yet",
                "package 'comp'",
                "non-integer stoichiometry 0.5 .*species 'A' in reaction 'R1'",
                "MathML operator <sin> .*reaction 'R1'",
                "reversible kinetic law that is not a difference.*reaction 'R1'",
                "piecewise condition that reads the species 'A'.*reaction 'R1'",
                "parameter 'k' in a rate law.*would not follow a fitted value"),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(refused))) {
    file <- fixture(sprintf("refused_%s.xml", refused$file[i]))
    expect_error(read_sbml(file), refused$message[i], class = "tovi_error_sbml_unsupported",
                 info = refused$file[i])
  }
})

test_that("read_sbml() checks its file", {
  expect_error(read_sbml(tempfile()), "'file' must be the path", class = "tovi_error_argument")
  not_sbml <- withr::local_tempfile(fileext = ".xml")
  writeLines("<notes>nothing</notes>", not_sbml)
  expect_error(read_sbml(not_sbml), "root element is not <sbml>", class = "tovi_error_model")
  writeLines("not xml", not_sbml)
  expect_error(read_sbml(not_sbml), "is not an XML file", class = "tovi_error_model")
})

# Two models are the same when everything the generated code and the
# defaults come from is.
expect_same_model <- function(object, expected, info = NULL) {
  expect_identical(object$species, expected$species, info = info)
  expect_identical(object$parameters, expected$parameters, info = info)
  expect_identical(object$stoichiometry, expected$stoichiometry, info = info)
  expect_identical(object$orders, expected$orders, info = info)
  laws <- function(m) vapply(m$reactions, function(r) deparse1(tovi:::macroscopic_rate(r)), "")
  expect_identical(laws(object), laws(expected), info = info)
  expect_identical(object$source, expected$source, info = info)
  expect_identical(object$defaults, expected$defaults, info = info)
}

test_that("an imported model written and read again is the same model", {
  file <- withr::local_tempfile(fileext = ".xml")
  for (case in courses) {
    model <- read_sbml(fixture(case$file))
    write_sbml(model, file)
    expect_same_model(read_sbml(file), model, info = case$file)
  }
})

test_that("a tovi model written and read back is unchanged", {
  model <- reactions(
    birth = "prey -> 2 prey",
    predation = "prey + predator -> 2 predator",
    death = "predator -> 0",
    death = "prey -> 0",
    crowding = "2 prey -> prey",
    reaction("0 -> prey", rate = "vmax * prey / (km + prey)"),
    signal = reaction("predator -> 0", rate = quote(exp(-a) * predator + log(1 + predator) * b^2))
  )
  file <- withr::local_tempfile(fileext = ".xml")
  write_sbml(model, file)
  back <- read_sbml(file)
  expect_same_model(back, model)
  # Mass action stays mass action, with its orders; the unnamed rate law
  # stays unnamed.
  expect_identical(back$orders[c("birth", "predation", "crowding")],
                   c(birth = 1L, predation = 2L, crowding = 2L))
  expect_true(is.na(back$reactions[[6]]$label))

  values <- c(birth = 0.5, predation = 0.01, death = 0.3, crowding = 0.001, vmax = 2, km = 10,
              a = 1, b = 0.2)
  write_sbml(model, file, parameters = values, initial = c(prey = 50, predator = 20))
  back <- read_sbml(file)
  expect_identical(back$defaults, list(parameters = values, initial = c(prey = 50, predator = 20)))
  # Given values override the defaults by name.
  write_sbml(back, file, parameters = c(birth = 0.7))
  expect_identical(read_sbml(file)$defaults$parameters, replace(values, "birth", 0.7))
})

test_that("write_sbml() checks its arguments", {
  model <- read_sbml(fixture("decay_amount.xml"))
  file <- withr::local_tempfile(fileext = ".xml")
  expect_error(write_sbml(model, file, parameters = c(q = 1)), "'parameters' must be finite values named",
               class = "tovi_error_argument")
  expect_error(write_sbml(model, file, initial = c(A = -1)), "'initial' must hold non-negative",
               class = "tovi_error_argument")
  source <- withr::local_tempfile(fileext = ".c")
  writeLines(model$source, source)
  hand <- compile_model(source, species = "A", parameters = "k", name = "tovi_lna")
  expect_error(write_sbml(hand, file), "hand-written", class = "tovi_error_argument")
})

test_that("the file's values are defaults that given arguments override by name", {
  model <- read_sbml(fixture("decay_amount.xml"))
  path <- function(...) lna_trajectory(model, times = c(0, 1, 2), rtol = 1e-10, atol = 1e-10,
                                       ...)$mean[, "A"]
  expect_equal(path(), 10 * exp(-0.3 * 0:2), tolerance = 1e-8)
  expect_equal(path(parameters = c(k = 0.6)), 10 * exp(-0.6 * 0:2), tolerance = 1e-8)
  expect_equal(path(initial = c(A = 4)), 4 * exp(-0.3 * 0:2), tolerance = 1e-8)
  # The amounts are in units of the system size.
  expect_equal(path(system_size = 5), 50 * exp(-0.3 * 0:2), tolerance = 1e-8)

  expect_identical(simulate(model, times = 0:3, nsim = 2, seed = 4),
                   simulate(model, times = 0:3, nsim = 2, seed = 4, parameters = c(k = 0.3),
                            initial = c(A = 10)))
  counts <- simulate(model, times = 0:5, nsim = 3, seed = 5)
  expect_identical(lna_loglik(model, counts), lna_loglik(model, counts, c(k = 0.3)))

  broken <- model
  broken$defaults <- list(parameters = c(q = 1))
  expect_error(lna_trajectory(broken, times = 0:1), "its default parameters are not finite values",
               class = "tovi_error_model")

  # A model without defaults still needs the arguments.
  typed <- reactions(k = "A -> 0")
  expect_error(lna_trajectory(typed, times = 0:1, parameters = c(k = 1)),
               "'initial' must give the counts at the first time: A",
               class = "tovi_error_argument")
  expect_error(simulate(typed, times = 0:1, initial = c(A = 1)),
               "'parameters' must give the rate constants: k", class = "tovi_error_argument")
})

test_that("a model imported, fitted, written and read again gives the same log-likelihood", {
  model <- read_sbml(tovi_example("gene_expression.xml"))
  counts <- simulate(model, times = seq(0, 20, by = 2), nsim = 3, seed = 6)
  fit <- lna_fit(model, counts)
  expect_true(fit$convergence$converged)
  file <- withr::local_tempfile(fileext = ".xml")
  write_sbml(fit, file)
  back <- read_sbml(file)
  expect_identical(back$defaults$parameters, coef(fit))
  expect_identical(back$defaults$initial, model$defaults$initial)
  expect_equal(lna_loglik(back, counts, rtol = 1e-8, atol = 1e-8), fit$loglik, tolerance = 1e-12)
})
