# Fits through lna_fit() and the stats verbs on them.

lv_fit_setup <- function() {
  list(model = reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                         death = "predator -> 0"),
       counts = read.csv(tovi_example()),
       start = c(birth = 0.4, predation = 0.4, death = 0.4),
       truth = c(birth = 0.5, predation = 0.5, death = 0.3))
}

test_that("both optimisers reach the maximum, which holds the simulated rates in its limits", {
  s <- lv_fit_setup()
  bfgs <- lna_fit(s$model, s$counts, s$start, system_size = 200)
  simplex <- lna_fit(s$model, s$counts, s$start, system_size = 200, optimiser = "simplex")
  expect_s3_class(bfgs, "lna_fit")
  expect_true(bfgs$convergence$converged)
  expect_true(simplex$convergence$converged)
  # The same optimum to well within what the Wald limits resolve.
  expect_lt(abs(bfgs$loglik - simplex$loglik), 1e-6)
  expect_equal(coef(bfgs), coef(simplex), tolerance = 1e-3)
  # The reported maximum is the log-likelihood at the estimates, and no
  # nearby point is higher.
  at <- function(theta) lna_loglik(s$model, s$counts, theta, system_size = 200,
                                   rtol = 1e-8, atol = 1e-8)
  expect_equal(bfgs$loglik, at(coef(bfgs)), tolerance = 1e-12)
  for (i in 1:3) for (factor in c(0.99, 1.01)) {
    moved <- coef(bfgs)
    moved[i] <- moved[i] * factor
    expect_lt(at(moved), bfgs$loglik)
  }
  # The library's own BFGS fit (runmodel) lands at the same point.
  capture.output(direct <- .Call(
    "runmodel", tovi:::model_symbols(s$model)$lna$address, 3L, 7L, 1000L, 200L, 1e-3, 0.01,
    1e-8, 1e-8, as.vector(t(as.matrix(s$counts))), nrow(s$counts), 3L, c(1L, 2L, 1L),
    unname(s$start), 2L, 1L, 1L, PACKAGE = "tovi"))
  expect_equal(unname(coef(bfgs)), direct$ES, tolerance = 1e-3)
  limits <- confint(bfgs)
  expect_true(all(limits[, 1] < s$truth & s$truth < limits[, 2]))
  # Wald limits agree with the library's, which come from the same Hessian
  # step on the log scale.
  expect_equal(unname(limits[, 1]), direct$LC, tolerance = 1e-2)
})

test_that("the stats verbs work on a fit", {
  s <- lv_fit_setup()
  fit <- lna_fit(s$model, s$counts, s$start, system_size = 200)
  expect_identical(names(coef(fit)), c("birth", "predation", "death"))
  expect_identical(dim(vcov(fit)), c(3L, 3L))
  expect_true(all(eigen(vcov(fit))$values > 0))
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "df"), 3L)
  expect_identical(nobs(fit), 120L)  # 60 scored rows of two species
  expect_equal(AIC(fit), -2 * fit$loglik + 6)
  expect_equal(BIC(fit), -2 * fit$loglik + 3 * log(120))
  expect_identical(rownames(confint(fit, "death")), "death")
  expect_identical(colnames(confint(fit, 2, level = 0.9)), c("5 %", "95 %"))
  narrow <- confint(fit, level = 0.5)
  wide <- confint(fit)
  expect_true(all(narrow[, 1] > wide[, 1] & narrow[, 2] < wide[, 2]))
  expect_error(confint(fit, "gamma"), "'parm' must name free parameters",
               class = "tovi_error_argument")
  expect_error(confint(fit, level = 2), "'level' must be", class = "tovi_error_argument")
  expect_output(print(fit), "Converged after")
  expect_output(print(summary(fit)), "AIC:")

  # A nested model: the death rate held at its simulated value.
  nested <- update(fit, fixed = c(death = 0.3), start = c(birth = 0.4, predation = 0.4))
  expect_identical(names(coef(nested)), c("birth", "predation"))
  expect_identical(nested$fixed, c(death = 0.3))
  expect_lte(nested$loglik, fit$loglik + 1e-8)
  table <- AIC(fit, nested)
  expect_equal(table$df, c(3, 2))
  expect_output(print(nested), "Fixed: death = 0.3")
})

test_that("an unfinished fit warns and says so", {
  s <- lv_fit_setup()
  expect_warning(fit <- lna_fit(s$model, s$counts, s$start, system_size = 200,
                                multistart = 1, control = list(maxiter = 2)),
                 "did not converge: the iteration limit was reached")
  expect_false(fit$convergence$converged)
  expect_identical(fit$convergence$code, 1L)
  expect_output(print(fit), "Warning: the fit did not converge")
  expect_error(lna_fit(s$model, s$counts, s$start, fixed = c(birth = 1, predation = 1, death = 1)),
               "nothing is left to fit", class = "tovi_error_argument")
  expect_error(lna_fit(s$model, s$counts, s$start, fixed = c(gamma = 1)),
               "'fixed' names gamma, which is not a parameter", class = "tovi_error_argument")
  expect_error(lna_fit(s$model, s$counts, s$start, fixed = 1), "must be a named numeric",
               class = "tovi_error_argument")
})

test_that("independent series are fitted together and their log-likelihoods add", {
  s <- lv_fit_setup()
  first <- s$counts[1:31, ]
  second <- s$counts[31:61, ]
  second$time <- second$time - second$time[1]
  both <- rbind(cbind(series = 1, first), cbind(series = 2, second))
  fit <- lna_fit(s$model, both, s$start, system_size = 200)
  at <- function(data) lna_loglik(s$model, data, coef(fit), system_size = 200,
                                  rtol = 1e-8, atol = 1e-8)
  expect_equal(fit$loglik, at(first) + at(second), tolerance = 1e-12)
  # The restarting method scores each interval on its own, so splitting the
  # series at row 31 changes nothing: the same optimum as the whole series.
  whole <- lna_fit(s$model, s$counts, s$start, system_size = 200)
  expect_equal(fit$loglik, whole$loglik, tolerance = 1e-9)
})

test_that("a gene-expression fit from a poor start reaches the optimum with either optimiser", {
  gene <- reactions(transcription = "0 -> M", mrna_decay = "M -> 0",
                    translation = "M -> M + P", protein_decay = "P -> 0")
  truth <- c(transcription = 4, mrna_decay = 0.4, translation = 2, protein_decay = 0.1)
  cells <- simulate(gene, nsim = 2, seed = 1, times = seq(0, 60, by = 1), parameters = truth,
                    initial = c(M = 10, P = 100))
  # From rates all 1, ten times the protein decay, minus the log-likelihood
  # starts near 15500: an unscaled first BFGS step lands in a spurious
  # optimum with the decay rates near 0 (minus the log-likelihood 1458).
  start <- c(transcription = 1, mrna_decay = 1, translation = 1, protein_decay = 1)
  bfgs <- lna_fit(gene, cells, start)
  simplex <- lna_fit(gene, cells, start, optimiser = "simplex")
  expect_true(bfgs$convergence$converged)
  # The optimum itself, polished from there with a far tighter tolerance.
  optimum <- lna_fit(gene, cells, coef(bfgs), control = list(reltol = 1e-15))$loglik
  expect_lt(optimum - bfgs$loglik, 1e-6)
  # The simplex stops on its own relative tolerance, a little short.
  expect_lt(optimum - simplex$loglik, 1e-5)
  limits <- confint(bfgs)
  expect_true(all(limits[, 1] < truth & truth < limits[, 2]))
  expect_warning(short <- lna_fit(gene, cells, start, multistart = 1,
                                  control = list(maxiter = 3)),
                 "did not converge")
  expect_false(short$convergence$converged)
  expect_output(print(summary(short)), "did not converge")
})

test_that("nested networks compare by AIC, and replicate series from different starts add", {
  s <- lv_fit_setup()
  lv <- s$model
  # The same network with a prey death reaction as well: it nests the first.
  wider <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                     death = "predator -> 0", prey_death = "prey -> 0")
  narrow <- lna_fit(lv, s$counts, s$start, system_size = 200)
  broad <- lna_fit(wider, s$counts, c(s$start, prey_death = 0.05), system_size = 200)
  expect_identical(attr(logLik(broad), "df"), 4L)
  # The data have no prey death, so its rate runs towards 0, where on the
  # log scale the likelihood is flat and the optimiser stops a little short
  # of the supremum: the wider fit is no worse than the narrow one to 1e-3.
  expect_gte(broad$loglik, narrow$loglik - 1e-3)
  table <- AIC(narrow, broad)
  expect_equal(table$df, c(3, 4))
  expect_equal(table$AIC, c(AIC(narrow), AIC(broad)))

  # Three series from different initial states: the fit's maximum is the
  # sum of the three series' log-likelihoods at its estimates.
  truth <- s$truth
  starts <- list(c(prey = 150, predator = 160), c(prey = 80, predator = 220),
                 c(prey = 220, predator = 90))
  pieces <- lapply(seq_along(starts), function(i) {
    path <- simulate(lv, seed = i, times = seq(0, 15, by = 0.5), parameters = truth,
                     initial = starts[[i]], system_size = 200)
    path$series <- i
    path
  })
  stacked <- do.call(rbind, pieces)
  fit <- lna_fit(lv, stacked, s$start, system_size = 200)
  each <- vapply(pieces, function(p)
    lna_loglik(lv, p[c("time", "prey", "predator")], coef(fit), system_size = 200,
               rtol = 1e-8, atol = 1e-8), 0)
  expect_equal(fit$loglik, sum(each), tolerance = 1e-12)
  expect_error(lna_fit(lv, stacked[c("time", "prey", "predator")], s$start, system_size = 200),
               "say which with a 'series' column", class = "tovi_error_data")
})
