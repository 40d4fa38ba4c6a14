# LNA trajectories from calcdens.

run_calcdens <- function(state, start, times, means, covariance, parameters,
                         neq = (length(state) * (length(state) + 5L)) %/% 2L,
                         rtol = 1e-10, atol = 1e-12, model) {
  .Call("calcdens", state, start, times, means, covariance, parameters,
        as.integer(neq), rtol, atol, model, PACKAGE = "tovi")
}

# Immigration-death, immigration k1 and death k2: the LNA equations are linear,
#   phi' = k1 - k2 phi,  V' = -2 k2 V + k1 + k2 phi,  m' = -k2 m,
# with the closed-form solution below.
immigration_death_exact <- function(t, t0, phi0, v0, m0, k1, k2) {
  s <- t - t0
  phi <- k1 / k2 + (phi0 - k1 / k2) * exp(-k2 * s)
  list(phi = phi,
       var = phi + (v0 - phi0) * exp(-2 * k2 * s),
       mean = m0 * exp(-k2 * s))
}

test_that("calcdens follows the closed-form immigration-death moments", {
  model <- test_model("immigration_death")
  k <- c(4, 0.7)
  times <- seq(0.1, 12, by = 0.1)
  res <- run_calcdens(state = 0.5, start = 0, times = times, means = 0.3,
                      covariance = 0.2, parameters = k, model = model)
  expect_length(res, length(times))
  exact <- immigration_death_exact(times, 0, 0.5, 0.2, 0.3, k[1], k[2])
  got_phi <- vapply(res, function(e) e$ODE, numeric(1))
  got_var <- vapply(res, function(e) e$VAR[1, 1], numeric(1))
  got_mean <- vapply(res, function(e) e$MEAN, numeric(1))
  expect_equal(got_phi, exact$phi, tolerance = 1e-7)
  expect_equal(got_var, exact$var, tolerance = 1e-7)
  expect_equal(got_mean, exact$mean, tolerance = 1e-6)
  expect_identical(vapply(res, function(e) e$Time, numeric(1)), times)
})

test_that("calcdens returns one named list per output time in the documented shape", {
  model <- test_model("immigration_death")
  res <- run_calcdens(state = 1, start = 0, times = c(0.5, 1), means = 0,
                      covariance = 0, parameters = c(1, 1), model = model)
  expect_null(names(res))
  for (element in res) {
    expect_named(element, c("Time", "ODE", "MEAN", "VAR"))
    expect_length(element$ODE, 1)
    expect_length(element$MEAN, 1)
    expect_true(is.matrix(element$VAR))
    expect_identical(dim(element$VAR), c(1L, 1L))
  }

  lv <- test_model("lotka_volterra")
  res <- run_calcdens(state = c(1, 0.5), start = 0, times = c(0.2, 0.4),
                      means = c(0.1, -0.1), covariance = c(0.3, 0.05, 0.2),
                      parameters = c(1, 1, 1), rtol = 1e-8, atol = 1e-10, model = lv)
  for (element in res) {
    expect_named(element, c("Time", "ODE", "MEAN", "VAR"))
    expect_length(element$ODE, 2)
    expect_length(element$MEAN, 2)
    expect_identical(dim(element$VAR), c(2L, 2L))
    expect_identical(element$VAR[1, 2], element$VAR[2, 1])
  }
})

test_that("calcdens places the covariance triangle and the means from the state vector", {
  # Zero-length intervals leave the initial state untouched, so the layout can
  # be read off exactly: V11, V12, V22 from positions 2 to 4, means from 5, 6.
  lv <- test_model("lotka_volterra")
  res <- run_calcdens(state = c(1, 2), start = 3, times = 3,
                      means = c(7, 8), covariance = c(4, 5, 6),
                      parameters = c(1, 1, 1), model = lv)
  expect_identical(res[[1]]$ODE, c(1, 2))
  expect_identical(res[[1]]$MEAN, c(7, 8))
  expect_identical(res[[1]]$VAR, matrix(c(4, 5, 5, 6), 2, 2))
})

test_that("calcdens with no output times integrates nothing", {
  model <- test_model("immigration_death")
  expect_identical(run_calcdens(state = 1, start = 0, times = numeric(0), means = 0,
                                covariance = 0, parameters = c(1, 1), model = model),
                   list())
})

test_that("consecutive intervals continue from the state reached", {
  model <- test_model("immigration_death")
  k <- c(2, 0.5)
  one <- run_calcdens(1, 0, 6, 0, 0, k, model = model)[[1]]
  many <- run_calcdens(1, 0, as.numeric(1:6), 0, 0, k, model = model)[[6]]
  expect_equal(many$ODE, one$ODE, tolerance = 1e-8)
  expect_equal(many$VAR, one$VAR, tolerance = 1e-8)
})

test_that("a solver failure ends the call with the istate error and the session goes on", {
  model <- test_model("immigration_death")
  # Two different times closer than the solver can resolve.
  out <- capture.output(
    err <- tryCatch(run_calcdens(1, 1e6, 1e6 + 1e-10, 0, 0, c(1, 1), model = model),
                    error = function(e) conditionMessage(e)))
  expect_match(err, "error istate = -3")
  expect_true(any(grepl("too close to t", out)))
  res <- run_calcdens(1, 0, 1, 0, 0, c(1, 1), model = model)
  expect_length(res, 1)
})
