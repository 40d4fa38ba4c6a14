# Events: doses, settings and binomial dilutions act on the LNA moments and
# on the exact paths as the closed form of an immigration-death process
# says. The process is linear, so its LNA moments are exact: from a state of
# mean m and variance v, after a time s with p = exp(-mu s), the survivors
# are a binomial thinning by p and the immigrants a Poisson count, so
#   mean m p + a (1 - p),   variance p^2 v + p (1 - p) m + a (1 - p),
# with a = immigration Omega / mu; an event maps (m, v) by its own rule.

imd <- reactions(immigration = "0 -> A", death = "A -> 0")
rates <- c(immigration = 10, death = 0.5)
schedule <- data.frame(time = c(2, 5, 6.5), species = "A",
                       action = c("add", "multiply", "set"), value = c(200, 0.25, 30))

# Mean and variance at each of times from `start` counts at times[1], the
# events at or after times[1] (and before each time) applied on the way; an
# event at an observation time acts after it.
closed_moments <- function(times, start, events, omega = 1) {
  arrival <- rates[["immigration"]] * omega / rates[["death"]]
  advance <- function(m, v, s) {
    p <- exp(-rates[["death"]] * s)
    c(m * p + arrival * (1 - p), p^2 * v + p * (1 - p) * m + arrival * (1 - p))
  }
  events <- events[events$time >= times[1], ]
  events <- events[order(events$time), ]
  m <- start
  v <- 0
  t <- times[1]
  out <- matrix(0, length(times), 2, dimnames = list(NULL, c("mean", "var")))
  for (k in seq_along(times)) {
    while (nrow(events) && events$time[1] < times[k]) {
      mv <- advance(m, v, events$time[1] - t)
      t <- events$time[1]
      f <- events$value[1]
      switch(events$action[1],
             add = { m <- mv[1] + f; v <- mv[2] },
             set = { m <- f; v <- 0 },
             multiply = { v <- f^2 * mv[2] + f * (1 - f) * mv[1]; m <- f * mv[1] })
      events <- events[-1, ]
    }
    mv <- advance(m, v, times[k] - t)
    m <- mv[1]
    v <- mv[2]
    t <- times[k]
    out[k, ] <- c(m, v)
  }
  out
}

test_that("the LNA moments through a dose, a dilution and a setting are the closed form", {
  times <- seq(0, 8, by = 0.5)
  # An event at an observation time (2, 5) leaves that time's moments alone.
  for (omega in c(1, 50)) {
    path <- lna_trajectory(imd, initial = c(A = 10), times = times, parameters = rates,
                           system_size = omega, events = schedule, rtol = 1e-10, atol = 1e-8)
    expected <- closed_moments(times, 10, schedule, omega)
    expect_equal(path$mean[, "A"], expected[, "mean"], tolerance = 1e-7)
    expect_equal(path$covariance["A", "A", ], expected[, "var"], tolerance = 1e-7)
  }
  # An event at the first time acts on the initial state.
  halved <- data.frame(time = 0, species = "A", action = "multiply", value = 0.5)
  dosed <- lna_trajectory(imd, initial = c(A = 10), times = c(0, 1), parameters = rates,
                          events = halved, rtol = 1e-10, atol = 1e-8)
  expected <- closed_moments(c(0, 1), 10, halved)
  expect_equal(dosed$mean[, 1], expected[, "mean"], tolerance = 1e-7)
  expect_equal(dosed$covariance[1, 1, ], expected[, "var"], tolerance = 1e-7)
})

test_that("exact paths through the events have the closed-form moments", {
  times <- c(0, 2, 2.5, 5, 5.5, 7, 8)
  set.seed(20)
  nsim <- 2000
  paths <- simulate(imd, nsim = nsim, times = times, initial = c(A = 10), parameters = rates,
                    events = schedule)
  expected <- closed_moments(times, 10, schedule)
  means <- tapply(paths$A, paths$time, mean)
  vars <- tapply(paths$A, paths$time, var)
  # Standard errors of a mean of nsim draws, sqrt(v / nsim), and of a
  # variance, about v sqrt(2 / (nsim - 1)) (the counts are near Poisson, so
  # near normal at these levels); 4.5 of them keeps a chance false alarm
  # over the 12 checks below 1e-4, while a dilution drawn as f times the
  # count (variance f^2 v, no binomial term) misses the variance after t = 5
  # by more than 15 of them, and a dose applied before the observation at
  # t = 2 misses that mean by hundreds.
  later <- -1
  expect_true(all(abs(means[later] - expected[later, "mean"]) <
                    4.5 * sqrt(expected[later, "var"] / nsim)))
  expect_true(all(abs(vars[later] - expected[later, "var"]) <
                    4.5 * expected[later, "var"] * sqrt(2 / (nsim - 1))))
  # A setting leaves every path at the value.
  set <- simulate(imd, nsim = 5, times = c(0, 6.5, 6.5 + 1e-9), initial = c(A = 10),
                  parameters = c(immigration = 0, death = 0.5), events = schedule)
  expect_equal(set$A[set$time > 6.5], rep(30, 5))
  # Events by series act on their own paths only.
  by_series <- simulate(imd, nsim = 2, times = c(0, 1), initial = c(A = 0),
                        parameters = c(immigration = 0, death = 0),
                        events = data.frame(time = 0.5, species = "A", action = "add",
                                            value = c(7, 9), series = 1:2))
  expect_equal(by_series$A, c(0, 7, 0, 9))
})

test_that("the restarting likelihood scores each interval through its events", {
  times <- c(0, 1, 2, 3.5, 5, 6, 7, 8)
  set.seed(3)
  data <- simulate(imd, nsim = 2, times = times, initial = c(A = 10), parameters = rates,
                   events = schedule)
  # Each interval starts at its first row and takes the events at or after
  # its start and before its end.
  by_hand <- 0
  for (s in 1:2) {
    x <- data$A[data$series == s]
    for (i in seq_len(length(times) - 1L)) {
      at <- closed_moments(times[i + 0:1], x[i], schedule[schedule$time >= times[i] &
                                                             schedule$time < times[i + 1], ])
      by_hand <- by_hand + dnorm(x[i + 1], at[2, "mean"], sqrt(at[2, "var"]), log = TRUE)
    }
  }
  expect_equal(lna_loglik(imd, data, rates, events = schedule, rtol = 1e-10, atol = 1e-8),
               by_hand, tolerance = 1e-7)
  # The events change the score: without them the data are far less likely.
  expect_lt(lna_loglik(imd, data, rates), by_hand - 100)
  # The filter (measurement noise) runs through the same events.
  filtered <- lna_loglik(imd, data, rates, events = schedule, noise = c(A = 1e-3),
                         rtol = 1e-10, atol = 1e-8)
  expect_equal(filtered, by_hand, tolerance = 1e-3)
})

test_that("the filter's one-step predictions run through the events", {
  times <- c(0, 1, 2, 3.5, 5, 6, 7, 8)
  set.seed(3)
  data <- simulate(imd, nsim = 1, times = times, initial = c(A = 10), parameters = rates,
                   events = schedule)
  # With measurement noise of sd 1e-3 the filter conditions on each count to
  # within about 1e-6, so its prediction of the next time is the closed form
  # from that count through the interval's events, to far below 1e-5.
  problem <- tovi:::prepare_likelihood(imd, data, "restarting", 1, noise = c(A = 1e-3),
                                       events = schedule, rtol = 1e-10, atol = 1e-8)
  predicted <- tovi:::filter_predicted_states(problem, rates)[[1]]
  x <- data$A
  for (i in seq_len(length(times) - 1L)) {
    at <- closed_moments(times[i + 0:1], x[i], schedule[schedule$time >= times[i] &
                                                           schedule$time < times[i + 1], ])
    expect_equal(predicted$mean[1, i], at[[2, "mean"]], tolerance = 1e-5)
    expect_equal(predicted$covariance[1, 1, i], at[[2, "var"]], tolerance = 1e-5)
  }
})

# The Kalman filter and Rauch-Tung-Striebel smoother of immigration-death
# (counts) with C, the deaths since the last observation time, through
# events on A, written out on closed-form transitions. The network is
# linear: over a stretch s the mean and covariance of (A, C) solve a linear
# system, propagated by its matrix exponential (affine_network_moments()),
# and the fluctuations by Phi = exp(J s). The diffusion is taken at the
# level phi: the conditioned mean, restarted at every time (restarting), or
# the macroscopic path from the first row on (non-restarting), which the
# events and resets move as they move the mean. An event maps the moments
# by its own rule and the fluctuations by its linear part: add d shifts the
# mean; multiply by f gives F mu, F Sigma F + diag(f (1 - f) mu_A, 0) with
# F = diag(f, 1). After the update at each time, C is set to 0 with no
# variance (R = diag(1, 0)); an event at an observation time acts after the
# update there. Each interval's transition of the fluctuations is A_k, the
# product of its Phi's, F's and the R at its start, so Cov(X_k, X_k-1 |
# y_1..k-1) = A_k Sigma_k-1. y holds A and C observed with Gaussian sds sd;
# the first row fixes A (mean y, variance sd_A^2) and is not scored.
# thinning = FALSE leaves the dilution's factor out of A_k (not out of the
# moments): the slip the comparison below must see.
smoothed_by_hand <- function(y, times, alpha, d, sd, events, restarting = TRUE,
                             thinning = TRUE) {
  n <- 2L
  moments <- affine_network_moments(rbind(c(1, -1), c(0, 1)), c(alpha, 0),
                                    rbind(c(0, 0), c(d, 0)))
  advance <- function(state, s) {
    if (s == 0) return(state)
    # Sigma's diffusion at the level phi; the mean runs the same linear ODE.
    at_level <- moments$advance(state$phi, state$Sigma, s)
    list(mu = moments$advance(state$mu, state$Sigma, s)$mu, Sigma = at_level$Sigma,
         phi = at_level$mu, A = matrix_exponential(moments$jacobian * s) %*% state$A)
  }
  act <- function(state, event) {
    if (event$action == "add") {
      state$mu[1] <- state$mu[1] + event$value
      state$phi[1] <- state$phi[1] + event$value
      return(state)
    }
    f <- event$value
    F <- diag(c(f, 1))
    list(mu = drop(F %*% state$mu),
         Sigma = F %*% state$Sigma %*% F + diag(c(f * (1 - f) * state$mu[1], 0)),
         phi = drop(F %*% state$phi), A = (if (thinning) F else diag(n)) %*% state$A)
  }
  H <- diag(n)
  R <- diag(c(1, 0))
  steps <- length(times)
  filtered <- predicted <- vector("list", steps)
  filtered[[1]] <- list(mu = c(y[1, 1], 0), Sigma = diag(c(sd[1]^2, 0)))
  for (k in seq_len(steps)[-1]) {
    from <- filtered[[k - 1L]]
    level <- if (restarting || k == 2L) from$mu else predicted[[k - 1L]]$phi
    state <- list(mu = drop(R %*% from$mu), Sigma = R %*% from$Sigma %*% R,
                  phi = drop(R %*% level), A = R)
    t <- times[k - 1L]
    within <- events[events$time >= times[k - 1L] & events$time < times[k], ]
    for (e in seq_len(nrow(within))) {
      state <- act(advance(state, within$time[e] - t), within[e, ])
      t <- within$time[e]
    }
    state <- advance(state, times[k] - t)
    predicted[[k]] <- state
    F <- H %*% state$Sigma %*% t(H) + diag(sd^2)
    gain <- state$Sigma %*% t(H) %*% solve(F)
    filtered[[k]] <- list(mu = state$mu + drop(gain %*% (y[k, ] - drop(H %*% state$mu))),
                          Sigma = state$Sigma - gain %*% H %*% state$Sigma)
  }
  mean <- matrix(0, steps, n)
  sds <- mean
  mu <- filtered[[steps]]$mu
  Sigma <- filtered[[steps]]$Sigma
  mean[steps, ] <- mu
  sds[steps, ] <- sqrt(diag(Sigma))
  for (k in (steps - 1L):1L) {
    nxt <- predicted[[k + 1L]]
    cross <- nxt$A %*% filtered[[k]]$Sigma
    gain <- t(cross) %*% solve(nxt$Sigma)
    mu <- filtered[[k]]$mu + drop(gain %*% (mu - nxt$mu))
    Sigma <- filtered[[k]]$Sigma + gain %*% (Sigma - nxt$Sigma) %*% t(gain)
    mean[k, ] <- mu
    sds[k, ] <- sqrt(diag(Sigma))
  }
  list(filtered_mean = unname(t(vapply(filtered, function(f) f$mu, double(n)))),
       smoothed_mean = mean, smoothed_sd = sds)
}

test_that("the filtered and smoothed states of a fit run through its events", {
  # A dose at an observation time (t = 2: the observation there sees the
  # state before it) and a dilution inside an interval, with the deaths
  # counted as incidence, so that the counters' resets meet the events.
  passages <- data.frame(time = c(2, 4.5), species = "A", action = c("add", "multiply"),
                         value = c(60, 0.4))
  times <- c(0, 1, 2, 3, 4, 5, 6.5, 8)
  observe <- c(A = "A", deaths = "incidence(death)")
  noise <- list(A = 3, deaths = 2)
  data <- simulate(imd, times = times, parameters = rates, initial = c(A = 20),
                   events = passages, observe = observe, noise = noise, seed = 8)
  y <- as.matrix(data[c("A", "deaths")])
  for (method in c("restarting", "non-restarting")) {
    fit <- lna_fit(imd, data, rates, method = method, observe = observe, noise = noise,
                   events = passages, multistart = 1, control = list(rtol = 1e-10, atol = 1e-10))
    states <- predict(fit, type = "state")
    got <- function(column)
      unname(sapply(c("A", "deaths"), function(s) states[[column]][states$species == s]))
    theta <- coef(fit)
    by_hand <- function(thinning = TRUE)
      smoothed_by_hand(y, times, theta[["immigration"]], theta[["death"]], c(3, 2), passages,
                       restarting = method == "restarting", thinning = thinning)
    reference <- by_hand()
    # The moments are those of a linear network, so only the solver's error
    # at 1e-10 separates the two, far below 1e-7 relative; a cross-covariance
    # that misses the dilution's factor moves the smoothed states before it
    # by more than 1e-2 (checked below).
    expect_equal(got("filtered_mean"), reference$filtered_mean, tolerance = 1e-7, label = method)
    expect_equal(got("smoothed_mean"), reference$smoothed_mean, tolerance = 1e-7, label = method)
    expect_equal(got("smoothed_sd"), reference$smoothed_sd, tolerance = 1e-7, label = method)
    slip <- by_hand(thinning = FALSE)
    expect_gt(max(abs(slip$smoothed_mean - reference$smoothed_mean) /
                    abs(reference$smoothed_mean + 1)), 1e-2)
  }
})

test_that("a fit through dilutions recovers the rates and its verbs keep the events", {
  passages <- data.frame(time = c(4, 8), species = "A", action = "multiply", value = 0.2)
  set.seed(5)
  data <- simulate(imd, nsim = 8, times = seq(0, 12, by = 0.5), initial = c(A = 20),
                   parameters = rates, events = passages)
  fit <- lna_fit(imd, data, start = c(immigration = 5, death = 1), events = passages,
                 multistart = 1)
  limits <- confint(fit, level = 0.99)
  expect_true(all(limits[, 1] < rates & rates < limits[, 2]))
  # A fit that ignores the dilutions sees a much faster death.
  blind <- lna_fit(imd, data, start = c(immigration = 5, death = 1), multistart = 1)
  expect_gt(coef(blind)[["death"]], limits["death", 2])

  expect_equal(coef(update(fit)), coef(fit), tolerance = 1e-6)
  # The predictions from the first row drop at the dilutions.
  trajectory <- predict(fit, type = "trajectory")
  one <- trajectory[trajectory$series == trajectory$series[1], ]
  expect_lt(one$mean[one$time == 4.5], 0.5 * one$mean[one$time == 4])
  set.seed(6)
  boot <- simulate(fit, nsim = 1)
  expect_equal(dim(boot[[1]]), dim(data))
  first <- boot[[1]][boot[[1]]$series == boot[[1]]$series[1], ]
  expect_lt(first$A[first$time == 4.5], first$A[first$time == 4])
})

test_that("bad events are argument errors that name the argument", {
  enzyme <- reactions(bind = "S + E -> SE", unbind = "SE -> S + E", cat = "SE -> E + P")
  frame <- function(...) data.frame(time = 1, species = "A", ...)
  cases <- list(
    list("a list", "must be a data frame"),
    list(frame(action = "add"), "no column value"),
    list(data.frame(time = 1, species = "B", action = "add", value = 1), "species B"),
    list(frame(action = "double", value = 1), "action \"double\""),
    list(frame(action = "multiply", value = 1.5), "\\(0, 1\\]"),
    list(frame(action = "add", value = 2.5), "whole"),
    list(frame(action = "set", value = -1), "at least 0"),
    list(data.frame(time = NA, species = "A", action = "set", value = 1), "finite times"),
    list(frame(action = "set", value = 1, dose = 2), "column dose"),
    list(frame(action = "set", value = 1, series = 1), "one series"),
    list(data.frame(time = 1, parameter = "death", action = "add", value = 2),
         "\"multiply\""),
    list(data.frame(time = 1, parameter = "birth", action = "multiply", value = 2),
         "not a parameter"),
    list(data.frame(time = 1, parameter = "death", action = "multiply", value = "A"),
         "already a name"),
    list(data.frame(time = 1, parameter = "death", action = "multiply", value = -2),
         "positive number"),
    list(data.frame(time = 1, species = "A", parameter = "death", action = "multiply",
                    value = 0.5), "either a species or a parameter"))
  for (case in cases) {
    error <- expect_error(lna_trajectory(imd, initial = c(A = 1), times = 0:2,
                                         parameters = rates, events = case[[1]]),
                          class = "tovi_error_argument")
    expect_match(conditionMessage(error), "'events'")
    expect_match(conditionMessage(error), case[[2]])
  }
  # An event on a species of a conservation law would change its total.
  error <- expect_error(
    lna_loglik(enzyme, data.frame(time = 0:1, S = 10, E = 5, SE = 0, P = 0),
               c(bind = 1, unbind = 1, cat = 1),
               events = data.frame(time = 0.5, species = "S", action = "add", value = 10)),
    class = "tovi_error_argument")
  expect_match(conditionMessage(error), "S, a species of a conservation law")
  expect_error(simulate(imd, times = 0:2, initial = c(A = 1), parameters = rates,
                        method = "lna", events = schedule), class = "tovi_error_argument")
})

test_that("a parameter change is a fitted factor of the rate from its time on", {
  cut <- data.frame(time = 4, parameter = "immigration", action = "multiply", value = "cut")
  truth <- c(rates, cut = 0.3)
  # The LNA through the change is the closed form with the immigration
  # rate cut from t = 4 on.
  times <- seq(0, 10, by = 0.5)
  path <- lna_trajectory(imd, initial = c(A = 10), times = times, parameters = truth,
                         events = cut, rtol = 1e-10, atol = 1e-8)
  before <- closed_moments(times[times <= 4], 10, schedule[0, ])
  p <- exp(-0.5 * (times[times > 4] - 4))
  arrival <- 0.3 * 10 / 0.5
  m4 <- before[nrow(before), "mean"]
  v4 <- before[nrow(before), "var"]
  expect_equal(path$mean[, 1], c(before[, "mean"], m4 * p + arrival * (1 - p)),
               tolerance = 1e-7)
  expect_equal(path$covariance[1, 1, ],
               c(before[, "var"], p^2 * v4 + p * (1 - p) * m4 + arrival * (1 - p)),
               tolerance = 1e-7)

  set.seed(11)
  data <- simulate(imd, nsim = 10, times = times, initial = c(A = 10), parameters = truth,
                   events = cut)
  # The exact paths see the cut: the mean level after it is near 6, not 20.
  expect_lt(mean(data$A[data$time >= 8]), 10)
  fit <- lna_fit(imd, data, start = c(immigration = 5, death = 1, cut = 1), events = cut,
                 multistart = 1)
  # 99 % limits, so that a chance miss of one of three is rare; the cut is
  # told apart from no cut (1) and from a cut to half.
  limits <- confint(fit, level = 0.99)
  expect_true(all(limits[, 1] < truth[rownames(limits)] & truth[rownames(limits)] < limits[, 2]))
  expect_lt(limits["cut", 2], 0.5)
  expect_true("cut" %in% unlist(summary(fit)$groups))
  # The verbs re-run the fit's own model, the change with it.
  expect_equal(coef(update(fit)), coef(fit), tolerance = 1e-6)
  set.seed(12)
  boot <- simulate(fit, nsim = 1)[[1]]
  expect_lt(mean(boot$A[boot$time >= 8]), 10)
  # A change by series acts on its series only, and a fixed factor is a number.
  by_series <- data.frame(time = 4, parameter = "immigration", action = "multiply",
                          value = 0, series = 2)
  expect_error(lna_loglik(imd, data, rates, events = by_series), "positive number",
               class = "tovi_error_argument")
  halved <- transform(by_series, value = 0.5)
  two <- lna_loglik(imd, data[data$series <= 2, ], rates, events = halved)
  first <- lna_loglik(imd, data[data$series == 1, ], rates)
  second <- lna_loglik(imd, data[data$series == 2, ], rates,
                       events = halved[, c("time", "parameter", "action", "value")])
  expect_equal(two, first + second, tolerance = 1e-10)
})

test_that("the gradient by sensitivities carries the derivatives through the events", {
  times <- c(0, 1, 2, 3.5, 5, 6, 7, 8)
  set.seed(3)
  data <- simulate(imd, nsim = 2, times = times, initial = c(A = 10), parameters = rates,
                   events = schedule)
  problem <- tovi:::prepare_likelihood(imd, data, "restarting", 1, events = schedule,
                                       rtol = 1e-10, atol = 1e-10)
  exact <- tovi:::likelihood_gradient(problem, rates)
  score <- function(theta) lna_loglik(imd, data, theta, events = schedule, rtol = 1e-10,
                                      atol = 1e-10)
  expect_equal(exact$loglik, score(rates), tolerance = 1e-10)
  # Central differences with steps of 1e-5 agree to about 1e-6 here;
  # sensitivities carried through the events without the events' map are
  # off by 4 % (death) to 11 % (immigration).
  numeric <- vapply(seq_along(rates), function(k) {
    step <- replace(0 * rates, k, 1e-5)
    (score(rates + step) - score(rates - step)) / 2e-5
  }, 0)
  expect_equal(unname(exact$gradient), numeric, tolerance = 1e-5)
})

test_that("the entry point that maps a state checks its arguments itself", {
  pieces <- list(1, double(), list(c(0L, 1L), 0L, 2L, 0.5))
  state <- c(10, 4, 0)  # phi, V and m of one species
  map <- function(y = state, p = pieces, b = 1L, scale = 1)
    .Call(tovi:::C_tovi_apply_state_events, y, p, b, scale)
  # Thinning by a half: mean 5, variance 4 / 4 + 10 / 4.
  expect_equal(map(), c(5, 3.5, 0))
  # Two species on the scale 4 (counts: mean 4 phi + 2 m, covariance 4 V):
  # thinning the first by f and adding 7 to the second give counts of mean
  # F mu + d and covariance F C F + F (I - F) diag(mu), the cross term
  # scaled by f once.
  phi <- c(10, 20)
  V <- matrix(c(3, 1, 1, 5), 2)
  m <- c(0.5, -1)
  two <- list(1, double(), list(c(0L, 2L), c(0L, 1L), c(2L, 0L), c(0.3, 7)))
  mapped <- map(c(phi, V[lower.tri(V, diag = TRUE)], m), two, scale = 4)
  mu <- 4 * phi + 2 * m
  F <- diag(c(0.3, 1))
  C <- F %*% (4 * V) %*% F + F %*% (diag(2) - F) %*% diag(mu)
  after <- matrix(0, 2, 2)
  after[lower.tri(after, diag = TRUE)] <- mapped[3:5]
  expect_equal(4 * mapped[1:2] + 2 * mapped[6:7], as.vector(F %*% mu) + c(0, 7))
  expect_equal(after[lower.tri(after, diag = TRUE)], C[lower.tri(C, diag = TRUE)] / 4)
  cases <- list(
    list(list(y = c(1, 2)), "'y' has 2 values but an LNA state needs 3"),
    list(list(y = c(1, 2, 3, 4)), "not the n\\(n \\+ 5\\)/2"),
    list(list(p = pieces[1:2]), "'pieces' must be a list of breaks, numbers and events"),
    list(list(b = 2L), "'break_index' must be between 1 and 1"),
    list(list(scale = 0), "'scale' must be a positive number"),
    list(list(p = list(1, double(), list(c(0L, 1L), 1L, 2L, 0.5))),
         "not a species index in \\[0, 1\\)"))
  for (case in cases)
    expect_error(do.call(map, case[[1]]), case[[2]])
})
