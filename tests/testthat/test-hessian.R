# The numerical Hessian through a native caller with an objective of its own,
# and the confidence limits of varcov against an independent Hessian.

call_hessian <- function(point, h = 0.1, a = diag(length(point)), b = seq_along(point),
                         rows = length(point), cols = rows, fill = 7.5, missing = "none") {
  .Call(caller_routine("caller_hessian"), tovi_routine("hessian"), as.double(point),
        as.double(h), as.double(a), as.double(b), as.integer(rows), as.integer(cols),
        as.double(fill), missing)
}

test_that("hessian gives the exact second derivatives of a quadratic", {
  set.seed(3)
  for (n in 1:4) {
    root <- matrix(rnorm(n * n), n)
    a <- crossprod(root) + diag(n) - 0.5
    point <- rnorm(n)
    res <- call_hessian(point, h = 0.1, a = a, b = rnorm(n))
    info <- paste("n =", n)
    expect_identical(res$status, 0L, info = info)
    # Both difference formulas are exact on a quadratic; only rounding is left.
    expect_equal(res$H, a, tolerance = 1e-10, info = info)
    expect_identical(res$H, t(res$H), info = info)
    expect_identical(res$calls, as.integer(1 + 4 * n + 2 * n * (n - 1)), info = info)
  }
})

test_that("hessian refuses bad arguments with a status and leaves H untouched", {
  cases <- list(
    # changes to call_hessian's arguments, status; checked in this order:
    # f or H missing, x missing, H's rows against x, H square, the step
    list(list(missing = "f"), 4L),
    list(list(missing = "H"), 4L),
    list(list(missing = "x"), 4L),
    list(list(rows = 3L, cols = 3L), 4L),
    list(list(rows = 2L, cols = 3L), 4L),
    list(list(h = 0), 1L),
    list(list(h = -0.1), 1L),
    list(list(h = NaN), 1L),
    list(list(missing = "f", h = 0), 4L),
    list(list(rows = 2L, cols = 3L, h = -1), 4L)
  )
  for (case in cases) {
    res <- do.call(call_hessian, c(list(point = c(0.5, -1)), case[[1]]))
    info <- paste(names(case[[1]]), case[[1]], collapse = ", ")
    expect_identical(res$status, case[[2]], info = info)
    expect_true(all(res$H == 7.5), info = info)
    expect_identical(res$calls, 0L, info = info)
  }
})

# The Hessian of f at x by numDeriv's Richardson extrapolation, or by plain
# central differences where numDeriv is not installed.
independent_hessian <- function(f, x) {
  if (requireNamespace("numDeriv", quietly = TRUE))
    return(numDeriv::hessian(f, x))
  h <- 1e-3
  n <- length(x)
  H <- matrix(0, n, n)
  for (i in seq_len(n)) for (j in seq_len(n)) {
    shift <- function(di, dj) {
      y <- x
      y[i] <- y[i] + di * h
      y[j] <- y[j] + dj * h
      f(y)
    }
    H[i, j] <- (shift(1, 1) - shift(1, -1) - shift(-1, 1) + shift(-1, -1)) / (4 * h * h)
  }
  H
}

test_that("varcov's limits agree with those of an independent Hessian", {
  observations <- immigration_death_data()
  fit <- fit_quietly(runmodel_args("immigration_death", observations, c(5, 1),
                                   hess_step = 0.01))$result
  x <- log(fit$ES)
  H <- independent_hessian(function(x) minus_loglik("immigration_death", observations,
                                                    exp(x)), x)
  half_width <- qnorm(0.975) * sqrt(diag(solve(H)))
  expect_equal(fit$UC, exp(x + half_width), tolerance = 1e-4)
  expect_equal(fit$LC, exp(x - half_width), tolerance = 1e-4)
})

test_that("a Hessian that is not positive definite gives NaN limits", {
  # The barrier of a penalised objective is concave in the log-rates; with a
  # large negative weight it makes the whole objective concave.
  observations <- immigration_death_data()
  setup <- caller_setup("immigration_death", observations, log(c(2, 0.5)), penalise = 1L,
                        penalty_weight = -1e5)
  report <- .Call(caller_routine("caller_report"), tovi_routine("varcov"), setup)
  expect_named(report, c("UC", "ES", "LC"))
  expect_equal(report$ES, c(2, 0.5), tolerance = 1e-15)
  expect_true(all(is.nan(report$UC)))
  expect_true(all(is.nan(report$LC)))
})

test_that("varcov ends the call with an error where the limits cannot exist", {
  # Method 2 evaluates nothing: the likelihood is flat and its Hessian zero.
  args <- runmodel_args("immigration_death", immigration_death_data(), c(5, 1),
                        optimiser = 1L, method = 2L)
  expect_error(fit_quietly(args),
               "^varcov: the Hessian of minus the log-likelihood is singular at the estimates")

  setup <- caller_setup("immigration_death", immigration_death_data(), log(c(10, 0.5)),
                        hess_step = 0)
  expect_error(.Call(caller_routine("caller_report"), tovi_routine("varcov"), setup),
               "^varcov: the Hessian step hess_step is 0; it must be positive$")
  # The session goes on.
  args$method <- 1L
  expect_named(fit_quietly(args)$result, c("UC", "ES", "LC"))
})
