# The native problem of the LNA filter: its values against the filter run
# series by series from R, its threads, its failures, its arguments, and
# fits on it.

prepare <- tovi:::prepare_likelihood
evaluate_likelihood <- tovi:::evaluate_likelihood
evaluate_points <- tovi:::evaluate_points

lv_model <- function() reactions(birth = "prey -> 2 prey",
                                 predation = "prey + predator -> 2 predator",
                                 death = "predator -> 0")
lv_rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
lv_counts <- function() read.csv(tovi_example("lotka_volterra.csv"))

# Prey seen with noise, a few counts missing, the predators unseen and
# started from a parameter of their own; two series of the example.
partial_problem <- function(method = "restarting", rtol = 1e-6, atol = 1e-6) {
  counts <- lv_counts()
  counts$prey[c(4, 9, 40)] <- NA
  counts$predator <- NULL
  data <- rbind(cbind(counts[1:30, ], series = "a"), cbind(counts[31:61, ], series = "b"))
  prepare(lv_model(), data, method, 200L, observe = "prey", noise = c(prey = "sd"),
          initial = list(mean = c(predator = "p0")), rtol = rtol, atol = atol)
}
partial_theta <- c(lv_rates, sd = 3, p0 = 160)

# Points around theta, one a row, named as theta.
around <- function(theta, count, seed) {
  set.seed(seed)
  points <- exp(matrix(log(theta), count, length(theta), byrow = TRUE) +
                  matrix(rnorm(count * length(theta), sd = 0.1), count))
  colnames(points) <- names(theta)
  points
}

problem_cases <- function() {
  counts <- lv_counts()
  list(
    list(name = "noisy counts, restarting", theta = lv_rates,
         problem = prepare(lv_model(), counts, "restarting", 200L, noise = 2)),
    list(name = "noisy counts, non-restarting", theta = lv_rates,
         problem = prepare(lv_model(), counts, "non-restarting", 200L, noise = 2)),
    list(name = "partially observed, restarting", theta = partial_theta,
         problem = partial_problem()),
    list(name = "partially observed, non-restarting", theta = partial_theta,
         problem = partial_problem("non-restarting"))
  )
}

test_that("with the dense solver the values are those of the filter run series by series", {
  for (case in problem_cases()) {
    problem <- case$problem
    expect_identical(problem$kind, "filter", info = case$name)
    problem$structured <- FALSE
    # The second point moves a rate alone, and takes the starts of the first.
    thetas <- rbind(case$theta, replace(case$theta, "birth", 0.55), around(case$theta, 5, 1))
    expected <- vapply(seq_len(nrow(thetas)), function(i) series_by_series(problem, thetas[i, ]), 0)
    expect_identical(evaluate_likelihood(problem, case$theta), expected[[1]], info = case$name)
    expect_identical(evaluate_points(problem, thetas), expected, info = case$name)
  }
  expect_length(partial_problem()$series, 2L)
})

test_that("with the analytic Jacobian the values agree within the integration tolerances", {
  tight <- 1e-8
  # A chain whose fast conversion makes the solver's steps stiff ones, where
  # the analytic and the difference Jacobian part ways; B is not observed.
  chain <- reactions(make = "0 -> A", convert = "A -> B", bind = "A + B -> C", decay = "C -> 0",
                     loss = "B -> 0")
  chain_rates <- c(make = 20, convert = 500, bind = 0.02, decay = 0.3, loss = 0.1)
  path <- simulate(chain, seed = 3, times = seq(0, 20, by = 0.5),
                   parameters = replace(chain_rates, "convert", 0.5),
                   initial = c(A = 30, B = 10, C = 5))
  path$B <- NULL
  problems <- list(
    prepare(chain, path, "restarting", 1L, observe = c("A", "C"), noise = 1,
            initial = list(mean = c(B = 10)), rtol = tight, atol = tight),
    partial_problem("non-restarting", rtol = tight, atol = tight))
  thetas <- list(chain_rates, partial_theta)
  for (i in seq_along(problems)) {
    structured <- problems[[i]]
    expect_false(is.null(tovi:::model_symbols(structured$model)$jacobian))
    dense <- structured
    dense$native <- new.env(parent = emptyenv())
    dense$structured <- FALSE
    points <- rbind(thetas[[i]], around(thetas[[i]], 4, 2))
    values <- evaluate_points(structured, points)
    expect_true(all(is.finite(values)))
    expect_equal(values, evaluate_points(dense, points), tolerance = 1e-6)
    expect_equal(evaluate_likelihood(structured, thetas[[i]]),
                 series_by_series(dense, thetas[[i]]), tolerance = 1e-6)
  }
})

test_that("the values do not depend on the number of threads, to the last bit", {
  for (case in problem_cases()[c(1, 3)]) {
    thetas <- around(case$theta, 9, 3)
    by_threads <- lapply(c(1L, 3L), function(threads) {
      withr::local_options(tovi.threads = threads)
      evaluate_points(case$problem, thetas)
    })
    expect_identical(by_threads[[2]], by_threads[[1]], info = case$name)
    one_by_one <- vapply(seq_len(nrow(thetas)), function(i)
      evaluate_likelihood(case$problem, thetas[i, ]), 0)
    expect_identical(by_threads[[1]], one_by_one, info = case$name)
  }
})

test_that("a point the solver fails on is -Inf, one whose start is refused NaN, as single evaluations give them", {
  problem <- partial_problem()
  problem$structured <- FALSE
  bad <- function(...) replace(partial_theta, names(c(...)), c(...))
  # The solver gives up on a huge rate in series a; R refuses a negative
  # start of the predators before the filter runs; the filter refuses an
  # infinite rate it is handed.
  # The refused start comes twice, the second time with the starts of the
  # point before.
  thetas <- rbind(partial_theta, bad(birth = 1e300), partial_theta * 1.05, bad(p0 = -1),
                  bad(p0 = -1, birth = 0.6), bad(death = Inf), bad(sd = 0.5))
  expected <- lapply(seq_len(nrow(thetas)), function(i)
    tryCatch(series_by_series(problem, thetas[i, ]), error = identity))
  failing <- vapply(expected, inherits, TRUE, "error")
  expect_identical(failing, c(FALSE, TRUE, FALSE, TRUE, TRUE, TRUE, FALSE))
  # The solver's failure is a numerical one at the point; the others refuse
  # what the point asks for.
  numerical <- vapply(expected, inherits, TRUE, "tovi_solver_error")
  expect_identical(which(numerical), 2L)
  for (threads in c(1L, 3L)) {
    withr::local_options(tovi.threads = threads)
    values <- expect_silent(evaluate_points(problem, thetas))
    expect_identical(as.vector(values[!failing]), unlist(expected[!failing]))
    expect_identical(as.vector(values[numerical]), -Inf)
    expect_true(all(is.nan(values[failing & !numerical])))
    errors <- attr(values, "errors")
    expect_identical(!is.na(errors), failing)
    for (i in which(failing)) {
      expect_identical(errors[[i]], conditionMessage(expected[[i]]), info = i)
      # A single evaluation gives -Inf with a warning in the words of the
      # run series by series where the solver failed, and raises its error
      # where a value was refused.
      if (numerical[i]) {
        expect_warning(value <- evaluate_likelihood(problem, thetas[i, ]),
                       conditionMessage(expected[[i]]), fixed = TRUE,
                       class = "tovi_warning_evaluation")
        expect_identical(value, -Inf)
      } else {
        raised <- tryCatch(evaluate_likelihood(problem, thetas[i, ]), error = identity)
        expect_identical(conditionMessage(raised), conditionMessage(expected[[i]]), info = i)
        expect_identical(class(raised), class(expected[[i]]), info = i)
      }
    }
  }
  expect_match(errors[[2]], "^the integration from t = 0 stopped")
  expect_s3_class(expected[[2]], "tovi_solver_error")
  expect_match(errors[[4]], "'initial' must give finite counts of at least 0")
  expect_identical(errors[[5]], errors[[4]])
  expect_match(errors[[6]], "'parameters' has an infinite value at position 3")
})

test_that("a series that makes the sum -Inf ends it before a later series' failure", {
  # The first series starts where no prey could be: its first row
  # contradicts a noise-free observation of a fixed start.
  counts <- lv_counts()
  data <- rbind(cbind(counts[1:30, ], series = "a"), cbind(counts[31:61, ], series = "b"))
  problem <- prepare(lv_model(), data, "restarting", 200L, noise = c(prey = 0, predator = 2),
                     initial = list(list(mean = c(prey = 1, predator = 160)), NULL))
  # A rate on which the solver gives up in the second series.
  thetas <- rbind(lv_rates, replace(lv_rates, "birth", 1e300))
  expect_identical(vapply(1:2, function(i) series_by_series(problem, thetas[i, ]), 0),
                   c(-Inf, -Inf))
  # The start is R's, and so is the warning that says why it is -Inf.
  contradicted <- paste("the log-likelihood is -Inf: the first row of series 1 (t = 0)",
                        "contradicts the state that 'initial' gives at that time")
  values <- expect_silent(evaluate_points(problem, thetas))
  expect_identical(as.vector(values), c(-Inf, -Inf))
  expect_identical(attr(values, "errors"), rep(contradicted, 2))
  expect_warning(value <- evaluate_likelihood(problem, thetas[2, ]), contradicted, fixed = TRUE,
                 class = "tovi_warning_evaluation")
  expect_identical(value, -Inf)
  # In the other order the failure comes first.
  problem$series <- rev(problem$series)
  problem$native <- new.env(parent = emptyenv())
  failure <- tryCatch(series_by_series(problem, thetas[2, ]), error = identity)
  expect_s3_class(failure, "tovi_solver_error")
  values <- evaluate_points(problem, thetas)
  expect_identical(as.vector(values), c(-Inf, -Inf))
  expect_identical(attr(values, "errors"),
                   c(sub("series 1", "series 2", contradicted), conditionMessage(failure)))
  expect_warning(evaluate_likelihood(problem, thetas[2, ]), conditionMessage(failure),
                 fixed = TRUE, class = "tovi_warning_evaluation")
})

test_that("the solver's messages of the points that have values make one warning", {
  model <- reactions(grow = "0 -> A", decay = "A -> 0")
  # So far from time 0 that the solver's first steps are below the spacing
  # of the times: it says so, and goes on.
  data <- data.frame(time = 1e15 + c(0, 100, 200), A = c(10, 12, 11))
  expect_warning(problem <- prepare(model, data, "restarting", 1L, noise = 1),
                 "significant digits", class = "tovi_warning_solver")
  problem$structured <- FALSE
  rates <- c(grow = 0.1, decay = 0.01)
  reference <- expect_warning(reference_value <- series_by_series(problem, rates),
                              class = "tovi_solver_warning")
  warned <- expect_warning(single <- evaluate_likelihood(problem, rates),
                           "step size underflowed at t = 1e\\+15 \\(h = 0.01111111\\) \\(4 times\\)",
                           class = "tovi_solver_warning")
  expect_identical(conditionMessage(warned), conditionMessage(reference))
  expect_identical(single, reference_value)
  withr::local_options(tovi.threads = 2L)
  expect_warning(values <- evaluate_points(problem, rbind(rates, rates)),
                 "step size underflowed at t = 1e\\+15 \\(h = 0.01111111\\) \\(8 times\\)",
                 class = "tovi_solver_warning")
  expect_identical(as.vector(values), c(single, single))
})

test_that("the filter problem's entry points name the argument they refuse", {
  model <- lv_model()
  problem <- prepare(model, lv_counts(), "restarting", 200L, noise = 2)
  deriv <- tovi:::model_symbols(model)$lna$address
  one <- problem$series[[1]]
  good <- list(model = deriv, jacobian = NULL, npar = 3L, n = 2L, system_size = 200L,
               rtol = 1e-6, atol = 1e-6 / 200, variant = 1L, P = unname(problem$P),
               times = list(one$times), observations = list(one$counts), nconstant = 0L,
               inputs = NULL)
  build <- function(...) call_changed(tovi:::C_tovi_filter_problem_new, good, list(...))
  expect_true(.Call(tovi:::C_tovi_filter_problem_ready, build()))
  refused <- list(
    list(list(model = 1), "'model' must be an external pointer"),
    list(list(jacobian = "f"), "'jacobian' must be an external pointer"),
    list(list(npar = -1L), "'npar' must be at least 0"),
    list(list(nconstant = -1L), "'nconstant' must be at least 0"),
    list(list(n = 0L), "'n' must be from 1 to 1000 species"),
    list(list(system_size = 0L), "'system_size' must be at least 1"),
    list(list(rtol = 0), "'rtol' must be a finite number above 0"),
    list(list(variant = 3L), "'variant' must be 1 (restarting) or 4 (non-restarting)"),
    list(list(P = diag(3)), "'P' must be a double matrix with one column per species (2)"),
    list(list(P = c(1, 0, 0, 1)), "'P' must be a double matrix"),
    list(list(P = diag(c(1, Inf))), "'P' has an infinite value at position 4"),
    list(list(times = one$times), "'times' must be a list"),
    list(list(times = list()), "'times' must be a list of at least one"),
    list(list(observations = list()), "'observations' must be a list of one matrix per series"),
    list(list(inputs = list()), "'inputs' must be NULL or a list of 1 pieces"),
    list(list(times = list(rev(one$times))), "'times[[1]]' must increase"),
    list(list(times = list(one$times[-1])), "'observations[[1]]' has 122 values but T x q"),
    list(list(observations = list(t(one$counts))), "'observations[[1]]' must be a 61 x 2 matrix"),
    list(list(observations = list(replace(one$counts, 3, Inf))),
         "'observations[[1]]' has an infinite value at position 3")
  )
  expect_refusals(build, refused)

  pointer <- build()
  points <- tovi:::filter_points(problem, rbind(lv_rates))
  good_call <- list(problem = pointer, rates = points$rates, sigma = points$sigma,
                    start_loglik = points$start_loglik, start_mean = points$start_mean,
                    start_cov = points$start_cov, counted = points$counted, threads = 1L,
                    strict = TRUE, constants = NULL, offsets = NULL, max_steps = NULL,
                    law = NULL)
  loglik <- function(...) call_changed(tovi:::C_tovi_filter_problem_loglik, good_call, list(...))
  expect_identical(loglik(), series_by_series(problem, lv_rates))
  calls <- list(
    list(list(problem = deriv), "'problem' must be a filter problem"),
    list(list(problem = tovi:::native_problem(prepare(model, lv_counts(), "restarting", 200L))),
         "'problem' must be a filter problem"),
    list(list(problem = unserialize(serialize(pointer, NULL))), "'problem' is a null pointer"),
    list(list(rates = 1:3), "'points' must be a double matrix"),
    list(list(rates = c(0.5, 0.5)), "'points' must hold the 3 parameters of one point"),
    list(list(sigma = 2), "'sigma' has 1 values but q x count needs 2"),
    list(list(start_loglik = 1:1), "'start_loglik' must be a double vector"),
    list(list(start_mean = 0), "'start_mean' has 1 values but n x S x count needs 2"),
    list(list(start_cov = numeric(3)), "'start_cov' has 3 values but n x n x S x count needs 4"),
    list(list(constants = 1), "'constants' must be NULL for a problem without constants"),
    list(list(offsets = 1), "'offsets' has 1 values but q x S x count needs 2"),
    list(list(counted = 1), "'counted' must be an integer vector of one value per point (1)"),
    list(list(counted = 2L), "'counted' must be from 0 to the number of series (1)"),
    list(list(threads = 0L), "'threads' must be at least 1"),
    list(list(strict = "yes"), "'strict' must be TRUE, FALSE or NA")
  )
  expect_refusals(loglik, calls)
  # Values of a point the filter refuses fail that point only, with its words.
  nan_sigma <- loglik(sigma = c(2, NaN), strict = FALSE)
  expect_identical(attr(nan_sigma, "errors"), "tovi_filter: 'sigma' has a missing value at position 2")
  asymmetric <- points$start_cov
  asymmetric[2] <- 1
  expect_match(attr(loglik(start_cov = asymmetric, strict = FALSE), "errors"),
               "'initial_cov' is not symmetric")
  expect_identical(loglik(rates = matrix(0.5, 3, 0), sigma = double(0), start_loglik = double(0),
                          start_mean = double(0), start_cov = double(0), counted = integer(0)),
                   double(0))
})

test_that("a filter problem restored by readRDS() makes its native part again", {
  problem <- partial_problem()
  value <- evaluate_likelihood(problem, partial_theta)
  restored <- unserialize(serialize(problem, NULL))
  expect_false(.Call(tovi:::C_tovi_filter_problem_ready, restored$native$pointer))
  expect_identical(evaluate_likelihood(restored, partial_theta), value)
  expect_true(.Call(tovi:::C_tovi_filter_problem_ready, restored$native$pointer))
})

test_that("a fit with measurement noise gives the same estimates on 1 and 2 threads", {
  counts <- lv_counts()
  fits <- lapply(c(1L, 2L), function(threads) {
    withr::local_options(tovi.threads = threads)
    set.seed(1)
    lna_fit(lv_model(), counts, start = c(birth = 0.4, predation = 0.4, death = 0.4, sd = 3),
            system_size = 200, noise = "sd")
  })
  expect_identical(coef(fits[[2]]), coef(fits[[1]]))
  expect_identical(fits[[2]]$loglik, fits[[1]]$loglik)
  expect_true(is.finite(fits[[1]]$loglik))
  expect_equal(unname(coef(fits[[1]])[names(lv_rates)]), unname(lv_rates), tolerance = 0.2)
})

test_that("an interrupt stops the filter's worker threads and the session goes on", {
  lines <- interrupted_lv_evaluation(
    "problem <- tovi:::prepare_likelihood(lv, counts, 'restarting', 200L, noise = 2)",
    # R's part first, so that the interrupt finds the workers running.
    prepare = "points <- tovi:::filter_points(problem, many)",
    run = "tovi:::filter_problem_loglik(problem, points, 2L)")
  expect_identical(trimws(lines[3]), "interrupted")
  problem <- prepare(lv_model(), lv_counts(), "restarting", 200L, noise = 2)
  expect_identical(as.numeric(strsplit(trimws(lines[4]), " +")[[1]]),
                   rep(evaluate_likelihood(problem, lv_rates), 4))
})
