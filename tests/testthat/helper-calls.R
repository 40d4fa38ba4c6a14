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
