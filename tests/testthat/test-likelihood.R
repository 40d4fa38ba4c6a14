# The LNA log-likelihood through calclik, against references computed here:
# the closed-form moments of the immigration-death LNA, and for the two- and
# three-species models an RK4 integration of the LNA equations written in
# matrix form (numerical Jacobian, diffusion S diag(a) S^T), scored with a
# Cholesky-based normal density. Neither shares code with the library.

quietly <- function(expr) {
  capture.output(value <- expr)
  value
}

# Console lines and the condition (or value) of one calclik call.
run_calclik <- function(...) {
  output <- capture.output(
    result <- tryCatch(calclik(...), error = function(e) e)
  )
  list(output = output, result = result)
}

announcement <- c(
  "0" = "Restarting Method - Molecules",
  "1" = "Restarting Method - Concentrations",
  "3" = "Please specify a valid method",
  "4" = "Non-Restarting Method"
)

nan_error <- "Log-likelihood evaluation error - try a different initial value\n"

# Immigration-death (0 -> X at k1, X -> 0 at k2 X) from phi0 over dt: the
# moment equations are linear and solve exactly.
id_moments <- function(phi0, dt, k1, k2) {
  a <- k1 / k2
  p <- exp(-k2 * dt)
  list(phi = a + (phi0 - a) * p,
       var = a * (1 - p^2) + (phi0 - a) * (p - p^2),
       decay = p)
}

id_loglik <- function(method, times, counts, k1, k2, omega) {
  s <- sqrt(omega)
  total <- 0
  for (k in seq_len(length(times) - 1)) {
    dt <- times[k + 1] - times[k]
    if (method == 0) {
      moments <- id_moments(counts[k], dt, k1, k2)
      mean <- moments$phi
      variance <- moments$var
    } else if (method == 1) {
      moments <- id_moments(counts[k] / omega, dt, k1, k2)
      mean <- omega * moments$phi
      variance <- omega * moments$var
    } else {
      # phi runs on from the first row; the fluctuation mean is reset to the
      # observed deviation, except where the interval counts as the first.
      since_first <- times[k] - times[1]
      reset <- if (method == 3) since_first > 1e-5 else k > 1
      if (reset) {
        phi <- id_moments(counts[1] / omega, since_first, k1, k2)$phi
        m <- counts[k] / s - s * phi
      } else {
        phi <- counts[1] / omega
        m <- 0
      }
      moments <- id_moments(phi, dt, k1, k2)
      mean <- omega * moments$phi + s * m * moments$decay
      variance <- omega * moments$var
    }
    total <- total + dnorm(counts[k + 1], mean, sqrt(variance), log = TRUE)
  }
  total
}

networks <- list(
  lotka_volterra = list(
    stoichiometry = rbind(c(1, -1, 0), c(0, 1, -1)),
    rates = function(x, p) c(p[1] * x[1], p[2] * x[1] * x[2], p[3] * x[2])
  ),
  feedback_chain = list(
    stoichiometry = rbind(c(1, -1, 0, 0, -1), c(0, 1, -1, 0, 0), c(0, 0, 1, -1, 0)),
    rates = function(x, p) c(p[1], p[2] * x[1], p[3] * x[2], p[4] * x[3], p[5] * x[1] * x[3])
  )
)

lna_derivative <- function(network, par) {
  n <- nrow(network$stoichiometry)
  drift <- function(phi) drop(network$stoichiometry %*% network$rates(phi, par))
  function(state) {
    phi <- state$phi
    h <- 1e-4 * pmax(abs(phi), 1)
    jac <- vapply(seq_len(n), function(l) {
      e <- replace(numeric(n), l, h[l])
      (drift(phi + e) - drift(phi - e)) / (2 * h[l])
    }, numeric(n))
    diffusion <- network$stoichiometry %*%
      (network$rates(phi, par) * t(network$stoichiometry))
    list(phi = drift(phi),
         V = jac %*% state$V + state$V %*% t(jac) + diffusion,
         m = drop(jac %*% state$m))
  }
}

lna_propagate <- function(network, par, state, dt, h = 1e-2) {
  f <- lna_derivative(network, par)
  steps <- max(1, ceiling(dt / h))
  h <- dt / steps
  shift <- function(s, d, c) Map(function(a, b) a + c * b, s, d)
  for (i in seq_len(steps)) {
    k1 <- f(state)
    k2 <- f(shift(state, k1, h / 2))
    k3 <- f(shift(state, k2, h / 2))
    k4 <- f(shift(state, k3, h))
    state <- Map(function(s, a, b, c, d) s + h / 6 * (a + 2 * b + 2 * c + d),
                 state, k1, k2, k3, k4)
  }
  state
}

log_normal <- function(x, mean, sigma) {
  r <- chol(sigma)
  z <- backsolve(r, x - mean, transpose = TRUE)
  -0.5 * (length(x) * log(2 * pi) + 2 * sum(log(diag(r))) + sum(z^2))
}

# Method 1 restarts at every row; method 4 carries phi on and resets the
# fluctuation part (method 3 has the same value in exact arithmetic).
lna_reference <- function(model, method, observations, par, omega) {
  network <- networks[[model]]
  n <- ncol(observations) - 1
  s <- sqrt(omega)
  counts <- function(k) observations[k, -1]
  no_fluctuation <- list(V = matrix(0, n, n), m = numeric(n))
  phi <- counts(1) / omega
  total <- 0
  for (k in seq_len(nrow(observations) - 1)) {
    start <- if (method == 1) {
      c(list(phi = counts(k) / omega), no_fluctuation)
    } else if (k == 1) {
      c(list(phi = phi), no_fluctuation)
    } else {
      list(phi = phi, V = no_fluctuation$V, m = counts(k) / s - s * phi)
    }
    end <- lna_propagate(network, par, start, observations[k + 1, 1] - observations[k, 1])
    phi <- end$phi
    mean <- omega * end$phi + if (method == 1) 0 else s * end$m
    total <- total + log_normal(counts(k + 1), mean, omega * end$V)
  }
  total
}

# Immigration-death counts from the exact transition law: survivors are
# binomial, arrivals Poisson.
simulate_immigration_death <- function(times, x0, k1, k2, omega) {
  x <- x0
  for (i in seq_along(times)[-1]) {
    p <- exp(-k2 * (times[i] - times[i - 1]))
    x[i] <- rbinom(1, x[i - 1], p) + rpois(1, omega * k1 / k2 * (1 - p))
  }
  cbind(times, x)
}

lv_params <- c(1, 0.05, 0.8)
lv_data <- cbind(c(0, 0.5, 1.2, 2, 3),
                 c(150, 170, 180, 165, 150),
                 c(210, 195, 190, 205, 215))
three_params <- c(2, 0.5, 0.8, 1, 0.05)
three_data <- cbind(c(0, 0.4, 1, 1.8),
                    c(30, 36, 33, 35),
                    c(18, 22, 25, 21),
                    c(14, 15, 19, 18))

test_that("immigration-death likelihoods match the closed-form LNA moments", {
  set.seed(11)
  k1 <- 2
  k2 <- 0.5
  omega <- 20L
  observations <- simulate_immigration_death(c(0, 0.4, 1.1, 1.5, 2.7, 3.0, 4.2, 5.0),
                                             30, k1, k2, omega)
  for (method in c(0L, 1L, 3L, 4L)) {
    got <- quietly(calclik("immigration_death", observations, c(k1, k2), method,
                           system_size = omega))
    expect_equal(got, id_loglik(method, observations[, 1], observations[, 2], k1, k2,
                                omega),
                 tolerance = 1e-8, label = paste("method", method))
  }
})

test_that("the by-interval method treats rows within 1e-5 of the first as the first interval", {
  k1 <- 2
  k2 <- 0.5
  omega <- 20L
  # Row 1 is 81 counts where 80 are expected: only a reset from it moves the
  # prediction for row 2, which lies well off the mean.
  for (t1 in c(5e-6, 2e-5)) {
    observations <- cbind(c(0, t1, 1), c(80, 81, 100))
    got <- quietly(calclik("immigration_death", observations, c(k1, k2), 3L,
                           system_size = omega))
    expected <- id_loglik(3, observations[, 1], observations[, 2], k1, k2, omega)
    other_rule <- id_loglik(4, observations[, 1], observations[, 2], k1, k2, omega)
    expect_equal(got, expected, tolerance = 1e-8, label = paste("row 1 at", t1))
    if (t1 < 1e-5)
      expect_gt(abs(expected - other_rule), 1e-4 * abs(expected))
  }
})

test_that("two- and three-species likelihoods match an independent LNA integration", {
  cases <- list(
    list(model = "lotka_volterra", data = lv_data, params = lv_params, omega = 10L),
    list(model = "feedback_chain", data = three_data, params = three_params, omega = 10L)
  )
  for (case in cases) {
    restarting <- lna_reference(case$model, 1, case$data, case$params, case$omega)
    carried <- lna_reference(case$model, 4, case$data, case$params, case$omega)
    expected <- c("1" = restarting, "3" = carried, "4" = carried)
    for (method in names(expected)) {
      got <- quietly(calclik(case$model, case$data, case$params, as.integer(method),
                             system_size = case$omega))
      expect_equal(got, expected[[method]], tolerance = 1e-7,
                   label = paste(case$model, "method", method))
    }
  }
})

test_that("with system size 1 the two restarting methods agree on Lotka-Volterra", {
  molecules <- quietly(calclik("lotka_volterra", lv_data, lv_params, 0L, system_size = 1L))
  expect_identical(quietly(calclik("lotka_volterra", lv_data, lv_params, 1L,
                                   system_size = 1L)),
                   molecules)
  # The molecule-count method does not read the system size at all.
  expect_identical(quietly(calclik("lotka_volterra", lv_data, lv_params, 0L,
                                   system_size = 7L)),
                   molecules)
})

test_that("with two rows the concentrations and both non-restarting methods agree", {
  # The fluctuation means start at zero and stay there, so all three score
  # row 1 under the same prediction.
  for (case in list(list("feedback_chain", three_data[1:2, ], three_params),
                    list("lotka_volterra", lv_data[1:2, ], lv_params))) {
    values <- vapply(c(1L, 3L, 4L), function(method) {
      quietly(calclik(case[[1]], case[[2]], case[[3]], method, system_size = 10L))
    }, numeric(1))
    expect_identical(values[2], values[1], label = paste(case[[1]], "method 3"))
    expect_identical(values[3], values[1], label = paste(case[[1]], "method 4"))
  }
})

test_that("the two non-restarting methods agree up to the integration tolerances", {
  # Method 3 integrates phi from the first row in one solver run per
  # interval, method 4 in a chain of runs; only the solver's error differs.
  for (tolerance in c(1e-6, 1e-9)) {
    by_interval <- quietly(calclik("lotka_volterra", lv_data, lv_params, 3L,
                                   system_size = 10L, rtol = tolerance, atol = tolerance))
    carried <- quietly(calclik("lotka_volterra", lv_data, lv_params, 4L,
                               system_size = 10L, rtol = tolerance, atol = tolerance))
    expect_equal(by_interval, carried, tolerance = 100 * tolerance)
  }
})

test_that("each method code prints its announcement and unknown codes give 0", {
  observations <- cbind(c(0, 1, 2), c(10, 12, 9))
  for (code in names(announcement)) {
    run <- run_calclik("immigration_death", observations, c(5, 0.5), as.integer(code))
    expect_identical(run$output, unname(announcement[code]))
    expect_true(is.finite(run$result) && run$result < 0, label = paste("method", code))
  }
  # A zero-length interval makes every evaluation fail, so a 0 shows that
  # nothing was evaluated.
  zero_length <- cbind(c(0, 0), c(10, 12))
  for (code in c(2L, 5L, -1L, 100L)) {
    run <- run_calclik("immigration_death", zero_length, c(5, 0.5), code)
    expect_identical(run$output, "Please specify a valid method")
    expect_identical(run$result, 0, label = paste("method", code))
  }
})

test_that("a NaN log-likelihood prints the parameters, then ends the call with an error", {
  # A negative immigration rate drives the variance below zero; a negative
  # prey birth rate makes the two-species covariance indefinite.
  cases <- list(
    list(model = "immigration_death", data = cbind(c(0, 1, 2), c(10, 9, 8)),
         params = c(-5, 0.1), lines = c("  -5.000000", "  0.100000")),
    list(model = "lotka_volterra", data = cbind(c(0, 0.1), c(50, 45), c(20, 21)),
         params = c(-2, 0.01, 0.5), lines = c("  -2.000000", "  0.010000", "  0.500000"))
  )
  for (case in cases) {
    for (code in names(announcement)) {
      run <- run_calclik(case$model, case$data, case$params, as.integer(code))
      expect_s3_class(run$result, "error")
      expect_identical(conditionMessage(run$result), nan_error)
      expect_identical(run$output, c(unname(announcement[code]), "Thetas:", case$lines))
    }
  }
})

test_that("an infinite log-likelihood is returned without a report", {
  # A count of 1e300 overflows the quadratic form: minus infinity under a
  # proper covariance, plus infinity under the negative definite one that
  # negative Lotka-Volterra rates give.
  cases <- list(
    list(model = "immigration_death", data = cbind(c(0, 1), c(10, 1e300)),
         params = c(2, 0.5), value = -Inf),
    list(model = "lotka_volterra", data = cbind(c(0, 0.1), c(50, 1e300), c(20, 20)),
         params = c(-1, -0.01, -1), value = Inf)
  )
  for (case in cases) {
    for (code in c("1", "4")) {
      run <- run_calclik(case$model, case$data, case$params, as.integer(code))
      expect_identical(run$result, case$value, label = paste(case$model, "method", code))
      expect_identical(run$output, unname(announcement[code]))
    }
  }
})

test_that("a single data row gives 0", {
  for (code in names(announcement)) {
    run <- run_calclik("lotka_volterra", lv_data[1, , drop = FALSE], lv_params,
                       as.integer(code))
    expect_identical(run$result, 0, label = paste("method", code))
    expect_identical(run$output, unname(announcement[code]))
  }
})

test_that("a zero-length interval gives the orderly NaN error and the session goes on", {
  zero_length <- cbind(c(1, 1), c(10, 12))
  good <- cbind(c(0, 1), c(10, 12))
  for (code in names(announcement)) {
    run <- run_calclik("immigration_death", zero_length, c(2, 0.5), as.integer(code))
    expect_s3_class(run$result, "error")
    expect_identical(conditionMessage(run$result), nan_error)
    expect_identical(run$output,
                     c(unname(announcement[code]), "Thetas:", "  2.000000", "  0.500000"))
    # A sound evaluation right after: the library and the solver still work.
    expect_equal(quietly(calclik("immigration_death", good, c(2, 0.5), as.integer(code))),
                 id_loglik(as.integer(code), good[, 1], good[, 2], 2, 0.5, 1),
                 tolerance = 1e-8)
  }
})

test_that("the data and parameter vectors are unchanged by the call", {
  args <- calclik_args("lotka_volterra", lv_data, lv_params, 0L, system_size = 10L)
  data_before <- args$data + 0
  params_before <- args$params + 0
  for (code in c(0L, 1L, 3L, 4L)) {
    args$method <- code
    quietly(call_calclik(args))
    expect_identical(args$data, data_before)
    expect_identical(args$params, params_before)
  }
})

test_that("an exported interval method refuses a state too short for its species", {
  model <- test_model("lotka_volterra")
  logdens <- getNativeSymbolInfo("logdens", PACKAGE = "tovi")$address
  call <- function(neq) {
    .Call(caller_routine("call_logdens"), logdens, model, as.integer(neq),
          c(0.5, 0.05, 0.3))
  }
  expect_error(call(1L), "neq is 1 but the 2 observed species need at least 7")
  # The consistent length gives the same term as calclik on the same two rows.
  capture.output(
    direct <- calclik("lotka_volterra", rbind(c(0, 10, 5), c(1, 12, 6)), c(0.5, 0.05, 0.3),
                      method = 1L, system_size = 10L, rtol = 1e-8, atol = 1e-8))
  expect_equal(call(7L), direct, tolerance = 1e-12)
})

test_that("the exported interval methods add up to calclik's total, bit for bit", {
  # Both reach the same engine; the terms are added in row order, as calclik
  # adds them. logdens3 reads the series' first row from its record, so a
  # later interval shows whether it integrates from there.
  observations <- cbind(time = c(0, 1, 2.5, 3), a = c(10, 12, 11, 13), b = c(5, 4, 6, 7),
                        c = c(3, 3, 5, 4))
  rates <- c(5, 1, 0.8, 0.4, 0.02)
  model <- test_model("feedback_chain")
  for (case in list(list("logdens", 1L), list("logdens2", 0L), list("logdens3", 3L))) {
    address <- getNativeSymbolInfo(case[[1]], PACKAGE = "tovi")$address
    terms <- vapply(seq_len(nrow(observations) - 1), function(k) {
      .Call(caller_routine("call_interval"), address, model, observations[k, ],
            observations[k + 1, ], observations[1, ], 10L, rates)
    }, numeric(1))
    quietly(total <- calclik("feedback_chain", observations, rates, case[[2]],
                             system_size = 10L))
    expect_identical(Reduce(`+`, terms), total, info = case[[1]])
  }
})
