# The observation-model filter (partial observation, measurement noise, the
# first row's state, degenerate predictions), against calclik where the two
# must agree and against a Kalman filter written here from the closed-form
# moments of linear networks.

filter_loglik <- tovi:::filter_loglik
observation_matrix <- tovi:::observation_matrix

calclik_of <- function(model, data, parameters, method, system_size) {
  values <- as.matrix(data[, c("time", model$species)])
  storage.mode(values) <- "double"
  capture.output(value <- .Call(
    "calclik", tovi:::model_symbols(model)$lna$address, length(parameters), model$neq,
    as.integer(system_size), 1e-6, 1e-6, as.double(t(values)), nrow(values), ncol(values),
    rep(1L, length(parameters)), unname(as.double(parameters)), as.integer(method),
    PACKAGE = "tovi"))
  value
}

lotka_volterra <- function() reactions(birth = "prey -> 2 prey",
                                       predation = "prey + predator -> 2 predator",
                                       death = "predator -> 0")

test_that("full observation without noise reduces to calclik's methods 1 and 4", {
  # Both start every interval from the same state, bit for bit, and run the
  # same integrations; only the normal density is computed differently
  # (pivoted Cholesky here, LU there), which leaves rounding far below 1e-10.
  chain <- reactions(k1 = "0 -> A", k2 = "A -> B", k3 = "B -> C", k4 = "C -> 0",
                     k5 = "A + C -> C")
  cases <- list(
    list(model = lotka_volterra(), data = read.csv(tovi_example()),
         parameters = c(birth = 0.5, predation = 0.5, death = 0.3), omega = 200),
    list(model = chain,
         data = data.frame(time = c(0, 0.4, 1, 1.8, 2.5), A = c(30, 36, 33, 35, 31),
                           B = c(18, 22, 25, 21, 24), C = c(14, 15, 19, 18, 17)),
         parameters = c(k1 = 2, k2 = 0.5, k3 = 0.8, k4 = 1, k5 = 0.05), omega = 10)
  )
  for (case in cases) {
    P <- observation_matrix(case$model)
    for (variant in c(restarting = 1L, "non-restarting" = 4L)) {
      expected <- calclik_of(case$model, case$data, case$parameters, variant, case$omega)
      got <- filter_loglik(case$model, case$data, case$parameters, P,
                           variant = names(which(c(restarting = 1L, "non-restarting" = 4L) == variant)),
                           system_size = case$omega)
      expect_equal(got, expected, tolerance = 1e-10,
                   label = paste(length(case$model$species), "species, method", variant))
    }
  }
})

# A Kalman filter for independent immigration-death species (0 -> X_i at k_i,
# X_i -> 0 at d_i X_i), from the closed-form moments: over dt, with
# p_i = exp(-d_i dt) and a_i = Omega k_i / d_i, X_i = a_i + (x_i - a_i) p_i
# + noise of variance a_i (1 - p_i) + c_i p_i (1 - p_i), where c_i is the
# count the macroscopic solution starts the interval from: the conditioned
# mean when it restarts, the running solution a_i + (c_i - a_i) p_i when
# not. So the transition is linear with the propagator diag(p).
kalman_immigration_death <- function(times, y, P, sigma, k, d, omega, mean, cov,
                                     restarting = TRUE, score_first = FALSE) {
  update <- function(mean, cov, obs) {
    seen <- !is.na(obs)
    if (!any(seen)) return(list(mean = mean, cov = cov, loglik = 0))
    H <- P[seen, , drop = FALSE]
    F <- H %*% cov %*% t(H) + diag(sigma[seen]^2, sum(seen))
    v <- obs[seen] - drop(H %*% mean)
    gain <- cov %*% t(H) %*% solve(F)
    list(mean = mean + drop(gain %*% v), cov = cov - gain %*% H %*% cov,
         loglik = -0.5 * (sum(seen) * log(2 * pi) + as.numeric(determinant(F)$modulus) + sum(v * solve(F, v))))
  }
  a <- omega * k / d
  total <- 0
  if (score_first) {
    step <- update(mean, cov, y[, 1])
    mean <- step$mean; cov <- step$cov; total <- step$loglik
  }
  macro <- mean
  steps <- list(list(mean = mean, cov = cov))
  for (j in seq_along(times)[-1]) {
    p <- exp(-d * (times[j] - times[j - 1]))
    start <- if (restarting) mean else macro
    predicted_mean <- a + (mean - a) * p
    predicted_cov <- diag(p, length(p)) %*% cov %*% diag(p, length(p)) +
      diag(a * (1 - p) + start * p * (1 - p), length(p))
    macro <- a + (start - a) * p
    step <- update(predicted_mean, predicted_cov, y[, j])
    total <- total + step$loglik
    mean <- step$mean; cov <- step$cov
    steps[[j]] <- list(mean = mean, cov = cov, predicted_mean = predicted_mean,
                       predicted_cov = predicted_cov, propagator = diag(p, length(p)))
  }
  list(loglik = total, steps = steps)
}

two_species <- function() reactions(kA = "0 -> A", dA = "A -> 0", kB = "0 -> B", dB = "B -> 0")

# Counts that wander around the steady state; the filter and the reference
# see the same numbers, so they need not come from the model.
two_species_data <- data.frame(
  time = c(0, 0.3, 0.9, 1.4, 2.2, 3.0, 3.1, 4.5),
  A = c(40, 44, NA, 51, 47, 55, 53, 49),
  total = c(70, 77, 85, 83, NA, 95, 92, 90)
)

test_that("noisy and combined observations match a Kalman filter on closed-form moments", {
  model <- two_species()
  rates <- c(kA = 2, dA = 0.4, kB = 1.5, dB = 0.6)
  omega <- 10
  P <- observation_matrix(model, c("A", total = "A + B"))
  k <- rates[c("kA", "kB")]
  d <- rates[c("dA", "dB")]
  y <- t(as.matrix(two_species_data[, c("A", "total")]))
  sigma <- c(1.5, 2.5)
  # The first row with both species open: A = yA - eA, B = ytotal - yA - etotal + eA.
  first <- y[, 1]
  open_mean <- c(first[1], first[2] - first[1])
  open_cov <- matrix(c(sigma[1]^2, -sigma[1]^2, -sigma[1]^2, sum(sigma^2)), 2)
  prior_mean <- c(A = 38, B = 33)
  prior_var <- c(A = 16, B = 25)

  cases <- list(
    list(label = "noise, first row fixes both", sigma = sigma, initial = NULL,
         mean = open_mean, cov = open_cov, score_first = FALSE),
    list(label = "no noise, first row fixes both", sigma = c(0, 0), initial = NULL,
         mean = c(first[1], first[2] - first[1]), cov = matrix(0, 2, 2), score_first = FALSE),
    list(label = "noise, prior with variance scored on the first row", sigma = sigma,
         initial = list(mean = prior_mean, variance = prior_var), mean = prior_mean,
         cov = diag(prior_var), score_first = TRUE),
    list(label = "noise on the total only, B fixed by the total", sigma = c(0, 2),
         initial = c(A = 40), mean = c(40, first[2] - 40), cov = diag(c(0, 4)),
         score_first = FALSE)
  )
  for (case in cases) {
    for (variant in c("restarting", "non-restarting")) {
      expected <- kalman_immigration_death(
        two_species_data$time, y, unname(P), case$sigma, k, d, omega, unname(case$mean),
        unname(case$cov), restarting = variant == "restarting",
        score_first = case$score_first)$loglik
      got <- filter_loglik(model, two_species_data, rates, P, case$sigma, case$initial,
                           variant = variant, system_size = omega, rtol = 1e-10, atol = 1e-10)
      # The LNA moments of a linear network are the closed forms above; the
      # solver at 1e-10 leaves a few 1e-12 of relative error in the total,
      # and 1e-9 leaves room for that while a wrong variant (restarting for
      # non-restarting) or a dropped noise term misses by more than 1e-4.
      expect_equal(got, expected, tolerance = 1e-9, label = paste(case$label, variant))
    }
  }
  # A deliberate slip the tolerance must catch: scoring the noisy total as if
  # it were exact moves the log-likelihood by far more than 1e-7.
  slip <- filter_loglik(model, two_species_data, rates, P, c(1.5, 0), NULL, system_size = omega)
  expect_gt(abs(slip - filter_loglik(model, two_species_data, rates, P, sigma, NULL,
                                     system_size = omega)), 1e-3)

  # Replicates: each series starts from its own first row, with its own
  # initial entry, and the log-likelihoods add.
  second <- transform(two_species_data[1:5, ], time = time + 10, A = A - 5)
  stacked <- rbind(cbind(two_species_data, series = "a"), cbind(second, series = "b"))
  initials <- list(c(A = 40), list(mean = c(A = 30, B = 30), variance = c(A = 4, B = 4)))
  expect_equal(
    filter_loglik(model, stacked, rates, P, c(0, 2), initials, system_size = omega),
    filter_loglik(model, two_species_data, rates, P, c(0, 2), initials[[1]], system_size = omega) +
      filter_loglik(model, second, rates, P, c(0, 2), initials[[2]], system_size = omega),
    tolerance = 1e-14)
})

test_that("the smoother matches a Rauch-Tung-Striebel pass on closed-form moments", {
  model <- two_species()
  rates <- c(kA = 2, dA = 0.4, kB = 1.5, dB = 0.6)
  P <- observation_matrix(model, c(total = "A + B"))
  data <- two_species_data[, c("time", "total")]
  data$total[5] <- 88
  initial <- list(mean = c(A = 45, B = 25), variance = c(A = 9, B = 9))
  for (variant in c("restarting", "non-restarting")) {
    got <- tovi:::filter_smooth(model, data, rates, P, 1, initial, variant, system_size = 10,
                                rtol = 1e-10, atol = 1e-10)
    reference <- kalman_immigration_death(data$time, t(as.matrix(data["total"])), unname(P), 1,
                                          rates[c("kA", "kB")], rates[c("dA", "dB")], 10,
                                          c(45, 25), diag(c(9, 9)),
                                          restarting = variant == "restarting",
                                          score_first = TRUE)
    steps <- reference$steps
    count <- length(steps)
    mean <- steps[[count]]$mean
    cov <- steps[[count]]$cov
    smoothed_mean <- matrix(0, count, 2)
    smoothed_sd <- smoothed_mean
    smoothed_mean[count, ] <- mean
    smoothed_sd[count, ] <- sqrt(diag(cov))
    for (j in (count - 1L):1L) {
      nxt <- steps[[j + 1L]]
      gain <- steps[[j]]$cov %*% t(nxt$propagator) %*% solve(nxt$predicted_cov)
      mean <- steps[[j]]$mean + drop(gain %*% (mean - nxt$predicted_mean))
      cov <- steps[[j]]$cov + gain %*% (cov - nxt$predicted_cov) %*% t(gain)
      smoothed_mean[j, ] <- mean
      smoothed_sd[j, ] <- sqrt(diag(cov))
    }
    # Solver error at 1e-10 again; a cross-covariance off by 10 % moves the
    # smoothed moments by far more than 1e-7.
    expect_equal(got$loglik, reference$loglik, tolerance = 1e-9, label = variant)
    expect_equal(unname(got$smoothed_mean), smoothed_mean, tolerance = 1e-7, label = variant)
    expect_equal(unname(got$smoothed_sd), smoothed_sd, tolerance = 1e-7, label = variant)
    # Only the total is seen, so the smoother must move the species apart
    # from their filtered values at the earlier times.
    expect_gt(max(abs(got$smoothed_mean - got$filtered_mean)[1:(count - 1L), ]), 0.1)
  }
})

sir_model <- function() reactions(infection = "S + I -> 2 I", recovery = "I -> R")

test_that("an absorbed infection is scored exactly, and a contradiction is -Inf", {
  sir <- sir_model()
  rates <- c(infection = 1.5, recovery = 0.5)
  series <- data.frame(time = 0:6, S = c(990, 985, 983, 983, 983, 983, 983),
                       I = c(10, 8, 3, 0, 0, 0, 0))
  series$total <- 1000
  seen <- observation_matrix(sir, c("S", "I"))
  all_three <- observation_matrix(sir, c("S", "I", total = "S + I + R"))
  loglik <- function(data, P = seen, sigma = 0, variant = "restarting",
                     initial = if (nrow(P) == 2L) c(R = 0) else NULL)
    filter_loglik(sir, data, rates, P, rep(sigma, nrow(P)), initial, variant,
                  system_size = 1000, atol = 1e-6 / 1000)  # lna_loglik()'s default in counts

  # Once I is 0 nothing can happen: every later prediction has zero
  # variance and is met, so the later rows add exactly nothing.
  until_absorbed <- loglik(series[1:4, ])
  expect_true(is.finite(until_absorbed))
  expect_identical(loglik(series), until_absorbed)
  # The conserved total adds a direction of zero variance that the data meet,
  # whether it is observed as such or through all three species (scored on
  # the independent species S and I, with R through the total).
  expect_equal(loglik(series, all_three), until_absorbed, tolerance = 1e-12)
  every_species <- observation_matrix(sir)
  counted <- transform(series, R = total - S - I)
  expect_equal(loglik(counted, every_species), until_absorbed, tolerance = 1e-12)
  # Exactly counted, up to the absorption, the same rows are the restarting
  # method's (to the solver's tolerance of 1e-6: the two integrate apart).
  expect_equal(lna_loglik(sir, counted[1:4, c("time", "S", "I", "R")], rates,
                          system_size = 1000), until_absorbed, tolerance = 1e-5)

  contradictions <- list(
    "I comes back" = within(series, I[6] <- 1),
    "S moves after the infection ended" = within(series, S[5] <- 982),
    "the total changes" = within(series, total[3] <- 1001)
  )
  for (case in names(contradictions)) {
    for (variant in c("restarting", "non-restarting")) {
      P <- if (case == "the total changes") all_three else seen
      if (variant == "non-restarting" && case != "the total changes") next
      expect_identical(loglik(contradictions[[case]], P, variant = variant), -Inf,
                       label = paste(case, variant))
    }
  }
  # With measurement noise the same rows are merely unlikely.
  noisy <- loglik(contradictions[["I comes back"]], sigma = 0.5)
  expect_true(is.finite(noisy))

  smooth <- tovi:::filter_smooth(sir, series, rates, seen, c(0, 0), c(R = 0), system_size = 1000)
  expect_equal(unname(smooth$smoothed_mean[, "I"]), series$I)
  expect_identical(unname(smooth$smoothed_sd[4:7, c("S", "I")]), matrix(0, 4, 2))
  expect_equal(unname(smooth$smoothed_mean[4:7, "R"]), rep(17, 4), tolerance = 1e-6)
})

test_that("the first row fixes the state", {
  model <- two_species()
  start <- tovi:::filter_initial
  P <- observation_matrix(model, c(total = "A + B"))
  got <- start(model, P, 0, c(total = 70), c(A = 30))
  expect_equal(got$mean, c(A = 30, B = 40))
  expect_equal(unname(got$cov), matrix(0, 2, 2))
  expect_identical(got$loglik, 0)

  # A parameter supplies the open count; the noise of the total goes to B.
  got <- start(model, P, 2, c(total = 70), list(mean = c(A = "A0")), c(A0 = 25))
  expect_equal(got$mean, c(A = 25, B = 45))
  expect_equal(unname(got$cov), diag(c(0, 4)))

  # Both species given exactly: the row is an exact observation of a known
  # total, met or contradicted.
  both <- start(model, P, 0, c(total = 70), c(A = 30, B = 40))
  expect_identical(both$loglik, 0)
  expect_identical(start(model, P, 0, c(total = 71), c(A = 30, B = 40))$loglik, -Inf)

  # A correlated prior on both is an ordinary Gaussian observation of the
  # total: variance 4 + 9 + 2 x 1, gain (4 + 1, 1 + 9) / 15.
  prior <- list(mean = c(B = 40, A = 30), variance = matrix(c(9, 1, 1, 4), 2,
                                                            dimnames = list(c("B", "A"), c("B", "A"))))
  got <- start(model, P, 0, c(total = 71), prior)
  expect_equal(got$loglik, dnorm(71, 70, sqrt(15), log = TRUE), tolerance = 1e-14)
  expect_equal(got$mean, c(A = 30 + 5 / 15, B = 40 + 10 / 15), tolerance = 1e-14)
  expect_equal(unname(got$cov), matrix(c(4, 1, 1, 9), 2) - tcrossprod(c(5, 10)) / 15,
               tolerance = 1e-14)

  expect_error(start(model, P, 0, c(total = 70), NULL),
               "'initial' leaves A, B open, and the first row's observations do not fix them all")
  expect_error(start(model, P, 0, c(total = NA), c(A = 3)),
               "species B is not observed, so the first row of a series does not determine it")
  expect_identical(observation_matrix(model, c("B", diff = "2 * A - (B + A)", half = "A * 0.5")),
                   matrix(c(0, 1, 0.5, 1, -1, 0), 3, dimnames = list(c("B", "diff", "half"),
                                                                      c("A", "B"))))
  noise <- tovi:::observation_noise
  expect_identical(noise(P, 2), 2)
  expect_identical(noise(observation_matrix(model, c("A", "B")), c(B = 3)), c(0, 3))
  expect_error(noise(P, c(A = 1)), "'noise' names A, which is not observed \\(total\\)")
  expect_error(observation_matrix(model, c("A + B")), "needs a name")
  expect_error(observation_matrix(model, c(x = "A * B")), "not a linear combination")
  expect_error(observation_matrix(model, c(x = "A + C")), "C in A \\+ C is not a species")
})

test_that("the filter's entry point names every bad argument", {
  model <- lotka_volterra()
  deriv <- tovi:::model_symbols(model)$lna$address
  good <- list(model = deriv, parameters = c(0.5, 0.5, 0.3), n = 2L, system_size = 200L,
               rtol = 1e-6, atol = 1e-6, variant = 1L, times = c(0, 1, 2),
               observations = matrix(c(150, NA, 155, 1, 160, 2), 2), P = diag(2),
               sigma = c(0, 1), initial_mean = c(150, 160), initial_cov = matrix(0, 2, 2),
               keep = FALSE, law = NULL, offset = NULL, breaks = double(),
               numbers = double(), events = NULL)
  call <- function(args) do.call(.Call, c(list(tovi:::C_tovi_filter), unname(args)))
  expect_true(is.finite(call(good)))
  kept <- call(replace(good, "keep", list(TRUE)))
  expect_identical(dim(kept$predicted_cov), c(2L, 2L, 3L))
  expect_identical(dim(kept$cross_cov), c(2L, 2L, 2L))

  bad <- list(
    list("model", "not a pointer", "'model' must be an external pointer"),
    list("parameters", c(0.5, NA, 0.3), "'parameters' has a missing value at position 2"),
    list("n", 2, "'n' must be an integer"),
    list("n", 0L, "'n' must be from 1 to 1000"),
    list("system_size", 0L, "'system_size' must be at least 1"),
    list("rtol", -1, "'rtol' must be a finite number above 0"),
    list("atol", Inf, "'atol' must be a finite number above 0"),
    list("variant", 2L, "'variant' must be 1 \\(restarting\\) or 4"),
    list("times", c(0, 2, 1), "'times' must increase"),
    list("times", c(0, NA, 2), "'times' has a missing value"),
    list("observations", c(150, 160, 155), "'observations' has 3 values but q x T"),
    list("observations", matrix(c(150, Inf, 1, 2, 3, 4), 2), "'observations' has an infinite value"),
    list("P", diag(3), "'P' has 9 values"),
    list("P", matrix(1, 1, 4), "'P' must be a 2 x 2 matrix"),
    list("sigma", c(0, -1), "'sigma' must be at least 0"),
    list("sigma", numeric(), "'sigma' must be a double vector"),
    list("initial_mean", 150, "'initial_mean' has 1 values but n needs 2"),
    list("initial_cov", matrix(c(1, 2, 3, 1), 2), "'initial_cov' is not symmetric"),
    list("initial_cov", matrix(c(-1, 0, 0, 1), 2), "'initial_cov' has a negative variance"),
    list("keep", NA, "'keep' must be TRUE or FALSE")
  )
  for (case in bad) {
    args <- good
    args[[case[[1]]]] <- case[[2]]
    expect_error(call(args), paste0("^tovi_filter: ", case[[3]]), label = case[[1]])
  }

  # A single time: the initial state is all there is.
  single <- call(modifyList(good, list(times = 0, observations = matrix(c(150, 160), 2),
                                       keep = TRUE)))
  expect_identical(single$loglik, 0)
  expect_identical(dim(single$cross_cov), c(2L, 2L, 0L))
  expect_identical(single$filtered_mean, matrix(c(150, 160), 2))

  condition <- function(mean = c(1, 2), cov = diag(2), P = diag(2), sigma = c(0, 0),
                        y = c(1, 2)) .Call(tovi:::C_tovi_condition, mean, cov, P, sigma, y)
  expect_identical(condition()$loglik, -log(2 * pi))
  expect_error(condition(mean = 1:2), "^tovi_condition: 'mean' must be a double vector")
  expect_error(condition(cov = diag(3)), "^tovi_condition: 'cov' has 9 values but n x n needs 4")
  expect_error(condition(P = matrix(1, 1, 2)), "^tovi_condition: 'P' has 2 values")
  expect_error(condition(y = c(1, Inf)), "^tovi_condition: 'y' has an infinite value")
})

test_that("an interrupt ends a long filter run, and R carries on", {
  skip_on_os("windows")
  # Immigration-death observed at five million times takes the filter many
  # seconds; the interrupt must end it between two intervals, and the same
  # process must then score a short series as usual. The child starts from
  # what the first row makes of an open A observed with noise 1: mean 40,
  # variance 1.
  status <- tempfile("filter-interrupt-")
  script <- tempfile("filter-interrupt-", fileext = ".R")
  writeLines(c(
    "library(tovi)",
    "args <- commandArgs(TRUE)",
    "options(tovi.cache_dir = args[2])",
    "model <- reactions(k = '0 -> A', d = 'A -> 0')",
    "deriv <- tovi:::model_symbols(model)$lna$address",
    "run <- function(times) .Call(tovi:::C_tovi_filter, deriv, c(2, 0.5), 1L, 10L, 1e-6, 1e-6,",
    "  1L, times, matrix(40, 1, length(times)), matrix(1), 1, 40, matrix(1), FALSE,",
    "  NULL, NULL, double(), double(), NULL)",
    "times <- seq(0, by = 0.01, length.out = 5e6)",
    "writeLines(c(Sys.getpid(), 'started'), args[1])",
    "outcome <- tryCatch({ run(times); 'finished' }, interrupt = function(e) 'interrupted')",
    "cat(outcome, '\\n', file = args[1], append = TRUE)",
    "cat(sprintf('%.17g', run(c(0, 1, 2))), '\\n', file = args[1], append = TRUE)"
  ), script)
  lines <- interrupt_child(script, status, getOption("tovi.cache_dir"))
  expect_identical(trimws(lines[3]), "interrupted")

  model <- reactions(k = "0 -> A", d = "A -> 0")
  expected <- filter_loglik(model, data.frame(time = 0:2, A = 40), c(k = 2, d = 0.5),
                            observation_matrix(model), 1, NULL, system_size = 10)
  expect_equal(as.numeric(trimws(lines[4])), expected, tolerance = 1e-12)
})
