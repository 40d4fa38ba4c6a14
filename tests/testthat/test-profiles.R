# proflik and proflik2 through a native caller that builds the record
# itself: where the free parameters start, the minimum they reach against an
# independent minimiser, the write-back rules, a profile over a grid, the
# progress lines and the non-convergence warning.

lv_omega <- 200L
lv_data <- local({
  made <- NULL
  function() {
    if (is.null(made))
      made <<- simulate_lotka_volterra(c(0.5, 0.5, 0.3), lv_omega, c(120, 200),
                                       seq(0, 19.5, by = 0.5), seed = 7)
    made
  }
})
lv_start <- log(c(0.45, 0.55, 0.35))

lv_setup <- function(...) {
  caller_setup("lotka_volterra", lv_data(), lv_start, system_size = lv_omega,
               orders = c(1L, 2L, 1L), ...)
}

lv_minus_loglik <- function(rates) {
  minus_loglik("lotka_volterra", lv_data(), rates, system_size = lv_omega)
}

# The natural-scale parameters of the first likelihood evaluation, read from
# llik's NaN report: the last count is NaN, so that evaluation fails.
first_evaluation <- function(routine, logpar, pindex, pindex2 = 1L) {
  observations <- cbind(time = 0:2, a = c(10, 12, 11), b = c(5, 4, 6), c = c(3, 3, NaN))
  setup <- caller_setup("feedback_chain", observations, logpar, pindex = pindex,
                        pindex2 = pindex2, pvalue = 0.125, pvalue2 = 0.25)
  output <- capture.output(
    expect_error(caller_run(routine, setup), "^Log-likelihood evaluation error")
  )
  expect_identical(output[1], "Thetas:")
  as.numeric(output[-1])
}

test_that("the free parameters start from their own entries of logpar", {
  logpar <- log(c(1, 2, 4, 8, 16))
  cases <- list(
    # routine, pindex, pindex2, the parameters of the first evaluation
    list("proflik", 0L, 1L, c(0.125, 2, 4, 8, 16)),
    list("proflik", 4L, 1L, c(1, 2, 4, 8, 0.125)),
    list("proflik", 2L, 1L, c(1, 2, 0.125, 8, 16)),
    list("proflik2", 1L, 2L, c(1, 0.125, 0.25, 8, 16)),
    list("proflik2", 0L, 4L, c(0.125, 2, 4, 8, 0.25)),
    list("proflik2", 4L, 3L, c(1, 2, 4, 0.25, 0.125)),
    list("proflik2", 3L, 0L, c(0.25, 2, 4, 0.125, 16))
  )
  for (case in cases) {
    expect_identical(first_evaluation(case[[1]], logpar, case[[2]], case[[3]]),
                     as.numeric(sprintf("%f", case[[4]])),
                     info = paste(case[[1]], case[[2]], case[[3]]))
  }
})

test_that("proflik reaches the profile minimum and writes the free parameters back", {
  for (pindex in c(0L, 2L)) {
    fixed <- 0.5
    logpar <- lv_start
    logpar[pindex + 1] <- 99  # must survive untouched
    setup <- lv_setup(pindex = pindex, pvalue = fixed, tol = 1e-9)
    setup$logpar <- logpar
    run <- caller_run("proflik", setup)
    free <- setdiff(1:3, pindex + 1)
    reference <- optim(lv_start[free], function(x) {
      rates <- numeric(3)
      rates[free] <- exp(x)
      rates[pindex + 1] <- fixed
      lv_minus_loglik(rates)
    }, control = list(reltol = 1e-12, maxit = 2000))
    info <- paste("pindex", pindex)
    expect_equal(run$value, reference$value, tolerance = 1e-8, info = info)
    expect_equal(run$logpar[free], reference$par, tolerance = 1e-3, info = info)
    expect_identical(run$logpar[pindex + 1], 99, info = info)
  }
})

test_that("proflik2 reaches the profile minimum and leaves logpar as it was", {
  pairs <- list(c(0L, 1L), c(1L, 2L), c(0L, 2L), c(2L, 0L))
  for (pair in pairs) {
    values <- c(0.55, 0.45)
    run <- caller_run("proflik2", lv_setup(pindex = pair[1], pindex2 = pair[2],
                                           pvalue = values[1], pvalue2 = values[2],
                                           tol = 1e-9))
    free <- setdiff(1:3, pair + 1)
    reference <- optimize(function(x) {
      rates <- numeric(3)
      rates[free] <- exp(x)
      rates[pair + 1] <- values
      lv_minus_loglik(rates)
    }, lv_start[free] + c(-2, 2), tol = 1e-10)
    info <- paste("pindex", pair[1], "pindex2", pair[2])
    expect_equal(run$value, reference$objective, tolerance = 1e-8, info = info)
    expect_identical(run$logpar, lv_start, info = info)
  }
})

test_that("a profile over a grid is highest at the full fit's estimate", {
  observations <- immigration_death_data()
  estimate <- fit_quietly(runmodel_args("immigration_death", observations, c(5, 1),
                                        tol = 1e-9, report = 0L))$result$ES
  grid <- estimate[1] * exp(seq(-0.2, 0.2, by = 0.05))
  # Each point starts from the optimum of the one before, as proflik leaves it.
  logpar <- log(c(5, 1))
  values <- numeric(length(grid))
  others <- numeric(length(grid))
  for (k in seq_along(grid)) {
    run <- caller_run("proflik", caller_setup("immigration_death", observations, logpar,
                                              pindex = 0L, pvalue = grid[k], tol = 1e-9))
    values[k] <- run$value
    logpar <- run$logpar
    others[k] <- exp(logpar[2])
  }
  centre <- which.min(abs(grid - estimate[1]))
  expect_identical(which.min(values), centre)
  expect_true(all(diff(values[1:centre]) < 0) && all(diff(values[centre:length(grid)]) > 0))
  expect_equal(values[centre], minus_loglik("immigration_death", observations, estimate),
               tolerance = 1e-10)
  expect_equal(others[centre], estimate[2], tolerance = 1e-4)
})

test_that("a profile that does not converge warns once, naming the fixed parameter", {
  for (routine in c("proflik", "proflik2")) {
    setup <- lv_setup(pindex = 2L, pindex2 = 0L, pvalue = 0.3, pvalue2 = 0.5)
    converged <- caller_run(routine, setup)
    setup$maxiter <- 3L
    # R's warning drops the trailing newline of the text.
    expect_warning(capped <- caller_run(routine, setup),
                   "^for theta\\[2\\] the proflik did not converge$")
    # The best value of three iterations, short of the minimum.
    expect_true(is.finite(capped$value), info = routine)
    expect_gt(capped$value, converged$value)
  }
  warnings <- character(0)
  withCallingHandlers(
    caller_run("proflik", lv_setup(pindex = 1L, pvalue = 0.5, maxiter = 3L)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(warnings, "for theta[1] the proflik did not converge")
})

test_that("verbose 1 shows progress every 50 iterations, verbose 0 nothing", {
  # Tolerance 0 is never met: the cap of 120 ends the profile.
  setup <- lv_setup(pindex = 0L, pvalue = 0.5, tol = 0, maxiter = 120L, verbose = 1L)
  expect_warning(output <- capture.output(run <- caller_run("proflik", setup)),
                 "did not converge")
  expect_length(output, 2)
  pattern <- "^ +(50|100): [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} f\\(\\) = [0-9]+\\.[0-9]{3} log-size = [0-9]+\\.[0-9]{3}$"
  expect_match(output, pattern)
  expect_identical(sub(":.*", "", output), c("   50", "  100"))
  # The last line shows the value the profile returns, to three decimals.
  expect_identical(sub(".*f\\(\\) = ([0-9.]+) .*", "\\1", output[2]),
                   sprintf("%.3f", run$value))

  setup$verbose <- 0L
  expect_warning(output <- capture.output(run <- caller_run("proflik", setup)),
                 "did not converge")
  expect_identical(output, character(0))
})

test_that("profiles refuse records they cannot work on", {
  one <- caller_setup("immigration_death", immigration_death_data()[1:3, ], log(5))
  cases <- list(
    list("proflik", one, "^proflik: npar is 1 but must be at least 2$"),
    list("proflik", lv_setup(pindex = 3L),
         "^proflik: pindex is 3 but must lie between 0 and npar - 1 = 2$"),
    list("proflik", lv_setup(pindex = -1L), "^proflik: pindex is -1"),
    list("proflik2", lv_setup(pindex = 1L, pindex2 = 1L),
         "^proflik2: pindex and pindex2 must be different parameters$"),
    list("proflik2", lv_setup(pindex = 0L, pindex2 = 5L), "^proflik2: pindex2 is 5"),
    list("proflik2", caller_setup("immigration_death", immigration_death_data()[1:3, ],
                                  log(c(5, 1))),
         "^proflik2: npar is 2 but must be at least 3$"),
    list("proflik", lv_setup(tol = -1),
         "^proflik: the simplex size tolerance is -1; it must be at least 0$")
  )
  for (case in cases)
    expect_error(caller_run(case[[1]], case[[2]]), case[[3]], info = case[[3]])
})
