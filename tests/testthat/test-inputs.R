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

test_that("LNA paths match the closed-form moments across the jumps", {
  # The network is linear, so each LNA transition is the exact conditional
  # mean and variance from the draw before, and the paths' moments at every
  # time are the closed form (law of total variance).
  model <- birth_death()
  nsim <- 4000
  paths <- simulate(model, nsim = nsim, seed = 12, times = times, parameters = rates,
                    initial = c(A = 10), inputs = steps, method = "lna", counts = FALSE)
  exact <- closed_form(times, 10, 8, 0.4, steps$time, steps$u)
  later <- times > 0
  # Unrounded normal draws: the sample mean has sd sqrt(var / nsim) and the
  # sample variance sd var sqrt(2 / (nsim - 1)). Each z is standard normal
  # (43 correlated times); 4.5 is passed by chance with odds below 1e-4,
  # while a sampler that held u at 1 after t = 5 moves the means by tens
  # of standard errors.
  mean_z <- (tapply(paths$A, paths$time, mean) - exact$mean) / sqrt(exact$var / nsim)
  expect_lt(max(abs(mean_z[later])), 4.5)
  var_z <- (tapply(paths$A, paths$time, stats::var) - exact$var) /
    (exact$var * sqrt(2 / (nsim - 1)))
  expect_lt(max(abs(var_z[later])), 4.5)
  # Inputs by series: the odd series at u = 1, the even ones at u = 0, each
  # with the moments of its own birth rate (same z bound).
  count <- 400
  by_series <- data.frame(series = seq_len(count), time = 0, u = rep(c(1, 0), count / 2))
  mixed <- simulate(model, nsim = count, seed = 3, times = c(0, 10), parameters = rates,
                    initial = c(A = 10), inputs = by_series, method = "lna", counts = FALSE)
  at_10 <- mixed$A[mixed$time == 10]
  for (u in c(1, 0)) {
    own <- closed_form(10, 10, 8, 0.4, 0, u)
    z <- (mean(at_10[by_series$u == u]) - own$mean) / sqrt(own$var / (count / 2))
    expect_lt(abs(z), 4.5)
  }
})

test_that("exact simulation thins a birth rate that grows with the time", {
  # Births at k (1 + 0.2 t) and deaths at d from X(0) = 10: the count is
  # Binomial(10, exp(-d t)) plus Poisson(lambda(t)) with lambda(t) =
  # k (1 - e) / d + 0.2 k (t / d - (1 - e) / d^2), e = exp(-d t). The same
  # rate from a linear input u ramping from 1 at t = 0 to 3 at t = 10, and
  # held at 3 from there on, gives lambda(10) exp(-d (t - 10)) + 3 k (1 -
  # exp(-d (t - 10))) / d after t = 10.
  k <- 8
  d <- 0.4
  ramp_lambda <- function(t) {
    e <- exp(-d * t)
    k * (1 - e) / d + 0.2 * k * (t / d - (1 - e) / d^2)
  }
  held_lambda <- function(t) ifelse(t <= 10, ramp_lambda(t), ramp_lambda(10) *
                                      exp(-d * (t - 10)) + 3 * k / d * (1 - exp(-d * (t - 10))))
  at <- c(0, 1, 4, 10, 13, 20)
  p <- exp(-d * at)
  cases <- list(
    list(model = reactions(reaction("0 -> A", rate = "k * (1 + 0.2 * time)"), d = "A -> 0"),
         inputs = NULL, lambda = ramp_lambda(at)),
    list(model = reactions(reaction("0 -> A", rate = "k * u"), d = "A -> 0",
                           inputs = c(u = "linear")),
         inputs = data.frame(time = c(0, 10), u = c(1, 3)), lambda = held_lambda(at)))
  nsim <- 4000
  for (case in cases) {
    paths <- simulate(case$model, nsim = nsim, seed = 21, times = at, parameters = c(k = k, d = d),
                      initial = c(A = 10), inputs = case$inputs)
    mean <- 10 * p + case$lambda
    variance <- 10 * p * (1 - p) + case$lambda
    # z of the sample mean (sd sqrt(var / nsim)) and of the sample variance
    # (sd about var sqrt(2 / nsim) for these near-Poisson counts; the excess
    # kurtosis adds 1 / var, a few per cent here): 4.5 is passed by chance
    # with odds below 1e-4 over the five times, while the birth rate held at
    # its value at the start of each stretch (no thinning) lowers the means
    # at t = 1 and 4 by 7 to 9 standard errors, and held at k by hundreds.
    later <- at > 0
    mean_z <- (tapply(paths$A, paths$time, base::mean) - mean) / sqrt(variance / nsim)
    expect_lt(max(abs(mean_z[later])), 4.5)
    var_z <- (tapply(paths$A, paths$time, stats::var) - variance) /
      (variance * sqrt(2 / nsim))
    expect_lt(max(abs(var_z[later])), 4.5)
  }
  # A rate law that turns negative is caught at the start of the stretch
  # after it does, as everywhere else a negative rate is an error.
  falling <- reactions(reaction("0 -> A", rate = "k * (1 - 0.2 * time)"), d = "A -> 0")
  expect_error(simulate(falling, seed = 1, times = c(0, 10), parameters = c(k = k, d = d),
                        initial = c(A = 10)), "reaction1", class = "tovi_error_rate_law")
})

test_that("the bounds of thinning hold every operation of the rate laws", {
  # A pure-birth count from 0 is Poisson with mean the integral of its
  # rate. The rate law uses every operation of the rate language on the
  # time and an interpolated input, so that each interval rule of the
  # bounds is met; a bound below the propensity at any candidate event is
  # an error of the simulation, and thinning against bounds that were not
  # bounds would bias the means.
  law <- paste("k * abs(time - 5) / (1 + time) + k * exp(-time) * sqrt(time)",
               "+ k * log(1 + time)^2 / 4 + k * (time - 3)^2 / 10 + k * u^1.5",
               "+ k * (1 + time)^(-1) + k / (u + time) + k * (-(time - 12)) / 12")
  model <- reactions(reaction("0 -> A", rate = law), inputs = c(u = "linear"))
  ramp <- data.frame(time = c(0, 4, 10), u = c(1, 3, 0.5))
  rate <- function(t) {
    u <- stats::approx(ramp$time, ramp$u, t, rule = 2)$y
    2 * (abs(t - 5) / (1 + t) + exp(-t) * sqrt(t) + log(1 + t)^2 / 4 + (t - 3)^2 / 10 +
           u^1.5 + 1 / (1 + t) + 1 / (u + t) - (t - 12) / 12)
  }
  at <- c(0, 2, 4, 7, 10)
  expected <- vapply(at[-1], function(t) stats::integrate(rate, 0, t, subdivisions = 1000L,
                                                          rel.tol = 1e-10)$value, 0)
  nsim <- 2000
  paths <- simulate(model, nsim = nsim, seed = 5, times = at, parameters = c(k = 2),
                    initial = c(A = 0), inputs = ramp)
  # z of Poisson means, as above.
  z <- (tapply(paths$A, paths$time, mean)[-1] - expected) / sqrt(expected / nsim)
  expect_lt(max(abs(z)), 4.5)
  # A rate law that grows without limit towards t = 5 has no bound on any
  # stretch that reaches it.
  pole <- reactions(reaction("0 -> A", rate = "k / (5 - time)"))
  expect_error(simulate(pole, seed = 1, times = c(0, 10), parameters = c(k = 8),
                        initial = c(A = 0)), "reaction1 has no finite bound over any stretch",
               class = "tovi_error_evaluation")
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

# The Kalman filter of the linear network by hand: from N(mu, S) at one
# row the state at the next is N(mu p + lambda, S p^2 + mu p (1 - p) +
# lambda), observed with the noise's variance at the predicted mean m (sd^2,
# or m for Poisson counts: the filter's moment matching), then conditioned
# on the observation. Returns the log-likelihood, the one-step predictions
# of rows 2 onwards (mean, and variance with the noise) and the filtered
# means of every row.
kalman_by_hand <- function(data, noise_variance, k = 8, d = 0.4, mu = 10, S = 0,
                           schedule = steps) {
  total <- stats::dnorm(data$A[1], mu, sqrt(noise_variance(mu) + S), log = TRUE)
  gain <- S / (S + noise_variance(mu))
  mu <- mu + gain * (data$A[1] - mu)
  S <- S * (1 - gain)
  predicted <- matrix(NA_real_, nrow(data) - 1L, 2L, dimnames = list(NULL, c("mean", "var")))
  filtered <- mu
  for (i in seq_len(nrow(data) - 1L)) {
    t <- data$time[i + 1L] - data$time[i]
    shifted <- schedule$time - data$time[i]
    u <- schedule$u[shifted <= 0]
    past <- shifted > 0
    lambda <- poisson_part(t, k, d, c(0, shifted[past]), c(u[length(u)], schedule$u[past]))
    p <- exp(-d * t)
    m <- mu * p + lambda
    v <- S * p^2 + mu * p * (1 - p) + lambda
    r <- noise_variance(m)
    total <- total + stats::dnorm(data$A[i + 1L], m, sqrt(v + r), log = TRUE)
    predicted[i, ] <- c(m, v + r)
    gain <- v / (v + r)
    mu <- m + gain * (data$A[i + 1L] - m)
    S <- v * (1 - gain)
    filtered <- c(filtered, mu)
  }
  list(loglik = total, predicted = predicted, filtered = filtered)
}

filter_data <- data.frame(time = c(0, 2, 4.5, 6, 11, 13), A = c(10, 22, 28, 15, 9, 30))

test_that("the filter integrates each interval piece by piece of the inputs", {
  model <- birth_death()
  cases <- list(list(noise = c(A = 2), variance = function(m) 4),
                list(noise = list(A = obs_poisson()), variance = function(m) m))
  for (case in cases) {
    value <- lna_loglik(model, filter_data, rates, noise = case$noise, inputs = steps,
                        initial = list(mean = c(A = 10), variance = c(A = 0)),
                        rtol = 1e-10, atol = 1e-10)
    expect_equal(value, kalman_by_hand(filter_data, case$variance)$loglik, tolerance = 1e-8)
  }
})

test_that("the one-step predictions of a filtered fit follow the inputs", {
  model <- birth_death()
  # The start state has a variance, so that the filter's gain is not 1 at
  # the first row and every later prediction carries the filtered state.
  fit <- lna_fit(model, filter_data, start = c(k = 5), fixed = c(d = 0.4), noise = c(A = 2),
                 inputs = steps, initial = list(mean = c(A = 10), variance = c(A = 4)),
                 multistart = 1, control = list(rtol = 1e-10, atol = 1e-10))
  k <- coef(fit)[["k"]]
  hand <- kalman_by_hand(filter_data, function(m) 4, k = k, mu = 10, S = 4)
  expect_equal(as.numeric(logLik(fit)), hand$loglik, tolerance = 1e-8)
  predicted <- predict(fit)
  expect_equal(predicted$time, filter_data$time[-1])
  expect_equal(predicted$mean, hand$predicted[, "mean"], tolerance = 1e-8)
  expect_equal(predicted$sd, sqrt(hand$predicted[, "var"]), tolerance = 1e-8)
  expect_equal(residuals(fit, type = "raw")$A, filter_data$A[-1] - hand$predicted[, "mean"],
               tolerance = 1e-8)
  expect_equal(residuals(fit)$A, (filter_data$A[-1] - hand$predicted[, "mean"]) /
                 sqrt(hand$predicted[, "var"]), tolerance = 1e-8)
  # The filter's moments behind the smoother run through the same pieces.
  states <- predict(fit, type = "state")
  expect_equal(states$filtered_mean, hand$filtered, tolerance = 1e-8)
  # Predictions that ignored the jumps (u held at 1) would be counts away.
  held <- kalman_by_hand(filter_data, function(m) 4, k = k, mu = 10, S = 4,
                         schedule = data.frame(time = 0, u = 1))
  expect_gt(max(abs(predicted$mean - held$predicted[, "mean"])), 3)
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
