# with_solver_diagnostics(): nothing of the library reaches the console, the
# solver's messages become one warning, its failures errors that name the
# cause; the entry points called directly keep their contract texts.

blow_up_trajectory <- function(k = 1) {
  .Call(C_calcdens, 1, 0, c(0.5, 0.9, 2, 3), 0, 0, k, 3L, 1e-6, 1e-6, test_model("blow_up"))
}

# A level-1 solver message printed through the exported message routine,
# the way the solver prints its "t + h = t" warning.
print_step_warning <- function(t, h) {
  text <- function(s) charToRaw(formatC(s, width = -60))
  .C("xerrwx_", text("lsoda--  warning..internal t (=r1) and h (=r2) are"), 50L, 101L, 1L,
     0L, 0L, 0L, 0L, 0, 0, PACKAGE = "tovi")
  .C("xerrwx_", text("      such that in the machine, t + h = t on the next step"), 60L, 101L,
     1L, 0L, 0L, 0L, 0L, 0, 0, PACKAGE = "tovi")
  .C("xerrwx_", text("      (h = step size). solver will continue anyway"), 50L, 101L, 1L,
     0L, 0L, 0L, 2L, as.double(t), as.double(h), PACKAGE = "tovi")
  "done"
}

capture_is_off <- function() {
  previous <- .Call(C_tovi_set_capture, FALSE)
  !previous
}

test_that("a failed integration is an error naming the cause, and nothing is printed", {
  out <- capture.output(err <- tryCatch(with_solver_diagnostics(blow_up_trajectory()),
                                        error = function(e) e))
  expect_identical(out, character(0))
  expect_s3_class(err, "tovi_solver_error")
  expect_match(conditionMessage(err), paste0(
    "^the integration from t = 0.9 stopped at t = 0.99999[0-9]* and could not reach t = 2: ",
    "the solver's step size underflowed at t = 0.99999[0-9]* \\(h = [0-9.e-]+\\) \\(10 times\\); ",
    "the solver's last step ended at t = 0.99999[0-9]*, short of t = 2$"))
  expect_identical(err$istate, -3L)
  expect_equal(err$reached, 1, tolerance = 1e-4)
  expect_identical(err$asked, 2)
  expect_match(err$original, "^error istate = -3\n")
  expect_true(capture_is_off())

  # Called directly, the entry point prints the solver's diagnostics and
  # ends with the contract text.
  out <- capture.output(err <- tryCatch(blow_up_trajectory(), error = conditionMessage))
  expect_match(err, "^error istate = -3\n")
  expect_true(any(grepl("^ intdy--  t \\(=r1\\) illegal", out)))
  expect_true(any(grepl("t \\+ h = t on the next step", out)))
})

test_that("trace > 0 shows the captured lines; the capture state is restored", {
  out <- capture.output(err <- tryCatch(with_solver_diagnostics(blow_up_trajectory(), trace = 1),
                                        error = function(e) e))
  expect_s3_class(err, "tovi_solver_error")
  expect_identical(out, as.vector(err$lines))
  expect_true(any(grepl("trouble from intdy", out)))
  expect_true(capture_is_off())

  # Nested: the inner call leaves everything to the outer one.
  # The inner error is the library's own, the outer capture was still on,
  # and the outer call, which succeeds, summarises the messages.
  out <- capture.output(w <- tryCatch(with_solver_diagnostics({
    inner <- tryCatch(with_solver_diagnostics(blow_up_trajectory()), error = function(e) e)
    stopifnot(inherits(inner, "simpleError"), .Call(C_tovi_set_capture, TRUE))
  }), warning = function(w) w))
  expect_identical(out, character(0))
  expect_s3_class(w, "tovi_solver_warning")
  expect_match(conditionMessage(w), "^the solver's step size underflowed at t = 0.99999")
  expect_true(capture_is_off())

  # An interrupt-like exit (here an R error of the expression itself) restores it too.
  expect_error(with_solver_diagnostics(stop("not the library's")), "not the library's")
  expect_true(capture_is_off())
})

test_that("solver messages of a successful call become one warning in words", {
  out <- capture.output(
    w <- tryCatch(with_solver_diagnostics({
      print_step_warning(0.99999, 3.3e-17)
      print_step_warning(0.999995, 1e-17)
    }), warning = function(w) w))
  expect_identical(out, character(0))
  expect_s3_class(w, "tovi_solver_warning")
  expect_identical(conditionMessage(w),
                   "the solver's step size underflowed at t = 0.99999 (h = 3.3e-17) (2 times)")
  # The value comes through when the warning is muffled.
  value <- withCallingHandlers(with_solver_diagnostics(print_step_warning(1, 1e-17)),
                               warning = function(w) invokeRestart("muffleWarning"))
  expect_identical(value, "done")
})

test_that("the value of a quiet call is unchanged, and announcements are not printed", {
  model <- test_model("lotka_volterra")
  data <- rbind(time = c(0, 1, 2), prey = c(10, 12, 9), predator = c(5, 6, 7))
  call <- function() .Call(C_calclik, model, 3L, 7L, 10L, 1e-6, 1e-8, as.vector(data), 3L, 3L,
                           c(1L, 2L, 1L), c(1, 0.1, 1), 1L)
  printed <- capture.output(direct <- call())
  expect_identical(printed, "Restarting Method - Concentrations")
  expect_silent(quiet <- with_solver_diagnostics(call()))
  expect_identical(quiet, direct)
})

test_that("an undefined log-likelihood names the singular covariance and the species", {
  model <- test_model("lotka_volterra")
  # Two observations at the same time: the interval has length 0 and its
  # covariance is 0.
  data <- rbind(time = c(0, 1, 1), prey = c(10, 12, 9), predator = c(5, 6, 7))
  call <- function() .Call(C_calclik, model, 3L, 7L, 10L, 1e-6, 1e-8, as.vector(data), 3L, 3L,
                           c(1L, 2L, 1L), c(1, 0.1, 1), 1L)
  out <- capture.output(err <- tryCatch(
    with_solver_diagnostics(call(), species = c("prey", "predator")), error = function(e) e))
  expect_identical(out, character(0))
  expect_s3_class(err, "tovi_solver_error")
  expect_identical(conditionMessage(err), paste0(
    "the log-likelihood is not a number at the parameters (1.0, 0.1, 1.0): the LNA covariance ",
    "at t = 1 is singular: species prey has variance 0 (observed 9, predicted mean 12; the ",
    "interval starts at t = 1)"))
  expect_identical(err$original, "Log-likelihood evaluation error - try a different initial value\n")

  # Directly: the contract's report and text, and no note.
  out <- capture.output(err <- tryCatch(call(), error = conditionMessage))
  expect_identical(err, "Log-likelihood evaluation error - try a different initial value\n")
  expect_identical(out, c("Restarting Method - Concentrations", "Thetas:", "  1.000000",
                          "  0.100000", "  1.000000"))
})

test_that("errors that are not the library's solver failures pass through unchanged", {
  model <- test_model("lotka_volterra")
  err <- tryCatch(with_solver_diagnostics(
    .Call(C_calcdens, c(1, 2), c(0, 1), 1, c(0, 0), c(0, 0, 0), c(1, 1, 1), 7L, 1e-6, 1e-6, model)),
    error = function(e) e)
  expect_false(inherits(err, "tovi_solver_error"))
  expect_identical(conditionMessage(err),
                   "calcdens: 'start' must be a single value, not a vector of length 2")
})

test_that("the message fields are read back", {
  # To rounding: R reads decimals in long double, which valgrind emulates
  # with doubles, so the last bit of 1e300 may differ under make valgrind.
  expect_equal(solver_number("0.1000000000000D+01"), 1, tolerance = 1e-15)
  expect_equal(solver_number("-0.2500000000000D-02"), -0.0025, tolerance = 1e-15)
  expect_equal(solver_number("0.1000000000000+301"), 1e300, tolerance = 1e-15)
  expect_equal(solver_number("0.1000000000000-307"), 1e-308, tolerance = 1e-15)
  expect_identical(solver_number("NaN"), NaN)
  expect_identical(solver_number("-Infinity"), -Inf)
  expect_identical(solver_number("        12"), 12)
  expect_identical(solver_number("**********"), NA_real_)
})

test_that("a long capture keeps its first and its last lines and counts the rest", {
  text <- charToRaw(formatC("lsoda--  mxstep (=i1) .lt. 0", width = -60))
  previous <- .Call(C_tovi_set_capture, TRUE)
  on.exit(.Call(C_tovi_set_capture, previous), add = TRUE)
  invisible(.Call(C_tovi_take_captured))
  # Two lines per message, the second carrying k: 6000 lines in all.
  for (k in 1:3000)
    .C("xerrwx_", text, 30L, 12L, 1L, 1L, k, 0L, 0L, 0, 0, PACKAGE = "tovi")
  lines <- .Call(C_tovi_take_captured)
  expect_length(lines, 5000)
  expect_identical(attr(lines, "dropped"), 1000)
  values <- as.integer(sub(".*i1 =", "", lines[c(2, 2500, 2502, 5000)]))
  expect_identical(values, c(1L, 1250L, 1751L, 3000L))
  expect_length(.Call(C_tovi_take_captured), 0)
})

test_that("the likelihood problems' failures are worded, and a failure at a point is -Inf with a warning", {
  thetas <- c("Thetas:", "  0.500000", "  1.000000")
  cases <- list(
    list(original = "likelihood: the observation at t = 2 contradicts the LNA prediction: species 2 has variance 0 (observed 1, predicted mean 0; the interval starts at t = 1)",
         lines = thetas,
         message = "the log-likelihood is -Inf at the parameters (0.5, 1.0): the observation at t = 2 contradicts the LNA prediction: species I has variance 0 (observed 1, predicted mean 0; the interval starts at t = 1)"),
    list(original = "filter: the predicted covariance of the observations at t = 3 is not positive semi-definite (quantity 1 has the variance -2 given the others, and the solver's error explains no less than -0.01)",
         lines = character(),
         message = "the log-likelihood cannot be evaluated: the predicted covariance of the observations at t = 3 is not positive semi-definite (quantity 1 has the variance -2 given the others, and the solver's error explains no less than -0.01)"),
    list(original = "filter: the LNA prediction at t = 4 is not finite (the interval starts at t = 3.5): the model gave NaN or Inf",
         lines = character(),
         message = "the log-likelihood cannot be evaluated: the LNA prediction at t = 4 is not finite (the interval starts at t = 3.5): the model gave NaN or Inf")
  )
  for (case in cases) {
    err <- solver_error(simpleError(case$original), list(), case$lines, c("S", "I"))
    expect_s3_class(err, "tovi_solver_error")
    expect_identical(conditionMessage(err), case$message)
    # As the value of a point: -Inf, and one warning with the same words
    # and the error's fields.
    warned <- expect_warning(value <- loglik_or_minus_infinity(stop(err)),
                             class = "tovi_warning_evaluation")
    expect_identical(value, -Inf)
    expect_s3_class(warned, "warning")
    expect_identical(conditionMessage(warned), case$message)
    expect_identical(warned$original, case$original)
  }
  # What is not a numerical failure stays an error.
  expect_error(loglik_or_minus_infinity(stop("'parameters' must be named")),
               "'parameters' must be named")
  expect_identical(loglik_or_minus_infinity(-3.5), -3.5)
})
