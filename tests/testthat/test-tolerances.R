# The default absolute tolerance is on the count scale, so a count-scale
# problem has the same log-likelihood whatever its system size.

lv_counts_model <- function() {
  reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
            death = "predator -> 0")
}
# The rates of the example on the concentration scale of system size omega
# that give the same propensities in counts as at system size 200.
lv_rates_at <- function(omega) c(birth = 0.5, predation = 0.5 / 200 * omega, death = 0.3)

test_that("the log-likelihood of a count-scale problem does not depend on the system size", {
  lv <- lv_counts_model()
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  sizes <- c(1, 200, 2e4, 2e6, 2e8, 1e9)
  cases <- expand.grid(size = sizes, method = c("restarting", "non-restarting", "molecules",
                                                "by-interval"), stringsAsFactors = FALSE)
  reference <- vapply(unique(cases$method), function(method)
    lna_loglik(lv, counts, lv_rates_at(200), method = method, system_size = 200,
               rtol = 1e-12, atol = 1e-12), 0)
  cases$loglik <- mapply(function(size, method)
    lna_loglik(lv, counts, lv_rates_at(size), method = method, system_size = size),
    cases$size, cases$method)
  cases$error <- cases$loglik - reference[cases$method]
  # The defaults (rtol = atol = 1e-6) put the ~60 terms of the sum within
  # about 1e-5 of the tight reference; tolerances on the concentrations
  # instead are 2e-3 off at system size 2e4 and 0.66 at 2e8.
  for (k in seq_len(nrow(cases)))
    expect_lt(abs(cases$error[k]), 1e-4,
              label = sprintf("%s at system size %g: error", cases$method[k], cases$size[k]))

  # The moments in counts likewise.
  initial <- c(prey = 150, predator = 160)
  path <- function(size, ...) lna_trajectory(lv, initial, 0:5, lv_rates_at(size),
                                             system_size = size, ...)
  tight <- path(200, rtol = 1e-12, atol = 1e-12)
  for (size in c(1, 1e9)) {
    expect_equal(path(size)$mean, tight$mean, tolerance = 1e-6, label = paste("means at", size))
    expect_equal(path(size)$covariance, tight$covariance, tolerance = 1e-5,
                 label = paste("covariances at", size))
  }
})

test_that("times too large for their intervals give a warning that names the loss", {
  lv <- lv_counts_model()
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  value <- lna_loglik(lv, counts, lv_rates_at(200), system_size = 200)
  # A shift of 1e3 leaves the intervals exact to 13 digits: the same value.
  expect_silent(shifted <- lna_loglik(lv, transform(counts, time = time + 1e3),
                                      lv_rates_at(200), system_size = 200))
  expect_equal(shifted, value, tolerance = 1e-8)
  # The solver also warns of its steps there; the precision warning is the
  # one that says what to do.
  precision_warnings <- function(expr) {
    seen <- list()
    withCallingHandlers(expr, warning = function(w) {
      seen[[length(seen) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    # The solver's own messages (its step size at such times) are solver
    # warnings too; the precision warning is the one that is not one of them.
    precision <- function(w) inherits(w, "tovi_warning_solver") && !inherits(w, "tovi_solver_warning")
    vapply(Filter(precision, seen), conditionMessage, "")
  }
  # Evaluated once each: lna_loglik() keeps the problem of its last call, so
  # the same call again warns no more.
  from_loglik <- precision_warnings(lna_loglik(lv, transform(counts, time = time + 1e12),
                                               lv_rates_at(200), system_size = 200))
  expect_match(from_loglik, "^the times of 'data' reach 1e\\+12 with intervals of 0.5: .* about 3 significant digits there; subtract the first time to keep full precision$")
  from_trajectory <- precision_warnings(lna_trajectory(lv, c(prey = 150, predator = 160),
                                                       1e12 + 0:2, lv_rates_at(200),
                                                       system_size = 200))
  expect_match(from_trajectory, "^the times of 'times' reach 1e\\+12 with intervals of 1")
})
