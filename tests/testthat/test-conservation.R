# Conservation laws: found from the stoichiometry, and the LNA reduced to
# the independent species.

mm_model <- function() {
  reactions(bind = "S + E -> SE", unbind = "SE -> S + E", cat = "SE -> P + E")
}
mm_rates <- c(bind = 0.5, unbind = 0.2, cat = 0.3)

# The reduced LNA of Michaelis-Menten written out by hand: S and SE, with
# E = E0 - SE and P = S0 - S - SE, E0 a parameter on the concentration
# scale.
mm_hand <- function() {
  reactions(reaction("S -> SE", rate = "bind * S * (E0 - SE)"),
            reaction("SE -> S", rate = "unbind * SE"),
            reaction("SE -> 0", rate = "cat * SE"))
}

test_that("the laws are an integer basis of the left null space, non-negative where it can be", {
  cases <- list(
    list(model = mm_model(), laws = c("E + SE", "S + SE + P"), dependent = c("E", "P")),
    list(model = reactions(infection = "S + I -> 2 I", recovery = "I -> R"),
         laws = "S + I + R", dependent = "R"),
    list(model = reactions(k_off = "on -> off", k_on = "off -> on",
                           make = "on -> on + M", decay = "M -> 0"), laws = "on + off", dependent = "off"),
    list(model = reactions(bind = "2 A -> B", unbind = "B -> 2 A"), laws = "A + 2 B",
         dependent = "B"),
    # A catalyst that no reaction changes is a law of its own.
    list(model = reactions(k = "S + E -> P + E"), laws = c("E", "S + P"),
         dependent = c("E", "P")),
    list(model = reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                           death = "predator -> 0"), laws = character(), dependent = character())
  )
  for (case in cases) {
    conservation <- case$model$conservation
    expect_identical(as.character(rownames(conservation$laws)), case$laws)
    expect_identical(conservation$dependent, case$dependent)
    S <- case$model$stoichiometry
    expect_true(all(conservation$laws %*% S == 0))
    # X = M X_ind + B T reproduces every state on its laws.
    x <- seq_along(case$model$species) * 3
    names(x) <- case$model$species
    rebuilt <- conservation$map %*% x[conservation$independent] +
      conservation$offset %*% (conservation$laws %*% x)
    expect_equal(drop(rebuilt), unname(x), ignore_attr = TRUE)
    n <- length(conservation$independent)
    expect_identical(case$model$neq, as.integer(n * (n + 5) / 2))
  }
  expect_output(print(mm_model()),
                "Conservation laws: E \\+ SE, S \\+ SE \\+ P\n  the LNA runs on S, SE; E, P follow")

  # A law with a coefficient other than 1, and two dependent candidates
  # that share a law: the block of the dependent species stays invertible.
  chain <- reactions(a = "2 X -> Y", b = "Y + Z -> W", c = "W -> Y + Z")
  laws <- chain$conservation$laws
  expect_true(all(laws %*% chain$stoichiometry == 0))
  expect_identical(qr(laws)$rank, nrow(laws))
  expect_identical(nrow(laws), 2L)
})

test_that("the log-likelihood of Michaelis-Menten equals the hand-reduced LNA", {
  model <- mm_model()
  hand <- mm_hand()
  omega <- 20
  # Two series with different totals, so that each must use its own.
  first <- simulate(model, nsim = 1, seed = 1, times = seq(0, 6, by = 0.5), parameters = mm_rates,
                    initial = c(S = 60, E = 20, SE = 0, P = 0), system_size = omega)
  second <- simulate(model, nsim = 1, seed = 2, times = seq(0, 6, by = 0.5), parameters = mm_rates,
                     initial = c(S = 40, E = 30, SE = 5, P = 10), system_size = omega)
  second$series <- 2L
  data <- rbind(first, second)
  for (method in c("restarting", "non-restarting", "by-interval")) {
    reference <- 0
    for (part in list(first, second)) {
      e0 <- (part$E[1] + part$SE[1]) / omega
      reference <- reference + lna_loglik(hand, part[c("time", "S", "SE")],
                                          c(mm_rates, E0 = e0), method = method,
                                          system_size = omega)
    }
    expect_equal(lna_loglik(model, data, mm_rates, method = method, system_size = omega),
                 reference, tolerance = 1e-6, info = method)
  }
  # The molecules method takes the totals as counts.
  expect_equal(lna_loglik(model, data, mm_rates, method = "molecules", system_size = omega),
               lna_loglik(model, data, mm_rates, system_size = omega), tolerance = 1e-6)

  # The gradient by sensitivities, series by series with their own totals,
  # against central differences (step 1e-6 relative: their error is far
  # below the 1e-5 asked, a gradient that mixed up the totals far above).
  problem <- tovi:::prepare_likelihood(model, data, "restarting", omega)
  gradient <- tovi:::likelihood_gradient(problem, mm_rates)
  difference <- vapply(names(mm_rates), function(k) {
    step <- replace(numeric(3), match(k, names(mm_rates)), 1e-6 * mm_rates[[k]])
    (lna_loglik(model, data, mm_rates + step, system_size = omega) -
       lna_loglik(model, data, mm_rates - step, system_size = omega)) / (2 * step[step > 0])
  }, 0)
  expect_equal(gradient$gradient, difference, tolerance = 1e-5)
  # (The sensitivities take steps of their own: equal to the solver's
  # tolerance.)
  expect_equal(gradient$loglik, lna_loglik(model, data, mm_rates, system_size = omega),
               tolerance = 1e-6)
})

test_that("a row that breaks a conservation law is refused, naming the law, row and series", {
  model <- mm_model()
  data <- simulate(model, nsim = 2, seed = 3, times = 0:4, parameters = mm_rates,
                   initial = c(S = 30, E = 10, SE = 0, P = 0))
  counted <- data
  data$E[8] <- data$E[8] + 1
  message <- paste("row 8 of 'data' \\(series 2\\) breaks the conservation law E \\+ SE:",
                   "it is 11 there but 10 at row 6")
  expect_error(lna_loglik(model, data, mm_rates), message, class = "tovi_error_data")
  # Through the filter, wherever a law's species are all counted exactly:
  # a missing value leaves its row out, noise on a species the law.
  expect_error(lna_loglik(model, data, mm_rates, noise = 0), message, class = "tovi_error_data")
  data$P[7] <- NA
  expect_error(lna_loglik(model, data, mm_rates, noise = 0), message, class = "tovi_error_data")
  counted$S[9] <- counted$S[9] - 1
  expect_error(lna_loglik(model, counted, mm_rates, noise = 0),
               "row 9 .* law S \\+ SE \\+ P: it is 29 there but 30 at row 6",
               class = "tovi_error_data")
  expect_true(is.finite(lna_loglik(model, data, mm_rates, noise = c(E = 1, S = 1))))
})

test_that("trajectories give every species, the dependent ones through the totals", {
  model <- mm_model()
  hand <- mm_hand()
  initial <- c(S = 60, E = 20, SE = 4, P = 6)
  path <- lna_trajectory(model, initial, times = 0:4, parameters = mm_rates, system_size = 10)
  reduced <- lna_trajectory(hand, initial[c("S", "SE")], times = 0:4,
                            parameters = c(mm_rates, E0 = 2.4), system_size = 10)
  expect_equal(path$mean[, c("S", "SE")], reduced$mean, tolerance = 1e-10)
  expect_equal(path$mean[, "E"], 24 - reduced$mean[, "SE"], tolerance = 1e-10)
  expect_equal(path$mean[, "P"], 70 - reduced$mean[, "S"] - reduced$mean[, "SE"],
               tolerance = 1e-10)
  v <- reduced$covariance[, , 5]
  expect_equal(path$covariance["P", "P", 5], v[1, 1] + 2 * v[1, 2] + v[2, 2], tolerance = 1e-10)
  expect_equal(path$covariance["E", "S", 5], -v[1, 2], tolerance = 1e-10)
})

test_that("fits of networks with conservation laws cover the true rates", {
  # Michaelis-Menten, all four species counted.
  model <- mm_model()
  data <- simulate(model, nsim = 4, seed = 11, times = seq(0, 10, by = 0.5), parameters = mm_rates,
                   initial = c(S = 200, E = 50, SE = 0, P = 0), system_size = 50)
  # (From far starts the search can run off to rates so large that the
  # solver fails: a matter of the optimiser, not of the reduction.)
  fit <- lna_fit(model, data, start = c(bind = 0.3, unbind = 0.3, cat = 0.2), system_size = 50)
  limits <- confint(fit)
  expect_true(all(limits[, 1] < mm_rates & mm_rates < limits[, 2]))
  # Its one-step predictions keep every species on its laws: the predicted
  # E + SE is the series' total, with no variance.
  predicted <- predict(fit)
  e <- predicted[predicted$species == "E", ]
  se <- predicted[predicted$species == "SE", ]
  expect_equal(e$mean + se$mean, rep(50, nrow(e)), tolerance = 1e-9)
  expect_equal(e$sd, se$sd, tolerance = 1e-9)
  expect_true(all(is.finite(residuals(fit, type = "raw")$S)))
  # Standardised residuals whiten the independent species S and SE; the
  # dependent E and P follow from them and have none. On the independent
  # block they are the usual Cholesky whitening of the one-step prediction.
  standardised <- residuals(fit)
  expect_true(all(is.finite(standardised$S)) && all(is.finite(standardised$SE)))
  expect_true(all(is.na(standardised$E)) && all(is.na(standardised$P)))
  one <- tovi:::one_step_predictions(fit)[[2]]
  row <- 7L
  block <- one$covariance[c("S", "SE"), c("S", "SE"), row]
  raw <- one$observed[row, c("S", "SE")] - one$mean[row, c("S", "SE")]
  by_hand <- backsolve(chol(block), raw, transpose = TRUE)
  second <- standardised[standardised$series == one$name, ]
  expect_equal(unlist(second[row, c("S", "SE")]), by_hand, tolerance = 1e-10,
               ignore_attr = TRUE)

  # SIR with S, I and R counted.
  sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> R")
  truth <- c(infection = 0.3, recovery = 0.1)
  epidemic <- simulate(sir, nsim = 3, seed = 5, times = seq(0, 30, by = 1), parameters = truth,
                       initial = c(S = 190, I = 10, R = 0), system_size = 200)
  fit <- lna_fit(sir, epidemic, start = c(infection = 0.5, recovery = 0.2), system_size = 200)
  limits <- confint(fit)
  expect_true(all(limits[, 1] < truth & truth < limits[, 2]))

  # A gene switch whose promoter is on or off (on + off = 1).
  switch <- reactions(k_off = "on -> off", k_on = "off -> on", make = "on -> on + M",
                      decay = "M -> 0")
  truth <- c(k_off = 0.2, k_on = 0.3, make = 20, decay = 1)
  expression <- simulate(switch, nsim = 4, seed = 9, times = seq(0, 40, by = 1),
                         parameters = truth, initial = c(on = 0, off = 1, M = 0))
  fit <- lna_fit(switch, expression, start = c(k_off = 0.1, k_on = 0.1, make = 10, decay = 0.5))
  expect_true(fit$convergence$converged)
  # The LNA of a two-state promoter is rough, but the mRNA rates are well
  # determined: within a factor of 1.5.
  expect_true(all(abs(log(coef(fit)[c("make", "decay")] / truth[c("make", "decay")])) < log(1.5)))
})

test_that("LNA paths of Michaelis-Menten match the exact simulator at large counts", {
  model <- mm_model()
  omega <- 500
  initial <- c(S = 500, E = 250, SE = 0, P = 0)
  times <- c(0, 1, 3)
  lna <- simulate(model, nsim = 1000, seed = 21, times = times, parameters = mm_rates,
                  initial = initial, system_size = omega, method = "lna", counts = FALSE)
  exact <- simulate(model, nsim = 1000, seed = 22, times = times, parameters = mm_rates,
                    initial = initial, system_size = omega)
  expect_equal(lna$E + lna$SE, rep(250, nrow(lna)), tolerance = 1e-12)
  for (s in model$species) {
    a <- lna[[s]][lna$time == 3]
    b <- exact[[s]][exact$time == 3]
    # Means within 4 standard errors of their difference; sds within 10 %,
    # several times the sampling error of an sd from 1000 draws (about 2 %),
    # and far below what a covariance mapped without M V M' would miss.
    expect_lt(abs(mean(a) - mean(b)), 4 * sqrt((var(a) + var(b)) / 1000), label = s)
    expect_lt(abs(log(sd(a) / sd(b))), 0.1, label = s)
  }
})

test_that("the filter scores a counted dependent species as an observed combination", {
  model <- mm_model()
  hand <- mm_hand()
  omega <- 20
  data <- simulate(model, nsim = 2, seed = 4, times = seq(0, 5, by = 0.5), parameters = mm_rates,
                   initial = c(S = 60, E = 20, SE = 0, P = 0), system_size = omega)
  # Every species counted without noise, through the filter: the
  # conservation directions have zero predicted variance and are met, so
  # the filter is the restarting method on the independent species (to the
  # solver's tolerance of 1e-6; the two paths integrate apart).
  for (method in c("restarting", "non-restarting"))
    expect_equal(lna_loglik(model, data, mm_rates, method = method, system_size = omega,
                            noise = 0),
                 lna_loglik(model, data, mm_rates, method = method, system_size = omega),
                 tolerance = 1e-5, info = method)

  sigma <- 1.5
  noisy <- data
  set.seed(6)
  for (s in c("S", "E", "SE")) noisy[[s]] <- noisy[[s]] + rnorm(nrow(noisy), 0, sigma)
  by_series <- split(noisy, noisy$series)

  # The independent species seen with noise, the dependent ones given at
  # the start: E0 is the start's E plus the first row's SE.
  got <- lna_loglik(model, noisy[c("series", "time", "S", "SE")], mm_rates, system_size = omega,
                    noise = sigma, initial = c(E = 20, P = 0))
  reference <- sum(vapply(by_series, function(one) {
    lna_loglik(hand, one[c("time", "S", "SE")], c(mm_rates, E0 = (20 + one$SE[1]) / omega),
               system_size = omega, noise = sigma)
  }, 0))
  expect_equal(got, reference, tolerance = 1e-6)

  # The dependent E seen with noise: y_E = E0 - SE + e. By hand that is the
  # combination -SE of the data less the total; the hand model's first row
  # also scores y_E against the given SE = 0 (a density of 0 under the
  # noise), which the full model's first row, fixing E, does not.
  got <- lna_loglik(model, noisy[c("series", "time", "S", "E")], mm_rates, system_size = omega,
                    noise = sigma, initial = c(SE = 0, P = 0), method = "non-restarting")
  reference <- sum(vapply(by_series, function(one) {
    shifted <- data.frame(time = one$time, S = one$S, E = one$E - one$E[1])
    lna_loglik(hand, shifted, c(mm_rates, E0 = one$E[1] / omega), system_size = omega,
               observe = c("S", E = "-SE"), noise = sigma, initial = c(SE = 0),
               method = "non-restarting") - stats::dnorm(0, 0, sigma, log = TRUE)
  }, 0))
  expect_equal(got, reference, tolerance = 1e-6)

  # Filtered and smoothed states hold every species on its laws.
  fit_data <- noisy[noisy$series == 1, c("time", "S", "E")]
  states <- tovi:::filter_smooth(model, fit_data, mm_rates, tovi:::observation_matrix(model, c("S", "E")),
                                 c(sigma, sigma), initial = c(SE = 0, P = 0),
                                 system_size = omega)
  totals <- states$smoothed_mean[, "E"] + states$smoothed_mean[, "SE"]
  expect_equal(totals, rep(totals[1], length(totals)), tolerance = 1e-9)
})

test_that("a fit to noisy partial observations of Michaelis-Menten covers the rates", {
  model <- mm_model()
  omega <- 50
  # Three 95 % limits cover together about 86 % of the time; at seeds 1 to 6
  # they did 5 times, and a fault in the reduction (a wrong total, the
  # dependent P observed without its offset) moves the estimates far off.
  data <- simulate(model, nsim = 3, seed = 1, times = seq(0, 8, by = 0.5), parameters = mm_rates,
                   initial = c(S = 200, E = 50, SE = 0, P = 0), system_size = omega)
  set.seed(1)
  seen <- data[c("series", "time", "S", "P")]
  seen$S <- seen$S + rnorm(nrow(seen), 0, 2)
  seen$P <- seen$P + rnorm(nrow(seen), 0, 2)
  fit <- lna_fit(model, seen, start = c(bind = 0.3, unbind = 0.3, cat = 0.2), system_size = omega,
                 noise = 2, initial = c(E = 50, SE = 0))
  limits <- confint(fit)
  expect_true(all(limits[, 1] < mm_rates & mm_rates < limits[, 2]))
})
