# Time and inputs in rate laws. The immigration-death process is linear,
# so its LNA is exact: from X(0) = x0 with a birth rate b(t) and death rate
# d, X(t) is x0 survivors (binomial, p = exp(-d t)) plus an independent
# Poisson count of mean lambda(t) = int_0^t b(s) exp(-d (t - s)) ds.

birth_death <- function()
  reactions(reaction("0 -> A", rate = "k * u"), d = "A -> 0", inputs = "u")

# lambda(t) for a piecewise-constant b = k u, u[i] from breaks[i] on.
poisson_part <- function(t, k, d, breaks, u) {
  ends <- c(breaks[-1], Inf)
  sum(vapply(seq_along(u), function(i) {
    a <- breaks[i]
    b <- min(ends[i], t)
    if (b <= a) return(0)
    k * u[i] / d * (exp(-d * (t - b)) - exp(-d * (t - a)))
  }, 0))
}

closed_form <- function(times, x0, k, d, breaks, u) {
  p <- exp(-d * times)
  lambda <- vapply(times, poisson_part, 0, k = k, d = d, breaks = breaks, u = u)
  list(mean = x0 * p + lambda, var = x0 * p * (1 - p) + lambda)
}

steps <- data.frame(time = c(0, 5, 12), u = c(1, 0.3, 2))
# Output times on the breaks and between them, closer to a jump than a
# solver step that crossed it would resolve.
times <- sort(c(seq(0, 20, by = 0.5), 5 + 1e-3, 12 - 1e-3))
rates <- c(k = 8, d = 0.4)

test_that("LNA moments follow a piecewise-constant input across its jumps", {
  model <- birth_death()
  path <- lna_trajectory(model, initial = c(A = 10), times = times, parameters = rates,
                         inputs = steps, rtol = 1e-10, atol = 1e-10)
  exact <- closed_form(times, 10, 8, 0.4, steps$time, steps$u)
  # rtol 1e-10: a solver that stepped across a jump would be off by the
  # jump times the step (about 1e-2 here), far above 1e-7.
  expect_equal(path$mean[, "A"], exact$mean, tolerance = 1e-7)
  expect_equal(path$covariance["A", "A", ], exact$var, tolerance = 1e-7)
})

test_that("the rate-law check reads the inputs of the piece it is in", {
  # The input turns the birth rate negative from t = 5 on: the check of the
  # rates names the reaction and the break, not a later time.
  negative <- data.frame(time = c(0, 5), u = c(1, -1))
  expect_error(lna_trajectory(birth_death(), initial = c(A = 10), times = 0:10,
                              parameters = rates, inputs = negative),
               "reaction1 is -8 at t = 5", class = "tovi_error_rate_law")
})

test_that("a linear input and the same rate law written with time give one trajectory", {
  linear <- reactions(reaction("0 -> A", rate = "k * u"), d = "A -> 0",
                      inputs = c(u = "linear"))
  timed <- reactions(reaction("0 -> A", rate = "k * (1 + 0.2 * time)"), d = "A -> 0")
  ramp <- data.frame(time = c(0, 10), u = c(1, 3))
  at <- seq(0, 10, by = 1)
  a <- lna_trajectory(linear, initial = c(A = 0), times = at, parameters = rates,
                      inputs = ramp, rtol = 1e-10, atol = 1e-10)
  b <- lna_trajectory(timed, initial = c(A = 0), times = at, parameters = rates,
                      rtol = 1e-10, atol = 1e-10)
  expect_equal(a$mean, b$mean, tolerance = 1e-8)
  # From X(0) = 0 the count is Poisson: mean and variance are lambda(t).
  lambda <- vapply(at, function(t) stats::integrate(function(s)
    8 * (1 + 0.2 * s) * exp(-0.4 * (t - s)), 0, max(t, 1e-12))$value, 0)
  expect_equal(a$mean[, "A"], lambda, tolerance = 1e-7)
  expect_equal(a$covariance["A", "A", ], lambda, tolerance = 1e-7)
  # After its last row an input holds its last value.
  later <- lna_trajectory(linear, initial = c(A = 0), times = c(0, 10, 30), parameters = rates,
                          inputs = ramp, rtol = 1e-10, atol = 1e-10)
  expected <- lambda[11] * exp(-0.4 * 20) + 8 * 3 / 0.4 * (1 - exp(-0.4 * 20))
  expect_equal(unname(later$mean[3, "A"]), expected, tolerance = 1e-7)
})

test_that("exact simulation matches the closed-form moments across the jumps", {
  model <- birth_death()
  nsim <- 4000
  paths <- simulate(model, nsim = nsim, seed = 11, times = times, parameters = rates,
                    initial = c(A = 10), inputs = steps)
  exact <- closed_form(times, 10, 8, 0.4, steps$time, steps$u)
  later <- times > 0
  mean_z <- (tapply(paths$A, paths$time, mean) - exact$mean) / sqrt(exact$var / nsim)
  # Each z is standard normal under a correct simulator (43 times, many of
  # them correlated); 4.5 is passed by chance with odds below 1e-4, while
  # ignoring a jump (u held at 1 after t = 5) moves the means by tens of
  # standard errors.
  expect_lt(max(abs(mean_z[later])), 4.5)
  # The sample variance has sd about var sqrt(2 / nsim) (Poisson-like counts).
  var_z <- (tapply(paths$A, paths$time, stats::var) - exact$var) /
    (exact$var * sqrt(2 / nsim))
  expect_lt(max(abs(var_z[later])), 4.5)
})

test_that("inputs may differ by series in exact simulation", {
  model <- birth_death()
  by_series <- data.frame(series = c(1, 1, 2), time = c(0, 3, 0), u = c(1, 0, 0))
  paths <- simulate(model, nsim = 2, seed = 3, times = 0:10, parameters = rates,
                    initial = c(A = 0), inputs = by_series)
  # Series 2 has no births at all; series 1 none after t = 3, so it only
  # falls from there.
  expect_true(all(paths$A[paths$series == 2] == 0))
  one <- paths$A[paths$series == 1]
  expect_gt(one[4], 0)
  expect_true(all(diff(one[4:11]) <= 0))
  expect_length(attr(paths, "events"), 2L)
})

test_that("inputs and time are neither species nor parameters of the generated code", {
  model <- birth_death()
  expect_identical(model$parameters, c("k", "d"))
  # The input reads its three numbers after the two parameters.
  expect_match(model$source, "const double u_u = par[2] + par[3] * (t - par[4]);", fixed = TRUE)
  timed <- reactions(reaction("0 -> A", rate = "k * exp(-time)"), d = "A -> 0")
  expect_identical(timed$parameters, c("k", "d"))
  expect_true(timed$timed)
  expect_match(format(model), "Inputs:     u (piecewise constant)", fixed = TRUE, all = FALSE)
  expect_match(format(timed), "the rate laws read the time", fixed = TRUE, all = FALSE)
})

test_that("inputs are checked and refused where they cannot be used", {
  model <- birth_death()
  plain <- reactions(k = "0 -> A", d = "A -> 0")
  go <- function(m = model, inputs = steps, ...)
    lna_trajectory(m, initial = c(A = 1), times = 0:2, parameters = rates, inputs = inputs, ...)
  cases <- list(
    list(quote(go(inputs = NULL)), "give their values in 'inputs'"),
    list(quote(go(plain)), "declares no inputs"),
    list(quote(go(inputs = data.frame(time = 0, v = 1))), "no column for the input u"),
    list(quote(go(inputs = data.frame(time = c(1, 0), u = 1))), "increasing times"),
    list(quote(go(inputs = data.frame(time = 0, u = NA))), "finite numbers"),
    list(quote(reactions(reaction("0 -> A", rate = "k"), inputs = "u")), "appears in no rate law"),
    list(quote(reactions(k = "0 -> A", reaction("A -> 0", rate = "A * k"), inputs = "A")),
         "names a species"),
    list(quote(reactions(reaction("0 -> A", rate = "u"), inputs = c(u = "spline"))),
         "\"constant\" or \"linear\""))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], class = "tovi_error", info = deparse(case[[1]]))
  timed <- reactions(reaction("0 -> A", rate = "k * exp(-time)"), d = "A -> 0")
  expect_error(simulate(timed, times = 0:2, parameters = rates, initial = c(A = 0)),
               "read the time", class = "tovi_error_argument")
  expect_error(simulate(model, times = 0:2, parameters = rates, initial = c(A = 0),
                        inputs = steps, method = "lna"), "path sampler",
               class = "tovi_error_argument")
  # The LNA path sampler reads the time: at a system size of 1e6 its paths
  # stay within a few sqrt(1e6) = 1000 counts (0.1 %) of the LNA mean.
  omega <- 1e6
  drawn <- simulate(timed, nsim = 2, seed = 1, times = c(0, 1, 3), parameters = rates,
                    initial = c(A = 0), method = "lna", system_size = omega)
  mean <- lna_trajectory(timed, initial = c(A = 0), times = c(0, 1, 3), parameters = rates,
                         system_size = omega)$mean[, "A"]
  expect_equal(drawn$A, rep(unname(mean), 2), tolerance = 0.01)
  data <- data.frame(time = 0:2, A = c(1, 2, 3))
  expect_error(lna_loglik(model, data, rates), "give their values in 'inputs'",
               class = "tovi_error_argument")
})

test_that("the likelihood integrates each interval piece by piece of the inputs", {
  model <- birth_death()
  data <- data.frame(time = c(0, 2, 4.5, 6, 11, 13), A = c(10, 22, 28, 15, 9, 30))
  value <- lna_loglik(model, data, rates, inputs = steps, rtol = 1e-10, atol = 1e-10)
  # The restarting method scores each row on the LNA from the row before;
  # the network is linear, so that is the closed form from the counts.
  by_hand <- sum(vapply(seq_len(nrow(data) - 1L), function(i) {
    t <- data$time[i + 1L] - data$time[i]
    shifted <- steps$time - data$time[i]
    u <- steps$u[shifted <= 0]
    past <- shifted > 0
    moments <- closed_form(t, data$A[i], 8, 0.4, c(0, shifted[past]),
                           c(u[length(u)], steps$u[past]))
    stats::dnorm(data$A[i + 1L], moments$mean, sqrt(moments$var), log = TRUE)
  }, 0))
  expect_equal(value, by_hand, tolerance = 1e-8)
  # Series with their own inputs: the sum of each scored on its own.
  two <- rbind(cbind(series = "a", data), cbind(series = "b", data))
  own <- rbind(cbind(series = "a", steps), data.frame(series = "b", time = 0, u = 0.5))
  both <- lna_loglik(model, two, rates, inputs = own, rtol = 1e-10, atol = 1e-10)
  b_alone <- lna_loglik(model, data, rates, inputs = data.frame(time = 0, u = 0.5),
                        rtol = 1e-10, atol = 1e-10)
  expect_equal(both, value + b_alone, tolerance = 1e-10)
  expect_error(lna_loglik(model, two, rates, inputs = own[own$series == "a", ]),
               "no rows for the series b", class = "tovi_error_data")
})

test_that("intervals within one piece of a constant input share stacked runs as before", {
  # Held at 1 from the start, the input changes nothing: the intervals of
  # the bundled example run stacked as without inputs, on the same
  # equations, so the two agree to rounding.
  plain <- lotka_volterra_network()
  input <- lotka_volterra_input_network()
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  lv_rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
  expect_equal(lna_loglik(input, counts, lv_rates, system_size = 200,
                          inputs = data.frame(time = 0, u = 1)),
               lna_loglik(plain, counts, lv_rates, system_size = 200), tolerance = 1e-12)
})

test_that("the filter integrates each interval piece by piece of the inputs", {
  model <- birth_death()
  data <- data.frame(time = c(0, 2, 4.5, 6, 11, 13), A = c(10, 22, 28, 15, 9, 30))
  # The Kalman filter of the linear network by hand: from N(mu, S) at one
  # row the state at the next is N(mu p + lambda, S p^2 + mu p (1 - p) +
  # lambda), observed with the noise's variance at the predicted mean m
  # (sd^2, or m for Poisson counts: the filter's moment matching), then
  # conditioned on the observation.
  by_hand <- function(noise_variance) {
    mu <- 10
    S <- 0
    total <- stats::dnorm(data$A[1], mu, sqrt(noise_variance(mu)), log = TRUE)
    for (i in seq_len(nrow(data) - 1L)) {
      t <- data$time[i + 1L] - data$time[i]
      shifted <- steps$time - data$time[i]
      u <- steps$u[shifted <= 0]
      past <- shifted > 0
      lambda <- poisson_part(t, 8, 0.4, c(0, shifted[past]), c(u[length(u)], steps$u[past]))
      p <- exp(-0.4 * t)
      m <- mu * p + lambda
      v <- S * p^2 + mu * p * (1 - p) + lambda
      r <- noise_variance(m)
      total <- total + stats::dnorm(data$A[i + 1L], m, sqrt(v + r), log = TRUE)
      gain <- v / (v + r)
      mu <- m + gain * (data$A[i + 1L] - m)
      S <- v * (1 - gain)
    }
    total
  }
  cases <- list(list(noise = c(A = 2), variance = function(m) 4),
                list(noise = list(A = obs_poisson()), variance = function(m) m))
  for (case in cases) {
    value <- lna_loglik(model, data, rates, noise = case$noise, inputs = steps,
                        initial = list(mean = c(A = 10), variance = c(A = 0)),
                        rtol = 1e-10, atol = 1e-10)
    expect_equal(value, by_hand(case$variance), tolerance = 1e-8)
  }
})

test_that("the gradient by sensitivities follows the inputs across their jumps", {
  model <- birth_death()
  data <- data.frame(time = c(0, 2, 4.5, 6, 11, 13), A = c(10, 22, 28, 15, 9, 30))
  problem <- tovi:::prepare_likelihood(model, data, "restarting", 1, rtol = 1e-10,
                                       atol = 1e-10, inputs = steps)
  got <- tovi:::likelihood_gradient(problem, rates)
  expect_equal(got$loglik, lna_loglik(model, data, rates, inputs = steps, rtol = 1e-10,
                                      atol = 1e-10), tolerance = 1e-9)
  # Central differences of the likelihood itself, step 1e-5 relative: their
  # error (about 1e-9) is far below what a gradient that ignored the jumps
  # (the birth rate held at k after t = 5) would be off by.
  differences <- vapply(names(rates), function(p) {
    h <- 1e-5 * rates[[p]]
    up <- replace(rates, p, rates[[p]] + h)
    down <- replace(rates, p, rates[[p]] - h)
    (lna_loglik(model, data, up, inputs = steps, rtol = 1e-10, atol = 1e-10) -
       lna_loglik(model, data, down, inputs = steps, rtol = 1e-10, atol = 1e-10)) / (2 * h)
  }, 0)
  expect_equal(got$gradient, differences, tolerance = 1e-6)
})

test_that("a fit recovers the multiplier of an intervention from simulated data", {
  # Births at k until t = 10, at k f from then on (u steps from 0 to 1).
  model <- reactions(reaction("0 -> A", rate = "k * (1 + (f - 1) * u)"), d = "A -> 0",
                     inputs = "u")
  switch_on <- data.frame(time = c(0, 10), u = c(0, 1))
  truth <- c(k = 20, f = 0.3, d = 0.5)
  data <- simulate(model, nsim = 10, seed = 5, times = seq(0, 20, by = 0.5),
                   parameters = truth, initial = c(A = 40), inputs = switch_on)
  fit <- lna_fit(model, data, start = c(k = 10, f = 1, d = 1), inputs = switch_on,
                 multistart = 1)
  estimate <- coef(fit)
  se <- sqrt(diag(vcov(fit)))  # of the log-parameters
  # The LNA is exact for this linear network, so the estimator is the
  # maximum-likelihood one of a Gaussian approximation of Poisson-like
  # counts: the truth lies within 3 standard errors (about 0.07 on the log
  # scale) unless the fit is wrong; f = 1 (the jump ignored) is 17 of them
  # away.
  off <- abs(log(estimate[names(truth)]) - log(truth)) / se[names(truth)]
  expect_lt(max(off), 3)
  expect_lt(se[["f"]], 0.1)
  # The fit keeps its inputs for its predictions: the one-step prediction
  # of the last row is the closed form from the row before, after the
  # switch.
  predicted <- predict(fit)
  expect_true(all(is.finite(predicted$mean)))
  one <- data[data$series == 1, ]
  last <- predicted[predicted$series == 1 & predicted$time == 20, "mean"]
  decay <- exp(-estimate[["d"]] * 0.5)
  expected <- one$A[nrow(one) - 1L] * decay +
    estimate[["k"]] * estimate[["f"]] / estimate[["d"]] * (1 - decay)
  expect_equal(last, expected, tolerance = 1e-6)
  again <- simulate(fit, nsim = 1, seed = 2)[[1]]
  expect_identical(dim(again), dim(data[, c("series", "time", "A")]))
  refit <- update(fit, fixed = c(d = 0.5), start = c(k = 10, f = 1))
  expect_equal(coef(refit)[["f"]], 0.3, tolerance = 0.15)
})
