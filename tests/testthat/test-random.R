# The random stream and the LNA path sampler as a native caller uses them.
# native/random_caller.c is compiled here; its .Call functions receive the
# addresses of tovi's routines and call them with GSL-form models of their
# own (immigration-death, and the two-species chain 0 -> A -> B -> 0).

random_caller <- function() {
  dll <- build_native("native", "random_caller.c", headers = "model_context.h", gsl = TRUE)
  symbols <- c("caller_rand_init", "caller_rand_end", "caller_sample", "caller_normals",
               "chain_deriv")
  lapply(setNames(symbols, symbols), function(name) getNativeSymbolInfo(name, PACKAGE = dll))
}

rand_init <- function(seed = NULL) {
  invisible(.Call(random_caller()$caller_rand_init, tovi_routine("rand_init"),
                  if (is.null(seed)) NULL else as.double(seed)))
}

rand_end <- function() {
  invisible(.Call(random_caller()$caller_rand_end, tovi_routine("rand_end")))
}

# An m x draws matrix: draws calls of sample_points, all from y0 at t0 to t1.
# rtol and atol go to the record (GSL's absolute and relative bound).
sample_points <- function(model, y0, t0, t1, params, system_size, draws = 1L,
                          rtol = 1e-9, atol = 1e-9) {
  .Call(random_caller()$caller_sample, tovi_routine("sample_points"), model,
        as.double(y0), as.double(t0), as.double(t1), as.double(params),
        as.integer(system_size), as.double(rtol), as.double(atol),
        as.integer(draws))
}

normals <- function(seed, n) {
  .Call(random_caller()$caller_normals, as.double(seed), as.integer(n))
}

# The two models of the caller, with the deriv_fn-contract twin that calcdens
# integrates and a case each: start counts, interval, system size.
sampler_models <- function() {
  list(
    immigration_death = list(
      deriv = test_model("immigration_death"), params = c(2, 0.8),
      y0 = 30, t0 = 0.5, t1 = 1.3, system_size = 100L
    ),
    chain = list(
      deriv = random_caller()$chain_deriv$address, params = c(1, 1.5, 0.1),
      y0 = c(60, 20), t0 = 0, t1 = 0.5, system_size = 50L
    )
  )
}

# Mean and covariance of the counts at t1 under the LNA, from calcdens started
# at the concentrations y0 / N with zero covariance and fluctuation means:
# N phi and N V.
lna_count_moments <- function(case) {
  n <- length(case$y0)
  N <- case$system_size
  res <- .Call("calcdens", case$y0 / N, case$t0, case$t1, rep(0, n),
               rep(0, n * (n + 1) / 2), case$params, lna_neq(n), 1e-10, 1e-12,
               case$deriv, PACKAGE = "tovi")
  list(mean = N * res[[1]]$ODE, covariance = N * res[[1]]$VAR)
}

test_that("a draw is the LNA mean plus the Cholesky factor times the stream's normals", {
  seed <- 20240601
  for (name in names(sampler_models())) {
    case <- sampler_models()[[name]]
    moments <- lna_count_moments(case)
    # R's chol() gives the upper factor R with R'R = covariance.
    expected <- moments$mean +
      drop(t(chol(moments$covariance)) %*% normals(seed, length(case$y0)))

    rand_init(seed)
    draw <- sample_points(name, case$y0, case$t0, case$t1, case$params,
                          case$system_size)
    expect_equal(drop(draw), expected, tolerance = 1e-6, info = name)

    # The same seed again (without rand_end in between) repeats the draw
    # exactly; another seed does not.
    rand_init(seed)
    expect_identical(sample_points(name, case$y0, case$t0, case$t1, case$params,
                                   case$system_size), draw, info = name)
    rand_init(seed + 1)
    expect_false(isTRUE(all.equal(
      sample_points(name, case$y0, case$t0, case$t1, case$params, case$system_size),
      draw)), info = name)
  }
  rand_end()
})

test_that("over many draws the sample moments match calcdens scaled by the system size", {
  draws <- 8000L
  rand_init(97531)
  for (name in names(sampler_models())) {
    case <- sampler_models()[[name]]
    moments <- lna_count_moments(case)
    sigma <- moments$covariance
    x <- sample_points(name, case$y0, case$t0, case$t1, case$params,
                       case$system_size, draws = draws)

    # Five standard errors: sqrt(S_ii / n) for a mean, and for a covariance
    # estimate under normality sqrt((S_ii S_jj + S_ij^2) / n).
    mean_bound <- 5 * sqrt(diag(sigma) / draws)
    cov_bound <- 5 * sqrt((outer(diag(sigma), diag(sigma)) + sigma^2) / draws)
    expect_true(all(abs(rowMeans(x) - moments$mean) < mean_bound), info = name)
    expect_true(all(abs(cov(t(x)) - sigma) < cov_bound), info = name)

    if (name == "chain") {
      # The case must be able to show a misread triangle: a lost
      # off-diagonal or swapped variances would move an entry by more than
      # twice its bound, out of reach of any sample that passes.
      expect_gt(abs(sigma[1, 2]), 2 * cov_bound[1, 2])
      expect_gt(abs(sigma[1, 1] - sigma[2, 2]), 2 * max(cov_bound[1, 1], cov_bound[2, 2]))
    }
  }
  rand_end()
})

test_that("a covariance the Cholesky factorisation refuses is an R error and the session goes on", {
  case <- sampler_models()$immigration_death
  rand_init(5)
  # t1 = t0: no integration, so the covariance of the counts is zero.
  expect_error(
    sample_points("immigration_death", case$y0, 2, 2, case$params, case$system_size),
    paste("sample_points: the covariance of the counts at t1 is not positive",
          "definite (Cholesky factorisation failed)"),
    fixed = TRUE
  )
  draw <- sample_points("immigration_death", case$y0, 2, 3, case$params,
                        case$system_size)
  expect_true(is.finite(draw))
  rand_end()
})

test_that("sampling after rand_end is an R error until rand_init runs again", {
  case <- sampler_models()$immigration_death
  rand_init(11)
  rand_end()
  rand_end()  # a second release is harmless
  expect_error(
    sample_points("immigration_death", case$y0, case$t0, case$t1, case$params,
                  case$system_size),
    "sample_points: the random stream is not initialised; call rand_init first",
    fixed = TRUE
  )
  rand_init()  # seeded from the system
  expect_true(is.finite(sample_points("immigration_death", case$y0, case$t0, case$t1,
                                      case$params, case$system_size)))
  rand_end()
})
