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

test_that("calclik keeps its contract texts; a failure it leaves no facts of passes through", {
  model <- test_model("lotka_volterra")
  # Two observations at the same time: the interval has length 0 and its
  # covariance is 0.
  data <- rbind(time = c(0, 1, 1), prey = c(10, 12, 9), predator = c(5, 6, 7))
  call <- function() .Call(C_calclik, model, 3L, 7L, 10L, 1e-6, 1e-8, as.vector(data), 3L, 3L,
                           c(1L, 2L, 1L), c(1, 0.1, 1), 1L)
  # Directly: the contract's report and text.
  out <- capture.output(err <- tryCatch(call(), error = conditionMessage))
  expect_identical(err, "Log-likelihood evaluation error - try a different initial value\n")
  expect_identical(out, c("Restarting Method - Concentrations", "Thetas:", "  1.000000",
                          "  0.100000", "  1.000000"))
  # Under the capture nothing is printed, and an error that is no
  # integration's failure is raised as it is: the R functions score through
  # the likelihood problems, whose outcomes say why a term is undefined.
  out <- capture.output(err <- tryCatch(with_solver_diagnostics(call()), error = identity))
  expect_identical(out, character(0))
  expect_false(inherits(err, "tovi_solver_error"))
  expect_identical(conditionMessage(err), "Log-likelihood evaluation error - try a different initial value\n")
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

test_that("the solver's messages reach R as the numbers they were written with", {
  text <- function(s) charToRaw(formatC(s, width = -60))
  previous <- .Call(C_tovi_set_capture, TRUE)
  on.exit(.Call(C_tovi_set_capture, previous), add = TRUE)
  invisible(.Call(C_tovi_take_captured))
  invisible(.Call(C_tovi_take_solver_outcome, NULL))
  # Values whose printed forms lose digits or need the three-digit exponent.
  .C("xerrwx_", text("lsoda--  at t (=r1) and step size h (=r2), the"), 50L, 205L, 1L, 0L,
     0L, 0L, 0L, 0, 0, PACKAGE = "tovi")
  .C("xerrwx_", text("      or with abs(h) = hmin"), 30L, 205L, 1L, 2L, -7L, .Machine$integer.max,
     2L, 1/3, 1e-300, PACKAGE = "tovi")
  .C("xerrwx_", text("lsoda--  ewt(i1) is r1 .le. 0.0"), 40L, 21L, 1L, 1L, 2L, 0L, 1L, NaN,
     0, NAOK = TRUE, PACKAGE = "tovi")
  lines <- .Call(C_tovi_take_captured)
  taken <- .Call(C_tovi_take_solver_outcome, NULL)
  columns <- taken$messages
  expect_identical(columns$nerr, c(205L, 205L, 21L))
  expect_identical(columns$ni, c(0L, 2L, 1L))
  expect_identical(columns$i1[2:3], c(-7L, 2L))
  expect_identical(columns$i2[2], .Machine$integer.max)
  expect_identical(columns$r1[2], 1/3)
  expect_identical(columns$r2[2], 1e-300)
  expect_identical(columns$r1[3], NaN)
  expect_identical(columns$text, c("lsoda--  at t (=r1) and step size h (=r2), the",
                                   "or with abs(h) = hmin", "lsoda--  ewt(i1) is r1 .le. 0.0"))
  expect_null(taken$failure)
  # The console keeps the catalogue's layout, formatted from the same values.
  expect_identical(lines[4], paste0("      in above,  r1 =  0.3333333333333D+00   r2 =  ",
                                    "0.1000000000000-299"))
  expect_identical(lines[7], "      in above message,  r1 =                  NaN")
  # And the words come from the numbers: the repeats of one kind counted.
  messages <- solver_messages(columns)
  expect_length(messages, 2L)
  expect_identical(summarise_solver_messages(messages), paste(
    "the solver's corrector failed to converge repeatedly at t = 0.3333333 (h = 1e-300);",
    "the state at the start of the interval is not a number (component 2)"))
  expect_identical(summarise_solver_messages(c(messages[1], messages[1])),
                   "the solver's corrector failed to converge repeatedly at t = 0.3333333 (h = 1e-300) (2 times)")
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

test_that("the likelihood problems' failures are worded from their fields, and a failure at a point is -Inf with a warning", {
  failure <- function(status, cause = NA_character_, note = NA_character_, ...)
    utils::modifyList(list(status = status, istate = NA_integer_, t_start = NA_real_,
                           t_reached = NA_real_, t_asked = NA_real_, steps = 0,
                           wrong_time = FALSE, cause = cause, note = note), list(...))
  at <- " at the parameters (0.5, 1.0)"
  corrector <- list(nerr = rep(205L, 3), ni = integer(3), i1 = integer(3), nr = c(0L, 0L, 2L),
                    r1 = c(0, 0, 3.2), r2 = c(0, 0, 1e-9), text = rep("", 3))
  cases <- list(
    list(failure = failure("contradicted", "the observation at t = 2 contradicts the LNA prediction: species 2 has variance 0 (observed 1, predicted mean 0; the interval starts at t = 1)"),
         columns = NULL, at = at,
         message = "the log-likelihood is -Inf at the parameters (0.5, 1.0): the observation at t = 2 contradicts the LNA prediction: species I has variance 0 (observed 1, predicted mean 0; the interval starts at t = 1)"),
    list(failure = failure("numerical", "the predicted covariance of the observations at t = 3 is not positive semi-definite (quantity 1 has the variance -2 given the others)"),
         columns = NULL, at = "",
         message = "the log-likelihood cannot be evaluated: the predicted covariance of the observations at t = 3 is not positive semi-definite (quantity 1 has the variance -2 given the others)"),
    list(failure = failure("undefined", "the LNA covariance at t = 4 is not positive definite (the interval starts at t = 3)",
                           note = "likelihood: the LNA covariance ..."),
         columns = NULL, at = at,
         message = "the log-likelihood is not a number at the parameters (0.5, 1.0): the LNA covariance at t = 4 is not positive definite (the interval starts at t = 3)"),
    list(failure = failure("undefined", "Log-likelihood evaluation error"), columns = NULL, at = "",
         message = "the log-likelihood is not a number: one of the observations has no density under the LNA (a NaN term)"),
    list(failure = failure("solver", istate = -5L, t_start = 0, t_reached = 3.2, t_asked = 4),
         columns = corrector, at = "",
         message = "the integration from t = 0 stopped at t = 3.2 and could not reach t = 4: the solver's corrector failed to converge repeatedly at t = 3.2 (h = 1e-09)"),
    list(failure = failure("solver", istate = -4L, t_start = 0, t_reached = 3.2, t_asked = 4),
         columns = NULL, at = "",
         message = "the integration from t = 0 stopped at t = 3.2 and could not reach t = 4: the solver's error test failed repeatedly"),
    list(failure = failure("budget", istate = -1L, t_start = 1, t_reached = 1.5, t_asked = 2, steps = 40),
         columns = NULL, at = at,
         message = "the integration from t = 1 stopped at t = 1.5 and could not reach t = 2: the evaluation at the parameters (0.5, 1.0) used up its step budget (40 solver steps)")
  )
  for (case in cases) {
    err <- solver_error("original", case$failure, case$columns, character(), c("S", "I"), case$at)
    expect_s3_class(err, "tovi_solver_error")
    expect_identical(conditionMessage(err), case$message)
    expect_identical(err$status, case$failure$status)
    # As the value of a point: -Inf, and one warning with the same words
    # and the error's fields.
    warned <- expect_warning(value <- loglik_or_minus_infinity(stop(err)),
                             class = "tovi_warning_evaluation")
    expect_identical(value, -Inf)
    expect_s3_class(warned, "warning")
    expect_identical(conditionMessage(warned), case$message)
    expect_identical(warned$original, "original")
    expect_identical(warned$istate, case$failure$istate)
  }
  # What is not a numerical failure stays an error.
  expect_error(loglik_or_minus_infinity(stop("'parameters' must be named")),
               "'parameters' must be named")
  expect_identical(loglik_or_minus_infinity(-3.5), -3.5)
})
