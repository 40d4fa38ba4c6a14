# Calls of an entry point with one or two arguments changed from a set that
# it accepts, for the tables of arguments it must refuse.

# .Call(routine, ...) with the arguments of good, those named in changes
# replaced.
call_changed <- function(routine, good, changes) {
  args <- good
  args[names(changes)] <- changes
  do.call(.Call, c(list(routine), unname(args)))
}

# Each case of cases, list(changes, message), refused by call(changes...)
# with an error containing message.
expect_refusals <- function(call, cases) {
  for (case in cases)
    expect_error(do.call(call, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
}

# One case of a table of refused user-level calls: `code`, unevaluated, must
# stop with an error of class tovi_error_<kind> whose `arg` is `arg` and
# whose message contains `message`.
refused <- function(kind, arg, code, message) {
  list(code = substitute(code), class = paste0("tovi_error_", kind), arg = arg, message = message)
}

# Evaluates each case of refused() in env and expects the error it says.
expect_refused <- function(cases, env = parent.frame()) {
  for (case in cases) {
    info <- paste(deparse(case$code), collapse = " ")
    condition <- tryCatch({
      eval(case$code, env)
      NULL
    }, error = identity)
    if (is.null(condition)) {
      fail(sprintf("%s was not refused", info))
      next
    }
    expect_true(inherits(condition, case$class) && inherits(condition, "tovi_error"),
                info = sprintf("%s: class %s", info, paste(class(condition), collapse = "/")))
    expect_identical(condition$arg, case$arg, info = info)
    expect_true(grepl(case$message, conditionMessage(condition), fixed = TRUE),
                info = sprintf("%s: %s", info, conditionMessage(condition)))
  }
}
