# One-step predictions, residuals, plots and multi-start runs of fits.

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
  expect_error(residuals(fit, type = "pearson"), "should be one of")
})

test_that("plot draws one panel per species", {
  s <- lv_setup()
  fit <- lna_fit(s$model, s$counts[1:20, ], s$start, system_size = 200)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_identical(plot(fit), fit)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  expect_error(plot(fit, level = 1.5), "'level' must be")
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
  expect_error(lna_fit(s$model, s$counts, s$start, multistart = 0), "'multistart' must be")
  expect_error(lna_fit(s$model, s$counts, s$start, multistart = matrix(1, 2, 2)),
               "one column per free parameter")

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
