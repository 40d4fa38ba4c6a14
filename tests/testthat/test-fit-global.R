# The global search of lna_fit(): the default finds the optimum that a
# single run from a poor start misses and says how many starts reached it;
# runs that end away from an optimum are not called converged; trial points
# far from the best point so far are refused before they are integrated;
# and summary() says what each parameter is.

# Thirteen points of a Lotka-Volterra path (rates 1, 0.005, 0.6 from 50
# prey and 100 predators), both species measured with noise of sd 10 and
# rounded. From the poor start below, a single BFGS run converges to a
# local optimum with fast oscillations (log-likelihood -122.14; rates near
# 8.8, 0.046, 6.6); the optimum is -106.46 near the simulated rates.
noisy_lv <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      made <<- list(
        model = reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                          death = "predator -> 0"),
        data = data.frame(time = 0:12,
                          prey = c(40, 96, 207, 304, 191, 80, 42, 30, 20, 54, 62, 126, 259),
                          predator = c(103, 69, 69, 170, 396, 436, 301, 217, 134, 101, 59, 63,
                                       100)),
        poor = c(birth = 10, predation = 0.05, death = 5),
        near = c(birth = 1, predation = 0.005, death = 0.5))
    }
    made
  }
})

# Replaces a function of tovi's namespace until the calling test ends (the
# installed testthat predates local_mocked_bindings()).
local_tovi_function <- function(name, value, envir = parent.frame()) {
  namespace <- asNamespace("tovi")
  old <- get(name, envir = namespace)
  unlockBinding(name, namespace)
  assign(name, value, envir = namespace)
  withr::defer({
    assign(name, old, envir = namespace)
    lockBinding(name, namespace)
  }, envir = envir)
}

noisy_fit <- function(start, ...) {
  s <- noisy_lv()
  lna_fit(s$model, s$data, start, noise = c(prey = 10, predator = 10),
          initial = c(prey = 50, predator = 100), ...)
}

test_that("the default search finds the optimum that a single run from a poor start misses", {
  s <- noisy_lv()
  single <- noisy_fit(s$poor, multistart = 1)
  optimum <- noisy_fit(s$near, multistart = 1)
  # The single run is a genuine local optimum, far below the best.
  expect_true(single$convergence$converged)
  expect_lt(single$loglik, optimum$loglik - 10)

  set.seed(1)
  global <- noisy_fit(s$poor)
  expect_identical(global$search$starts, 10L)
  expect_equal(global$loglik, optimum$loglik, tolerance = 1e-6)
  expect_equal(coef(global), coef(optimum), tolerance = 1e-3)
  expect_true(global$convergence$converged)
  # Starts that reached it are counted against the best log-likelihood.
  reached <- global$runs$loglik >= global$loglik - 0.01
  expect_identical(global$runs$reached, reached)
  expect_identical(global$search$reached, sum(reached))
  expect_gte(global$search$reached, 2L)
  expect_false(global$runs$reached[1])
  line <- sprintf("Best optimum reached from %d of 10 starts", sum(reached))
  expect_output(print(global), line, fixed = TRUE)
  expect_output(print(summary(global)), line, fixed = TRUE)

  # A search whose best only one start reached warns and says so.
  starts <- rbind(s$poor, s$near)
  expect_warning(two <- noisy_fit(s$poor, multistart = starts),
                 "reached from only one of 2 starts", class = "tovi_warning_convergence")
  expect_identical(two$search$reached, 1L)
  expect_equal(two$loglik, optimum$loglik, tolerance = 1e-6)
  expect_output(print(two), "Warning: the best optimum was reached from only one of 2 starts")
})

test_that("a run is converged only at a positive definite Hessian, a small gradient and a rate inside the region", {
  region <- list(centre = c(a = 0, b = 0), bound = 20, trust = 3)
  settings <- tovi:::fit_control(list(), "bfgs")
  end <- list(par = c(a = 1, b = -1), convergence = 0L, message = "converged",
              hessian = diag(c(100, 50)), gradient = c(a = 1e-3, b = -1e-3))
  # A Newton step gains 0.5 g' H^-1 g: 0.5 * 2^2 / 100 = 0.02 for the large
  # gradient, above the default 1e-3; the same gradient on a curvature of
  # 1e4 gains 2e-4 and is small.
  cases <- list(
    list(change = list(), expected = NULL),
    list(change = list(hessian = diag(c(1e4, 50)), gradient = c(2, 0)), expected = NULL),
    list(change = list(gradient = c(2, 0)), expected = "^the gradient at its end is not small"),
    list(change = list(hessian = matrix(c(100, 0, 0, -5), 2)),
         expected = "^the Hessian at its end is not positive definite$"),
    list(change = list(hessian = matrix(c(1, 2, 2, 1), 2)),
         expected = "^the Hessian at its end is not positive definite$"),
    list(change = list(par = c(a = 19.5, b = 0)),
         expected = "^a is at the edge of the search region \\(a factor of e\\^20"),
    list(change = list(par = c(a = -19.5, b = 19.9)), expected = "^a, b are at the edge"),
    list(change = list(convergence = 1L, message = "the iteration limit was reached"),
         expected = "^the iteration limit was reached$"))
  for (case in cases) {
    problems <- tovi:::run_problems(utils::modifyList(end, case$change), region, settings)
    if (is.null(case$expected)) expect_length(problems, 0L) else
      expect_match(problems, case$expected, all = FALSE)
  }
})

test_that("a fit whose best run ends at a large gradient or at the edge of the region warns and is not converged", {
  s <- noisy_lv()
  # The optimiser's own tolerance leaves a gradient far above this one.
  expect_warning(strict <- noisy_fit(s$near, multistart = 1, control = list(gradient_tol = 1e-14)),
                 "the gradient at its end is not small", class = "tovi_warning_convergence")
  expect_false(strict$convergence$converged)
  expect_false(strict$runs$converged)
  expect_output(print(strict), "Warning: the fit did not converge: the gradient")

  # The bundled counts hold no prey deaths: that rate runs towards 0, here
  # out of a region of e^4 around its start.
  wider <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                     death = "predator -> 0", prey_death = "prey -> 0")
  warnings <- character()
  edge <- withCallingHandlers(
    lna_fit(wider, read.csv(tovi_example()),
            c(birth = 0.4, predation = 0.4, death = 0.4, prey_death = 0.05), system_size = 200,
            multistart = 1, control = list(bound = 4)),
    tovi_warning_convergence = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_match(warnings, "prey_death is at the edge of the search region", all = FALSE)
  expect_false(edge$convergence$converged)
  expect_lte(abs(log(coef(edge)[["prey_death"]] / 0.05)), 4)
  expect_output(print(edge), "Warning: the fit did not converge")
})

test_that("the Hessian's points give the gradient as well", {
  lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                  death = "predator -> 0")
  settings <- tovi:::fit_control(list(), "bfgs")
  problem <- tovi:::prepare_likelihood(lv, read.csv(tovi_example()), "restarting", 200,
                                       rtol = 1e-8, atol = 1e-8)
  objective <- tovi:::fit_objective(problem, c("birth", "predation", "death"), numeric(0),
                                    settings, 0L)
  beta <- c(birth = log(0.4), predation = log(0.4), death = log(0.4))
  hessian <- tovi:::numerical_hessian(objective$value, beta, settings$hessian_step,
                                      objective$value(beta), many = objective$values)
  # Against the optimiser's central differences of step 1e-4: the two
  # differ by terms of order h^2 f''', well below 1e-3 of a gradient in
  # the hundreds here.
  expect_equal(attr(hessian, "gradient"), objective$gradient(beta), tolerance = 1e-3)
})

test_that("trial points far from the best point so far are refused without integrating", {
  counts <- read.csv(tovi_example())
  lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                  death = "predator -> 0")
  settings <- tovi:::fit_control(list(), "bfgs")
  problem <- tovi:::prepare_likelihood(lv, counts, "restarting", 200, rtol = 1e-8, atol = 1e-8)
  free <- c("birth", "predation", "death")
  centre <- stats::setNames(log(c(0.4, 0.4, 0.4)), free)
  objective <- tovi:::fit_objective(problem, free, numeric(0), settings, 0L,
                                    list(centre = centre, bound = 5, trust = 3))
  state <- objective$state
  expect_true(is.finite(objective$value(centre)))
  expect_identical(c(state$evaluations, state$refused), c(1L, 0L))
  # More than 3 from the best point, on either side.
  expect_identical(objective$value(centre + c(3.5, 0, 0)), Inf)
  expect_identical(objective$value(centre - c(0, 0, 3.5)), Inf)
  expect_identical(c(state$evaluations, state$refused), c(1L, 2L))
  # Within the trust region of the best point, but beyond the bound of 5
  # around the centre once the best has moved out.
  state$best_beta <- centre + c(4, 0, 0)
  expect_identical(objective$value(centre + c(5.5, 0, 0)), Inf)
  expect_identical(c(state$evaluations, state$refused), c(1L, 3L))
  state$best_beta <- centre
  # Points evaluated together: only those inside are integrated.
  values <- objective$values(rbind(centre + c(0.1, 0, 0), centre + c(0, 4, 0),
                                   centre + c(0, 0, -0.1)))
  expect_true(all(is.finite(values[c(1, 3)])))
  expect_identical(values[2], Inf)
  expect_identical(c(state$evaluations, state$refused), c(3L, 4L))

  # A fit from the start where an unbounded first BFGS step once sent the
  # rates to 1e5 and beyond: every point it integrates lies within 3 of
  # the best point it had evaluated before.
  evaluated <- list()
  original <- tovi:::evaluate_likelihood
  local_tovi_function("evaluate_likelihood", function(problem, theta, trace = 0L, ...) {
    value <- original(problem, theta, trace, ...)
    evaluated[[length(evaluated) + 1L]] <<- c(log(theta[free]), value)
    value
  })
  fit <- lna_fit(lv, counts, exp(centre), system_size = 200, multistart = 1)
  expect_gt(fit$runs$refused, 0L)
  points <- do.call(rbind, evaluated)
  best <- points[1, ]
  for (k in seq_len(nrow(points))[-1]) {
    expect_lte(max(abs(points[k, 1:3] - best[1:3])), 3 + 1e-3)
    if (points[k, 4] > best[4]) best <- points[k, ]
  }
})

test_that("a point the likelihood reports as failed by a warning counts as +Inf", {
  lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                  death = "predator -> 0")
  problem <- tovi:::prepare_likelihood(lv, read.csv(tovi_example()), "restarting", 200)
  local_tovi_function("evaluate_likelihood", function(problem, theta, trace = 0L, ...) {
    warning(warningCondition("the LNA covariance is singular here",
                             class = c("tovi_warning_evaluation", "warning", "condition")))
    -Inf
  })
  objective <- tovi:::fit_objective(problem, c("birth", "predation", "death"), numeric(0),
                                    tovi:::fit_control(list(), "bfgs"), 0L)
  expect_no_warning(value <- objective$value(c(birth = 0, predation = 0, death = 0)))
  expect_identical(value, Inf)
  expect_identical(objective$state$last_error, "the LNA covariance is singular here")
})

test_that("summary() labels rate constants, noise sds and initial quantities as what they are", {
  s <- noisy_lv()
  fit <- lna_fit(s$model, s$data[c("time", "prey")],
                 c(s$near, sd = 5, p0 = 90), observe = "prey", noise = c(prey = "sd"),
                 initial = list(mean = c(predator = "p0")), multistart = 1)
  lines <- capture.output(print(summary(fit)))
  headings <- grep("(Wald limits on the log scale):", lines, fixed = TRUE)
  expect_identical(sub(" \\(.*", "", lines[headings]),
                   c("Rate constants", "Noise parameters", "Initial quantities"))
  # Each group's rows follow its heading.
  first_word <- function(i) sub(" .*", "", lines[i])
  expect_identical(first_word(headings[1] + 2:4), c("birth", "predation", "death"))
  expect_identical(first_word(headings[2] + 2), "sd")
  expect_identical(first_word(headings[3] + 2), "p0")
  expect_output(print(fit), "One start (multistart = 1): no global search.", fixed = TRUE)
})
