# Count and level observation distributions: the filter's moment-matched
# log-likelihood against a closed-form Kalman filter, fits that recover
# reporting and rates, and simulate()'s exact draws.

# The Kalman filter of a linear one-species network written out in closed
# form: dmu/dt = alpha - d mu and dV/dt = alpha + beta mu - 2 d V (counts),
# so that mu(t) = mu_inf + (mu0 - mu_inf) e^(-d t) and
# V(t) = V0 e^(-2 d t) + (alpha + beta mu_inf) (1 - e^(-2 d t)) / (2 d)
#        + beta (mu0 - mu_inf) (e^(-d t) - e^(-2 d t)) / d.
# Quantity i observes coefficient[i] X + offset[i] with scale a[i] and the
# variance sd[i]^2 + b[i] m + c[i] m^2 at the predicted level m (the
# moment matching of ?observation_distributions), restarting at the
# conditioned state. start is the state at the first time, already
# conditioned on the first row.
closed_form_filter <- function(y, times, alpha, d, beta, start, coefficient, offset, law) {
  mu_inf <- alpha / d
  mu <- start$mean
  V <- start$var
  total <- 0
  for (k in seq_along(times)[-1]) {
    e1 <- exp(-d * (times[k] - times[k - 1]))
    e2 <- e1^2
    V <- V * e2 + (alpha + beta * mu_inf) * (1 - e2) / (2 * d) + beta * (mu - mu_inf) * (e1 - e2) / d
    mu <- mu_inf + (mu - mu_inf) * e1
    m <- pmax(coefficient * mu + offset, 0)
    H <- law$a * coefficient
    R <- diag(law$sd^2 + law$b * m + law$c * m^2, length(m))
    F <- H %*% t(H) * V + R
    v <- y[k, ] - law$a * (coefficient * mu + offset)
    total <- total - 0.5 * (length(v) * log(2 * pi) + determinant(F)$modulus[[1]] +
                              drop(t(v) %*% solve(F, v)))
    gain <- V * t(H) %*% solve(F)
    mu <- mu + drop(gain %*% v)
    V <- V - drop(gain %*% H) * V
  }
  total
}

# (a, b, c) of each distribution at its values, as ?observation_distributions
# writes them, and the sd.
reference_law <- function(family, value = NA, sd = 0) {
  switch(family,
         normal = list(a = 1, b = 0, c = 0, sd = sd),
         poisson = list(a = 1, b = 1, c = 0, sd = 0),
         binomial = list(a = value, b = value * (1 - value), c = 0, sd = 0),
         nbinom = list(a = 1, b = 1, c = 1 / value, sd = 0),
         proportional = list(a = 1, b = 0, c = value^2, sd = sd))
}
combined_law <- function(laws) {
  lapply(stats::setNames(nm = c("a", "b", "c", "sd")), function(part)
    vapply(laws, `[[`, 0, part))
}

immigration_death <- function() reactions(immigration = "0 -> A", death = "A -> 0")
isomerisation <- function() reactions(forward = "A -> B", back = "B -> A")

distribution_cases <- list(
  list(name = "gaussian sd", noise = 3, extra = numeric(), law = reference_law("normal", sd = 3)),
  list(name = "poisson", noise = obs_poisson(), extra = numeric(), law = reference_law("poisson")),
  list(name = "binomial", noise = obs_binomial("rho"), extra = c(rho = 0.4),
       law = reference_law("binomial", 0.4)),
  list(name = "negative binomial", noise = obs_nbinom("k"), extra = c(k = 20),
       law = reference_law("nbinom", 20)),
  list(name = "proportional", noise = obs_proportional("cv"), extra = c(cv = 0.1),
       law = reference_law("proportional", 0.1)),
  list(name = "proportional plus sd", noise = obs_proportional(0.05, sd = "s"),
       extra = c(s = 2), law = reference_law("proportional", 0.05, sd = 2))
)

test_that("each distribution's filter log-likelihood is the closed-form Kalman filter's", {
  # Tight tolerances: the solver's error, not the filter, is all that
  # separates the two, and at 1e-13 it is far below 1e-10 in the sum.
  model <- immigration_death()
  omega <- 10
  rates <- c(immigration = 30, death = 0.5)
  times <- seq(0, 12, by = 0.5)
  tolerance <- list(rtol = 1e-13, atol = 1e-13)
  for (case in distribution_cases) {
    data <- simulate(model, times = times, parameters = c(rates, case$extra),
                     initial = c(A = 400), system_size = omega, seed = 3, noise = case$noise)
    y <- as.matrix(data["A"])
    # The first row fixes the open species: mean y / a, variance R / a^2 at
    # the level y / a, and no term of its own.
    law <- case$law
    level <- max(y[1, 1] / law$a, 0)
    start <- list(mean = y[1, 1] / law$a,
                  var = (law$sd^2 + law$b * level + law$c * level^2) / law$a^2)
    expected <- closed_form_filter(y, times, omega * rates[["immigration"]], rates[["death"]],
                                   rates[["death"]], start, 1, 0, law)
    got <- lna_loglik(model, data, c(rates, case$extra), system_size = omega, noise = case$noise,
                      rtol = tolerance$rtol, atol = tolerance$atol)
    expect_lt(abs(got - expected), 1e-10, label = case$name)
  }

  # Two quantities of different distributions at once, one a multiple of
  # the species, with a missing-free joint update.
  noise <- list(A = obs_poisson(), twice = obs_proportional("cv", sd = 1))
  data <- simulate(model, times = times, parameters = c(rates, cv = 0.08),
                   initial = c(A = 400), system_size = omega, seed = 4,
                   observe = c(A = "A", twice = "2 * A"), noise = noise)
  y <- as.matrix(data[c("A", "twice")])
  law <- combined_law(list(reference_law("poisson"), reference_law("proportional", 0.08, 1)))
  # The first row, one open state and two observations of it: the part of
  # the row that the state cannot explain, N'y with N orthogonal to H, is
  # scored, and the state is the generalised least-squares estimate.
  level <- pmax(y[1, ] / law$a, 0)
  R1 <- law$sd^2 + law$b * level + law$c * level^2
  H <- c(1, 2)
  N <- c(-2, 1) / sqrt(5)
  first <- dnorm(sum(N * y[1, ]), 0, sqrt(sum(N^2 * R1)), log = TRUE)
  precision <- sum(H^2 / R1)
  start <- list(mean = sum(H * y[1, ] / R1) / precision, var = 1 / precision)
  expected <- closed_form_filter(y, times, omega * rates[["immigration"]], rates[["death"]],
                                 rates[["death"]], start, H, c(0, 0), law)
  got <- lna_loglik(model, data, c(rates, cv = 0.08), system_size = omega, noise = noise,
                    observe = c(A = "A", twice = "2 * A"), rtol = 1e-13, atol = 1e-13)
  expect_lt(abs(got - first - expected), 1e-10)
})

test_that("a dependent species of a conservation law is observed through the law's total", {
  # B = N - A is not integrated; its level, and the scaled offset of
  # binomial reporting, come from the total. The closed form follows B
  # itself: dB/dt = forward N - (forward + back) B, with the diffusion
  # forward N + (back - forward) B. Both species start given, so the first
  # row is scored against them at its own level.
  model <- isomerisation()
  rates <- c(forward = 0.3, back = 0.1)
  times <- seq(0, 10, by = 0.5)
  initial <- c(A = 300, B = 200)
  for (case in distribution_cases[c(2, 3, 4)]) {
    data <- simulate(model, times = times, parameters = c(rates, case$extra), initial = initial,
                     seed = 5, observe = "B", noise = case$noise)
    y <- as.matrix(data["B"])
    law <- case$law
    level <- max(y[1, 1] / law$a, 0)
    first <- dnorm(y[1, 1], law$a * initial[["B"]],
                   sqrt(law$b * level + law$c * level^2), log = TRUE)
    total <- sum(initial)
    expected <- first +
      closed_form_filter(y, times, rates[["forward"]] * total, sum(rates),
                         rates[["back"]] - rates[["forward"]],
                         list(mean = initial[["B"]], var = 0), 1, 0, law)
    got <- lna_loglik(model, data, c(rates, case$extra), observe = "B", noise = case$noise,
                      initial = initial, rtol = 1e-13, atol = 1e-13)
    expect_lt(abs(got - expected), 1e-10, label = case$name)
  }
})

test_that("fits of Poisson and binomially reported counts recover the parameters", {
  # Four series of 31 times each. The tolerance is statistical: each
  # estimate within 3 of its standard errors of the truth on the scale the
  # fit works on (log; logit for rho), which a correct filter misses with
  # probability about 0.003 per parameter; the standard errors themselves
  # must be small, so that a filter that mis-scales the mean (rho left out)
  # or the variance cannot pass. The seed is fixed.
  model <- immigration_death()
  rates <- c(immigration = 20, death = 0.4)
  times <- seq(0, 15, by = 0.5)
  recovered <- function(fit, truth) {
    scales <- tovi:::fit_scales(fit$problem, names(truth))
    se <- sqrt(diag(vcov(fit)))[names(truth)]
    expect_true(all(se < 0.2))
    z <- (tovi:::to_working(coef(fit)[names(truth)], scales) - tovi:::to_working(truth, scales)) / se
    expect_true(all(abs(z) < 3), label = paste(names(truth), signif(z, 3), collapse = ", "))
  }

  # Binomial reporting: from a known start the level fixes rho.
  truth <- c(rates, rho = 0.3)
  data <- simulate(model, nsim = 4, times = times, parameters = truth, initial = c(A = 200),
                   system_size = 10, seed = 11, observe = "A", noise = obs_binomial("rho"))
  fit <- lna_fit(model, data, start = c(immigration = 10, death = 0.2, rho = 0.5),
                 system_size = 10, noise = obs_binomial("rho"), initial = c(A = 200),
                 multistart = 1)
  recovered(fit, truth)
  # Wald limits on the logit scale stay inside (0, 1); the profile, which
  # walks on the same scale, nearly agrees with them here (the likelihood
  # of logit(rho) is close to quadratic with 120 observations).
  wald <- confint(fit)["rho", ]
  expect_true(wald[[1]] > 0 && wald[[2]] < 1)
  profiled <- confint(fit, "rho", method = "profile", points = 4)
  expect_equal(unname(profiled[1, ]), unname(wald), tolerance = 0.02)
  expect_error(lna_posterior(model, data, prior = list(immigration = prior_lognormal(3, 1),
                                                       death = prior_lognormal(-1, 1),
                                                       rho = prior_lognormal(0, 1)),
                             system_size = 10, noise = obs_binomial("rho"), initial = c(A = 200)),
               class = "tovi_error_argument", "reporting probability rho must lie within 0 and 1")
  expect_identical(update(fit, multistart = 1)$coefficients, fit$coefficients)
  expect_error(lna_fit(model, data, start = c(immigration = 10, death = 0.2, rho = 1.5),
                       system_size = 10, noise = obs_binomial("rho"), initial = c(A = 200)),
               class = "tovi_error_argument", "strictly between 0 and 1")

  # Poisson counts: the first row fixes the state.
  data <- simulate(model, nsim = 4, times = times, parameters = rates, initial = c(A = 50),
                   system_size = 10, seed = 12, noise = obs_poisson())
  fit <- lna_fit(model, data, start = c(immigration = 10, death = 0.2), system_size = 10,
                 noise = obs_poisson(), multistart = 1)
  recovered(fit, rates)
  # The fit's own simulate() draws from the exact distribution: whole
  # counts, where the moment-matched Gaussian would give none.
  sets <- simulate(fit, nsim = 2, seed = 1)
  observed <- unlist(lapply(sets, `[[`, "A"))
  expect_true(all(observed == round(observed) & observed >= 0))
})

test_that("simulate() draws observations from the exact distributions", {
  # A species that never changes (its one rate is 0) holds the level at
  # m = 500, so the 10000 observations of each case are independent draws
  # of one distribution. Tolerance: 4 standard errors of the sample mean
  # and of the sample variance (from the sample's fourth central moment),
  # which a correct draw misses with probability about 6e-5 per check,
  # while a wrong scale (the level unreported, variance m instead of
  # rho (1 - rho) m, m + m^2 / k taken as m) is off by tens of them.
  model <- reactions(loss = "A -> 0")
  m <- 500
  cases <- list(
    list(noise = obs_binomial(0.3), mean = 0.3 * m, var = 0.3 * 0.7 * m, counts = TRUE),
    list(noise = obs_poisson(), mean = m, var = m, counts = TRUE),
    list(noise = obs_nbinom("k"), extra = c(k = 5), mean = m, var = m + m^2 / 5, counts = TRUE),
    list(noise = obs_proportional(0.2, sd = 3), mean = m, var = 9 + 0.04 * m^2, counts = FALSE),
    list(noise = 4, mean = m, var = 16, counts = FALSE))
  for (case in cases) {
    draws <- simulate(model, nsim = 100, times = seq(0, 99), parameters = c(loss = 0, case$extra),
                      initial = c(A = m), seed = 21, noise = case$noise)
    y <- draws$A
    n <- length(y)
    expect_true(all(attr(draws, "counts")$A == m))
    centred <- y - mean(y)
    fourth <- mean(centred^4)
    label <- format(case$noise)
    expect_lt(abs(mean(y) - case$mean), 4 * sqrt(case$var / n), label = label)
    expect_lt(abs(stats::var(y) - case$var), 4 * sqrt((fourth - stats::var(y)^2) / n),
              label = label)
    if (case$counts) expect_true(all(y == round(y) & y >= 0), label = label)
  }
  expect_error(simulate(model, times = 0:2, parameters = c(loss = 0), initial = c(A = 5),
                        noise = obs_nbinom("k")),
               class = "tovi_error_argument", "'parameters' must give k")
})

test_that("distributions and their values are checked", {
  expect_error(obs_binomial(1.5), class = "tovi_error_argument", "'rho' must be a probability")
  expect_error(obs_nbinom(0), class = "tovi_error_argument", "'k' must be a finite number above 0")
  expect_error(obs_proportional(-1), class = "tovi_error_argument", "'cv'")
  expect_error(obs_proportional(0.1, sd = c("a", "b")), class = "tovi_error_argument", "'sd'")
  expect_identical(format(obs_proportional("cv", sd = 2)), "obs_proportional(cv = \"cv\", sd = 2)")

  model <- immigration_death()
  data <- data.frame(time = 0:3, A = c(40, 42, 39, 41))
  rates <- c(immigration = 20, death = 0.5)
  expect_error(lna_loglik(model, data, c(rates, rho = 0), noise = obs_binomial("rho")),
               class = "tovi_error_argument", "the parameter rho of 'noise' must be a probability")
  expect_error(lna_loglik(model, data, rates, noise = list(A = "poisson")),
               class = "tovi_error_argument", "'parameters'")
  expect_error(lna_loglik(model, data, rates, noise = list(A = list(1))),
               class = "tovi_error_argument", "observation distributions")
  # A Poisson observation is not an exact count: the exact methods refuse it.
  expect_error(lna_loglik(model, data, rates, method = "molecules", noise = obs_poisson()),
               class = "tovi_error_argument", "needs every species counted exactly")
  # A rate of Poisson observations at level 0 predicts no variance: an
  # observation of 0 there is exact, anything else contradicts it.
  zero <- data.frame(time = 0:2, A = c(0, 0, 3))
  expect_identical(suppressWarnings(lna_loglik(reactions(death = "A -> 0"), zero, c(death = 1),
                                               noise = obs_poisson())), -Inf)
})
