# Incidence quantities: counters of reaction firings between observation
# times, in the filter, the LNA trajectories and exact simulation.

# The Kalman filter of immigration-death, 0 -> A at rate alpha and A -> 0 at
# rate d A (counts), with two counters: C1 of the immigrations and C2 of the
# deaths since the last observation time. The network is linear, so the
# moments of (A, C1, C2) solve a linear system exactly:
#   dmu/dt = S a(mu),  dSigma/dt = J Sigma + Sigma J' + S diag(a(mu)) S',
# with a(mu) = (alpha, d mu_A), propagated here by its matrix exponential.
# y holds per time A observed with Gaussian sd sd_A, and C2 reported
# binomially with probability rho (moment matched at the predicted level:
# mean rho m, variance rho (1 - rho) m). After each update both counters are
# set to 0 with no variance. The first row fixes A (mean y, variance sd_A^2)
# and is not scored; its C2 value is not read.
counted_kalman <- function(y, times, alpha, d, sd_A, rho) {
  moments <- affine_network_moments(rbind(c(1, -1), c(1, 0), c(0, 1)), c(alpha, 0),
                                    rbind(c(0, 0, 0), c(d, 0, 0)))
  mu <- c(y[1, 1], 0, 0)
  Sigma <- diag(c(sd_A^2, 0, 0))
  H <- rbind(c(1, 0, 0), c(0, 0, rho))
  total <- 0
  for (k in seq_along(times)[-1]) {
    moved <- moments$advance(mu, Sigma, times[k] - times[k - 1])
    mu <- moved$mu
    Sigma <- moved$Sigma
    R <- diag(c(sd_A^2, rho * (1 - rho) * max(mu[3], 0)))
    F <- H %*% Sigma %*% t(H) + R
    v <- y[k, ] - drop(H %*% mu)
    total <- total - 0.5 * (2 * log(2 * pi) + determinant(F)$modulus[[1]] +
                              drop(t(v) %*% solve(F, v)))
    gain <- Sigma %*% t(H) %*% solve(F)
    mu <- mu + drop(gain %*% v)
    Sigma <- Sigma - gain %*% H %*% Sigma
    mu[2:3] <- 0
    Sigma[2:3, ] <- 0
    Sigma[, 2:3] <- 0
  }
  total
}

test_that("the filter's log-likelihood of incidence is the counted Kalman filter's", {
  # Tight tolerances: only the solver's error separates the two, far below
  # 1e-10 in the sum at 1e-13.
  model <- reactions(immigration = "0 -> A", death = "A -> 0")
  omega <- 10
  rates <- c(immigration = 30, death = 0.5)
  times <- c(0, 0.5, 1, 2, 2.5, 4, 5, 7)
  observe <- c(A = "A", arrivals = "incidence(immigration)", deaths = "incidence(death)")
  noise <- list(A = 2, arrivals = 0, deaths = obs_binomial("rho"))
  data <- simulate(model, times = times, parameters = c(rates, rho = 0.6),
                   initial = c(A = 400), system_size = omega, seed = 5,
                   observe = observe, noise = noise)
  expect_true(all(is.na(data$deaths[1])) && all(!is.na(data$deaths[-1])))
  # Immigrations are not observed (all NA) in the reference; they count in
  # the model all the same, so the filter runs the same three-state system.
  data$arrivals <- NA_real_
  expected <- counted_kalman(as.matrix(data[c("A", "deaths")]), times,
                             omega * rates[["immigration"]], rates[["death"]], 2, 0.6)
  got <- lna_loglik(model, data, c(rates, rho = 0.6), system_size = omega, observe = observe,
                    noise = noise, rtol = 1e-13, atol = 1e-13)
  expect_lt(abs(got - expected), 1e-10)
  # The first row's incidence is not read: any value there scores the same.
  data$deaths[1] <- 1e6
  expect_equal(lna_loglik(model, data, c(rates, rho = 0.6), system_size = omega,
                          observe = observe, noise = noise, rtol = 1e-13, atol = 1e-13),
               expected, tolerance = 1e-10 / abs(expected))
})

test_that("a fit's predictions from the first row give the increments between times", {
  # Immigrations at the constant rate omega * alpha: each interval's count
  # is Poisson of mean and variance omega * alpha * dt whatever A does, so
  # the prediction is known in closed form. Counters not reset at the
  # observation times would give the cumulative count (twice and more).
  model <- reactions(immigration = "0 -> A", death = "A -> 0")
  omega <- 10
  rates <- c(immigration = 30, death = 0.5)
  times <- c(0, 0.5, 1, 2, 2.5, 4)
  observe <- c(A = "A", arrivals = "incidence(immigration)")
  data <- simulate(model, times = times, parameters = rates, initial = c(A = 400),
                   system_size = omega, seed = 6, observe = observe,
                   noise = list(A = 2, arrivals = 0))
  fit <- lna_fit(model, data, rates, system_size = omega, observe = observe,
                 noise = list(A = 2, arrivals = 1), multistart = 1)
  predicted <- predict(fit, type = "trajectory")
  arrivals <- predicted[predicted$species == "arrivals", ]
  expected <- omega * coef(fit)[["immigration"]] * c(0, diff(times))
  expect_equal(arrivals$mean, expected, tolerance = 1e-6)
  # The sd of the observation adds the noise's variance 1.
  expect_equal(arrivals$sd, sqrt(expected + 1), tolerance = 1e-6)
})

test_that("counters that are never observed leave the other quantities' scores alone", {
  # The non-restarting variant runs phi on along the macroscopic path, so it
  # is not the exact filter of a linear network; what it must still do is
  # carry counters without disturbing the rest of the state.
  model <- reactions(immigration = "0 -> A", death = "A -> 0")
  rates <- c(immigration = 30, death = 0.5)
  data <- simulate(model, times = 0:6, parameters = rates, initial = c(A = 300),
                   system_size = 10, seed = 2)
  data$deaths <- NA_real_
  for (method in c("restarting", "non-restarting")) {
    plain <- lna_loglik(model, data[c("time", "A")], rates, method = method,
                        system_size = 10, observe = "A", noise = 3)
    counted <- lna_loglik(model, data, rates, method = method, system_size = 10,
                          observe = c(A = "A", deaths = "incidence(death)"), noise = 3)
    expect_equal(counted, plain, tolerance = 1e-6, label = method)
  }
})

test_that("the LNA increments of an SIR match exact simulation at large N", {
  # N = 10^4 with 50 infected at the start: the LNA's own error in the
  # increments is then about 1.5 % in the means and 8 % in the variances at
  # the peak (the early phase, with few infected, is where it comes from),
  # and 2000 exact paths add a Monte Carlo error of under 0.5 % in the means
  # and about 3 % in the variances. Tolerances of 3 % and 15 % hold both;
  # counters that are not reset (cumulative counts) or whose covariance is
  # carried over (variances of the cumulative count) miss them many times
  # over. Fixed seed.
  sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> R")
  rates <- c(infection = 1.5, recovery = 0.5)
  initial <- c(S = 9950, I = 50, R = 0)
  times <- c(0, 1, 2, 3, 5, 8)
  observe <- c(cases = "incidence(infection)", recoveries = "incidence(recovery)")
  path <- lna_trajectory(sir, initial, times, rates, system_size = 1e4, observe = observe)
  expect_identical(colnames(path$mean), c("S", "I", "R", "cases", "recoveries"))
  expect_identical(unname(path$mean[1, c("cases", "recoveries")]), c(0, 0))
  paths <- simulate(sir, nsim = 2000, seed = 11, times = times, parameters = rates,
                    initial = initial, system_size = 1e4,
                    observe = c(S = "S", observe))
  expect_true(all(is.na(paths$cases[paths$time == 0])))
  for (quantity in names(observe)) {
    increments <- matrix(paths[[quantity]], length(times))[-1, ]
    lna_variance <- path$covariance[quantity, quantity, -1]
    expect_equal(rowMeans(increments), path$mean[-1, quantity], tolerance = 0.03,
                 label = quantity)
    expect_equal(apply(increments, 1, var), lna_variance, tolerance = 0.15, label = quantity)
  }
  # The counters count what the reactions do: the cases of an interval are
  # the fall of S over it.
  S <- matrix(paths$S, length(times))
  expect_identical(matrix(paths$cases, length(times))[-1, ], -diff(S))
})

test_that("counters stay out of the conservation laws", {
  sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> R")
  counted <- tovi:::incidence_model(sir, list(cases = "infection"))
  # S + cases is constant between resets only: no law may hold it.
  expect_identical(counted$conservation$laws,
                   matrix(c(1L, 1L, 1L, 0L), 1, dimnames = list("S + I + R",
                                                                c("S", "I", "R", "cases"))))
  expect_true("cases" %in% tovi:::state_species(counted))
  expect_identical(counted$stoichiometry["cases", ], c(infection = 1L, recovery = 0L))
})

test_that("a fit of reported incidence simulates data sets of its shape", {
  sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> R")
  truth <- c(infection = 1.5, recovery = 0.5, rho = 0.6)
  initial <- c(S = 9950, I = 50, R = 0)
  observe <- c(cases = "incidence(infection)")
  data <- simulate(sir, times = 0:12, parameters = truth, initial = initial,
                   system_size = 1e4, seed = 3, observe = observe, noise = obs_binomial("rho"))
  fit <- lna_fit(sir, data, truth, system_size = 1e4, observe = observe,
                 noise = obs_binomial("rho"), initial = initial, multistart = 1)
  limits <- confint(fit)
  expect_true(all(limits[, 1] < truth & truth < limits[, 2]))
  sets <- simulate(fit, nsim = 2, seed = 4)
  expect_identical(names(sets[[1]]), c("series", "time", "cases"))
  expect_true(is.na(sets[[1]]$cases[1]))
  expect_true(all(sets[[1]]$cases[-1] == round(sets[[1]]$cases[-1])))
  expect_false(identical(sets[[1]]$cases, sets[[2]]$cases))
})

test_that("incidence is refused where it cannot be scored or read", {
  sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> R")
  data <- data.frame(time = 0:3, cases = c(NA, 5, 9, 4))
  rates <- c(infection = 1.5, recovery = 0.5)
  initial <- c(S = 990, I = 10, R = 0)
  call <- function(observe, method = "restarting")
    lna_loglik(sir, data, rates, method = method, system_size = 1000, observe = observe,
               initial = initial, noise = 1)
  for (method in c("molecules", "by-interval"))
    expect_error(call(c(cases = "incidence(infection)"), method),
                 sprintf("the \"%s\" method cannot score incidence", method),
                 class = "tovi_error_argument")
  refused <- list(
    list(c(cases = "incidence(contact)"), "contact in incidence\\(contact\\) is not a reaction"),
    list("incidence(infection)", "needs a name"),
    list(c(cases = "incidence(infection) + I"), "must be one incidence\\(\\) of reactions"),
    list(c(cases = "incidence(infection, infection)"), "counts a reaction twice"),
    list(c(cases = "incidence(2)"), "takes the names of reactions"),
    list(c(I = "incidence(infection)"), "has the name of a species"),
    list(c(infection = "incidence(infection)"), "has the name of a parameter")
  )
  for (case in refused)
    expect_error(call(case[[1]]), case[[2]], class = "tovi_error_argument")
  expect_error(lna_trajectory(sir, initial, 0:2, rates, observe = "I"),
               "names incidence quantities", class = "tovi_error_argument")
  expect_error(simulate(sir, times = 0:2, parameters = rates, initial = initial,
                        system_size = 1000, method = "lna",
                        observe = c(cases = "incidence(infection)")),
               "the LNA path sampler cannot draw incidence", class = "tovi_error_argument")
  # A species whose name holds the word is observed as any other.
  named <- reactions(k = "0 -> incidence", d = "incidence -> 0")
  counts <- data.frame(time = 0:2, incidence = c(10, 12, 11))
  expect_identical(lna_loglik(named, counts, c(k = 5, d = 0.5), observe = "incidence",
                              noise = 1),
                   lna_loglik(named, counts, c(k = 5, d = 0.5), noise = 1))
})
