# One-step predictions, predictions from the first row, fitted values and
# residuals of fits on every shape of data, and multi-start runs.

lv_setup <- function() {
  list(model = reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                         death = "predator -> 0"),
       counts = read.csv(tovi_example()),
       start = c(birth = 0.4, predation = 0.4, death = 0.4))
}

test_that("one-step predictions are the LNA moments from each observation and score to the fit's maximum", {
  s <- lv_setup()
  for (method in c("restarting", "non-restarting")) {
    fit <- lna_fit(s$model, s$counts, s$start, system_size = 200, method = method)
    predictions <- tovi:::one_step_predictions(fit)[[1]]
    # The log-likelihood is the sum of the one-step normal log-densities.
    total <- 0
    for (i in seq_along(predictions$times)) {
      sigma <- predictions$covariance[, , i]
      r <- predictions$observed[i, ] - predictions$mean[i, ]
      total <- total - 0.5 * (2 * log(2 * pi) + as.numeric(determinant(sigma)$modulus) +
                                sum(r * solve(sigma, r)))
    }
    # The predictions are integrations of their own at the fit's tolerances
    # (1e-8), so they score the fit's point to about 1e-9.
    expect_equal(total, fit$loglik, tolerance = 1e-7, info = method)
    # Whitened residuals: their squares sum to the Mahalanobis terms.
    white <- residuals(fit)
    mahalanobis_sum <- sum(vapply(seq_along(predictions$times), function(i) {
      r <- predictions$observed[i, ] - predictions$mean[i, ]
      sum(r * solve(predictions$covariance[, , i], r))
    }, 0))
    expect_equal(sum(white$prey^2 + white$predator^2), mahalanobis_sum, tolerance = 1e-10,
                 info = method)
    # When the model is right they look standard normal: 60 rows give a
    # standard error of about 0.13 for the mean and 0.09 for the sd.
    for (sp in c("prey", "predator")) {
      expect_lt(abs(mean(white[[sp]])), 0.4)
      expect_gt(sd(white[[sp]]), 0.7)
      expect_lt(sd(white[[sp]]), 1.3)
    }
  }

  # Restarting: the prediction of row i + 1 is the trajectory from row i.
  fit <- lna_fit(s$model, s$counts, s$start, system_size = 200)
  predicted <- predict(fit)
  i <- 17
  path <- lna_trajectory(s$model, unlist(s$counts[i, c("prey", "predator")]),
                         s$counts$time[i + 0:1], coef(fit), system_size = 200,
                         rtol = 1e-8, atol = 1e-8)
  row <- predicted[predicted$time == s$counts$time[i + 1], ]
  expect_equal(row$mean, unname(path$mean[2, ]), tolerance = 1e-12)
  expect_equal(row$sd, unname(sqrt(diag(path$covariance[, , 2]))), tolerance = 1e-12)
  expect_identical(row$observed, unname(unlist(s$counts[i + 1, c("prey", "predator")])) * 1)
  expect_identical(names(fitted(fit)), c("series", "time", "prey", "predator"))
  expect_identical(nrow(fitted(fit)), 60L)
  expect_error(residuals(fit, type = "pearson"),
               "'type' must be one of \"standardised\", \"raw\", not \"pearson\"",
               fixed = TRUE, class = "tovi_error_argument")
})

test_that("a fit of one observed quantity predicts from the filter's moments", {
  fit <- shape_fits()$infected
  sir <- fit$model
  d <- fit$data
  rates <- coef(fit)
  predicted <- predict(fit)
  expect_identical(unique(predicted$species), "I")
  expect_identical(nrow(predicted), nrow(d) - 1L)
  # The filter by hand over the first 24 intervals: from the first row,
  # which with `initial` fixes the state exactly, the LNA of each interval
  # (lna_trajectory() with the flow carrying the covariance of the
  # unobserved S and R on), then the Kalman update on the exact count of I.
  x1 <- c(S = 990, I = d$I[1], R = 0)
  P <- matrix(c(0, 1, 0), 1)
  mean <- x1
  cov <- matrix(0, 3, 3)
  by_hand <- matrix(NA_real_, 24, 2, dimnames = list(NULL, c("mean", "sd")))
  for (i in 1:24) {
    step <- lna_interval(sir, mean, d$time[i], d$time[i + 1], rates, 1000)
    predicted_cov <- step$cov + step$flow %*% cov %*% t(step$flow)
    by_hand[i, ] <- c(step$mean[["I"]], sqrt(predicted_cov[2, 2]))
    gain <- predicted_cov %*% t(P) / predicted_cov[2, 2]
    mean <- step$mean + drop(gain) * (d$I[i + 1] - step$mean[["I"]])
    cov <- predicted_cov - gain %*% P %*% predicted_cov
    cov <- (cov + t(cov)) / 2
  }
  # The fit integrates at 1e-8 and the hand computation at 1e-10 with
  # central differences of step 0.01 counts: they agree to 3e-7. Leaving
  # out the carried covariance moves the sds of rows 12 on by 0.1 % to 1 %.
  expect_equal(predicted$mean[1:24], by_hand[, "mean"], tolerance = 1e-5)
  expect_equal(predicted$sd[1:24], by_hand[, "sd"], tolerance = 1e-5)

  # From the first row alone: the LNA of the whole time course.
  whole <- lna_trajectory(sir, x1, d$time, rates, system_size = 1000, rtol = 1e-10,
                          atol = 1e-10)
  from_first <- predict(fit, type = "trajectory")
  expect_identical(from_first$observed, as.double(d$I))
  expect_equal(from_first$mean, unname(whole$mean[, "I"]), tolerance = 1e-6)
  expect_equal(from_first$sd, sqrt(whole$covariance[2, 2, ]), tolerance = 1e-6)

  # With noise the first row leaves I uncertain by the noise (variance 4),
  # which the flow carries on, and each prediction adds the noise again.
  noisy <- shape_fits()$noisy
  from_first <- predict(noisy, type = "trajectory")
  k <- 21
  far <- lna_interval(sir, x1, d$time[1], d$time[k], coef(noisy), 1000)
  expect_equal(from_first$sd[1], sqrt(8))
  expect_equal(from_first$mean[k], far$mean[["I"]], tolerance = 1e-6)
  expect_equal(from_first$sd[k]^2, far$cov[[2, 2]] + 4 * far$flow[[2, 2]]^2 + 4, tolerance = 1e-6)
})

test_that("fitted values and residuals of one quantity are the predictions' means and errors over sds", {
  for (name in c("infected", "noisy")) {
    fit <- shape_fits()[[name]]
    predicted <- predict(fit)
    raw <- residuals(fit, type = "raw")
    expect_identical(names(raw), c("series", "time", "I"))
    expect_equal(fitted(fit)$I, predicted$mean, info = name)
    expect_equal(raw$I, predicted$observed - predicted$mean, info = name)
    expect_equal(residuals(fit)$I, raw$I / predicted$sd, tolerance = 1e-12, info = name)
  }

  # Once the infection has died out, I is predicted to stay at 0 with no
  # variance: those rows have no standardised residual, the others keep
  # theirs.
  ended <- data.frame(time = 0:12, I = c(5, 6, 8, 7, 5, 4, 2, 1, 0, 0, 0, 0, 0))
  fit <- lna_fit(sir_network(), ended, start = c(infection = 1, recovery = 1),
                 system_size = 1000, initial = c(S = 990, R = 0))
  predicted <- predict(fit)
  white <- residuals(fit)$I
  expect_identical(predicted$sd[9:12], rep(0, 4))
  expect_identical(is.na(white), rep(c(FALSE, TRUE), c(8, 4)))
  expect_equal(white[1:8], (predicted$observed - predicted$mean)[1:8] / predicted$sd[1:8],
               tolerance = 1e-12)
})

test_that("a linear combination is predicted as the sum of the species' predictions", {
  fits <- shape_fits()
  combined <- fits$combined
  # Counting prey and the total is counting both species (the map has unit
  # determinant), so both fits maximise the same likelihood.
  expect_equal(coef(combined), coef(fits$counted), tolerance = 1e-4)
  at_same <- fits$counted
  at_same$coefficients <- coef(combined)
  species <- tovi:::one_step_predictions(at_same)[[1]]
  predicted <- predict(combined)
  expect_identical(unique(predicted$species), c("prey", "total"))
  total <- predicted[predicted$species == "total", ]
  prey <- predicted[predicted$species == "prey", ]
  # The filter and the counted problem integrate the same intervals at 1e-8.
  expect_equal(total$mean, unname(species$mean[, "prey"] + species$mean[, "predator"]),
               tolerance = 1e-7)
  expect_equal(total$sd^2, apply(species$covariance, 3L, sum), tolerance = 1e-7)
  expect_equal(prey$sd, sqrt(species$covariance[1, 1, ]), tolerance = 1e-7)
  expect_identical(names(fitted(combined)), c("series", "time", "prey", "total"))
  white <- residuals(combined)
  expect_true(all(is.finite(white$total)))
})

test_that("several series are each predicted from their own rows", {
  fit <- shape_fits()$series
  d <- as.data.frame(fit$data)
  predicted <- predict(fit)
  expect_identical(unique(predicted$series), c("1", "2"))
  expect_identical(nrow(predicted), 2L * 2L * 20L)
  second <- d[d$series == 2, ]
  i <- 7
  path <- lna_trajectory(fit$model, unlist(second[i, c("prey", "predator")]),
                         second$time[i + 0:1], coef(fit), system_size = 200, rtol = 1e-10,
                         atol = 1e-10)
  row <- predicted[predicted$series == "2" & predicted$time == second$time[i + 1], ]
  expect_equal(row$mean, unname(path$mean[2, ]), tolerance = 1e-7)
  expect_equal(row$sd, unname(sqrt(diag(path$covariance[, , 2]))), tolerance = 1e-7)

  whole <- lna_trajectory(fit$model, unlist(second[1, c("prey", "predator")]), second$time,
                          coef(fit), system_size = 200, rtol = 1e-10, atol = 1e-10)
  from_first <- predict(fit, type = "trajectory")
  mine <- from_first$series == "2"
  expect_identical(sum(mine), 2L * 21L)
  expect_equal(from_first$mean[mine], as.vector(whole$mean), tolerance = 1e-6)
  expect_equal(from_first$sd[mine],
               as.vector(sqrt(cbind(whole$covariance[1, 1, ], whole$covariance[2, 2, ]))),
               tolerance = 1e-6)
  expect_identical(fitted(fit)$series, rep(c("1", "2"), each = 20L))
})

test_that("multi-start runs keep the best end point and give the same result under every plan", {
  s <- lv_setup()
  set.seed(4)
  fit <- lna_fit(s$model, s$counts, s$start, system_size = 200, multistart = 3)
  expect_identical(nrow(fit$runs), 3L)
  expect_identical(names(fit$runs), c("run", "birth", "predation", "death", "loglik",
                                      "converged", "evaluations", "refused", "message",
                                      "reached"))
  expect_equal(fit$loglik, max(fit$runs$loglik), tolerance = 1e-12)
  expect_true(fit$convergence$evaluations > sum(fit$runs$evaluations))

  starts <- rbind(c(0.3, 0.3, 0.3), c(predation = 1, birth = 1, death = 1)[c(1, 2, 3)])
  colnames(starts) <- c("predation", "birth", "death")
  from_matrix <- lna_fit(s$model, s$counts, s$start, system_size = 200, multistart = starts)
  expect_identical(nrow(from_matrix$runs), 2L)
  expect_error(lna_fit(s$model, s$counts, s$start, multistart = 0), "'multistart' must be",
               class = "tovi_error_argument")
  expect_error(lna_fit(s$model, s$counts, s$start, multistart = matrix(1, 2, 2)),
               "one column per free parameter", class = "tovi_error_argument")

  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(4)
  parallel <- lna_fit(s$model, s$counts, s$start, system_size = 200, multistart = 3)
  future::plan(future::sequential)
  expect_identical(parallel$runs, fit$runs)
  expect_identical(coef(parallel), coef(fit))
  expect_identical(parallel$vcov, fit$vcov)

  cluster <- local_cluster()
  future::plan(future::cluster, workers = cluster)
  set.seed(4)
  on_cluster <- lna_fit(s$model, s$counts, s$start, system_size = 200, multistart = 3)
  future::plan(future::sequential)
  expect_identical(on_cluster$runs, fit$runs)
  expect_identical(coef(on_cluster), coef(fit))
})
