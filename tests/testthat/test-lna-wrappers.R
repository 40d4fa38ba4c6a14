# The user-level wrappers pass the entry points exactly what they need.

test_that("lna_trajectory and lna_loglik give what the entry points give", {
  model <- compile_model(tovi_example("lotka_volterra.c"))
  counts <- read.csv(tovi_example("lotka_volterra.csv"))[1:12, ]
  rates <- c(0.5, 0.5, 0.3)

  path <- lna_trajectory(model, c(0.75, 0.8), times = c(1, 2.5), parameters = rates,
                         rtol = 1e-8, atol = 1e-8)
  direct <- .Call("calcdens", c(0.75, 0.8), 0, c(1, 2.5), c(0, 0), c(0, 0, 0), rates,
                  7L, 1e-8, 1e-8, model, PACKAGE = "tovi")
  expect_identical(path, direct)

  data <- as.vector(t(as.matrix(counts)))
  count_rates <- rates * 200^(1 - c(1, 2, 1))
  for (method in list(list("concentrations", 1L), list("molecules", 0L),
                      list("non-restarting", 4L), list("by-interval", 3L))) {
    # The molecules method works on the count scale.
    theta <- if (method[[1]] == "molecules") count_rates else rates
    capture.output({
      by_name <- lna_loglik(model, counts, theta, method = method[[1]], system_size = 200,
                            orders = c(1L, 2L, 1L))
      by_code <- lna_loglik(model, as.matrix(counts), theta, method = method[[2]],
                            system_size = 200L, orders = c(1, 2, 1))
      direct <- .Call("calclik", model, 3L, 7L, 200L, 1e-6, 1e-6, data, 12L, 3L,
                      c(1L, 2L, 1L), theta, method[[2]], PACKAGE = "tovi")
    })
    expect_true(is.finite(direct), info = method[[1]])
    expect_identical(by_name, direct, info = method[[1]])
    expect_identical(by_code, direct, info = method[[1]])
  }
})

test_that("the wrappers reject what the entry points cannot take", {
  model <- compile_model(tovi_example("lotka_volterra.c"))
  expect_error(lna_loglik(model, 1:3, c(1, 1, 1)), "'data' must be a numeric matrix")
  expect_error(lna_loglik(model, cbind(0:1, 1:2), 1, method = "newton"), "should be one of")
  expect_error(lna_loglik(model, cbind(0:1, 1:2), 1, method = 1.5), "'method' must be one of")
  expect_error(compile_model(file.path(tempdir(), "no-such-model.c")),
               "must be the path of an existing C source file")
  expect_error(compile_model(tovi_example("lotka_volterra.c"), name = "other"),
               "defines no function 'other'")
})

test_that("lna_fit gives runmodel's estimates and limits as a table", {
  model <- compile_model(tovi_example("lotka_volterra.c"))
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  data <- as.vector(t(as.matrix(counts)))
  start <- c(birth = 0.4, predation = 0.4, death = 0.4)
  for (optimiser in list(list("simplex", 0L, 1e-6), list("bfgs", 2L, 1e-3))) {
    capture.output({
      fit <- lna_fit(model, counts, start, system_size = 200, orders = c(1L, 2L, 1L),
                     optimiser = optimiser[[1]])
      direct <- .Call("runmodel", model, 3L, 7L, 1000L, 200L, optimiser[[3]], 0.01, 1e-6,
                      1e-6, data, nrow(counts), 3L, c(1L, 2L, 1L), unname(start),
                      optimiser[[2]], 1L, 1L, PACKAGE = "tovi")
    })
    expect_identical(fit$parameter, names(start))
    expect_identical(fit$estimate, direct$ES)
    expect_identical(fit$lower, direct$LC)
    expect_identical(fit$upper, direct$UC)
    # The simulated rates lie inside the limits.
    expect_true(all(fit$lower < c(0.5, 0.5, 0.3) & c(0.5, 0.5, 0.3) < fit$upper))
  }
})
