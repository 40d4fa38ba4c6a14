# Solver diagnostics as R conditions, read from the outcomes the library
# hands over as data: the solver's messages (each call of its message
# routine with its catalogue number and values), the facts of a failed
# integration (istate, the times, the step size) and the status of an
# evaluation. Nothing here reads the library's console text.
#
# with_solver_diagnostics(expr, trace = 0, species = NULL)
#
#   Evaluates expr (typically one .Call of calcdens, or of the observation
#   filter) with the library's console capture switched on, so that nothing
#   the library would print (method announcements, the solver's messages,
#   optimiser progress) reaches the console. The previous capture state is
#   restored on exit, also when expr fails or is interrupted. A call nested
#   inside another with_solver_diagnostics() leaves everything to the outer
#   one and just evaluates expr.
#
#   trace    > 0 prints the captured lines (with cat) once expr has ended,
#            before any condition is raised; 0 prints nothing.
#   species  optional names of the species, used in messages in place of
#            "species 2".
#
#   Value: the value of expr.
#
#   Conditions:
#   - When expr succeeds and the solver wrote messages, ONE warning of class
#     "tovi_solver_warning" summarises them in words, e.g. "the solver's step
#     size underflowed at t = 0.99999 (h = 3.3e-17)". Field `lines` holds the
#     captured lines.
#   - When expr fails with a failure the library left its facts of (an
#     integration that did not reach its output time, a fatal solver
#     message, a numerical failure of the filter), an error of class
#     "tovi_solver_error" names the cause instead of the contract text:
#     "error istate = -5" becomes "the integration from t = 0 stopped at
#     t = 3.2 and could not reach t = 4: the solver's corrector failed to
#     converge repeatedly at t = 3.2 (h = 1e-9)". Fields: `original` (the
#     library's message), `status`, `istate` (NA unless the solver failed),
#     `reached` and `asked` (the times, NA when unknown), `lines`. Any other
#     error (a refused argument, say) is raised again unchanged, and R's own
#     warnings and interrupts pass through untouched.
#
#   The .Call entry points, called directly, keep the texts of their
#   contracts; only this wrapper rewrites them.
#
# The likelihood problems hand their outcomes over with their values
# (attribute "outcome" of C_tovi_problem_loglik and
# C_tovi_filter_problem_loglik); point_condition() words one point's
# failure from it, and solver_warning() the messages of the points that
# have values.
#
# loglik_or_minus_infinity(expr) makes a log-likelihood of a
# "tovi_solver_error" of expr: -Inf with one warning of class
# "tovi_warning_evaluation" (same message and fields), so that optimisers
# and samplers can call it at any point. Errors of other classes pass
# through.
#
# The capture is reached through three registered entry points:
#   .Call(C_tovi_set_capture, on)   on = TRUE/FALSE; returns the previous state
#   .Call(C_tovi_take_captured)     the recorded lines, which are then forgotten
#   .Call(C_tovi_take_solver_outcome, message)
#                                   the solver's messages of the capture as
#                                   data, and the facts of the failure whose
#                                   message is `message` (src/entry/integrate.cpp)
with_solver_diagnostics <- function(expr, trace = 0, species = NULL) {
  previous <- .Call(C_tovi_set_capture, TRUE)
  if (previous) return(expr)
  on.exit(.Call(C_tovi_set_capture, FALSE), add = TRUE)
  # What an interrupted capture left behind belongs to no one.
  invisible(.Call(C_tovi_take_captured))
  invisible(.Call(C_tovi_take_solver_outcome, NULL))

  finish <- function(message = NULL) {
    lines <- .Call(C_tovi_take_captured)
    taken <- .Call(C_tovi_take_solver_outcome, message)
    .Call(C_tovi_set_capture, FALSE)
    if (trace > 0 && length(lines))
      cat(lines, sep = "\n")
    c(taken, list(lines = lines))
  }
  # A calling handler rather than tryCatch(): it costs less on the way that
  # succeeds. An error the library left nothing of goes on unchanged.
  value <- withCallingHandlers(expr, error = function(e) {
    taken <- finish(conditionMessage(e))
    if (!is.null(taken$failure))
      stop(solver_error(conditionMessage(e), taken$failure, taken$messages, taken$lines,
                        species))
  })
  taken <- finish()
  warning_of_messages(list(taken$messages), taken$lines, species)
  value
}

# ---- The solver's messages -----------------------------------------------

# How many calls of the message routine make one message, by catalogue
# number (one for those not listed).
message_calls <- c("14" = 2L, "26" = 2L, "52" = 2L, "101" = 3L, "102" = 2L, "103" = 3L,
                   "104" = 3L, "201" = 2L, "203" = 2L, "204" = 2L, "205" = 3L, "206" = 2L,
                   "207" = 2L, "401" = 3L)

# The messages of message columns (nerr, ni, i1, i2, nr, r1, r2, text, the
# text without its padding; NULL for none) as a list of list(nerr, i1, r1,
# r2, r2_last, text): the calls of
# one message are consecutive calls with its number, as many as it has;
# its values are the first i1 and r1 and the first and last r2 written.
solver_messages <- function(columns) {
  if (is.null(columns) || !length(columns$nerr)) return(list())
  nerr <- columns$nerr
  calls <- unname(message_calls[as.character(nerr)])
  calls[is.na(calls)] <- 1L
  messages <- list()
  k <- 1L
  total <- length(nerr)
  while (k <= total) {
    rows <- k
    while (length(rows) < calls[[k]] && max(rows) < total && nerr[[max(rows) + 1L]] == nerr[[k]])
      rows <- c(rows, max(rows) + 1L)
    first_of <- function(values, written) {
      hits <- values[rows][written[rows]]
      if (length(hits)) hits[[1]] else NA_real_
    }
    r2_written <- columns$nr[rows] == 2L
    messages[[length(messages) + 1L]] <- list(
      nerr = nerr[[k]], i1 = first_of(columns$i1, columns$ni >= 1L),
      r1 = first_of(columns$r1, columns$nr >= 1L),
      r2 = if (any(r2_written)) columns$r2[rows][r2_written][[1]] else NA_real_,
      r2_last = if (any(r2_written)) rev(columns$r2[rows][r2_written])[[1]] else NA_real_,
      text = paste(columns$text[rows], collapse = " "))
    k <- max(rows) + 1L
  }
  messages
}

format_t <- function(x) format(signif(x, 7), digits = 7)

# One phrase per message, in words; NULL for messages that only add to the
# one before them.
describe_solver_message <- function(message) {
  r1 <- format_t(message$r1)
  r2 <- format_t(message$r2)
  i1 <- as.integer(message$i1)
  switch(as.character(message$nerr),
    "101" = sprintf("the solver's step size underflowed at t = %s (h = %s)", r1, r2),
    "52" = sprintf("the solver's last step ended at t = %s, short of t = %s",
                   format_t(message$r2_last), r1),
    "201" = sprintf("the solver took %d steps without reaching the output time and stopped at t = %s",
                    i1, r1),
    "202" = sprintf("an error weight (component %d) became zero at t = %s: a component and its absolute tolerance are both 0",
                    i1, r1),
    "21" = if (is.nan(message$r1))
      sprintf("the state at the start of the interval is not a number (component %d)", i1) else
      sprintf("an error weight (component %d) is zero at the start: a component and its absolute tolerance are both 0",
              i1),
    "26" = sprintf("the tolerances ask for more accuracy than double precision gives at the start (they would have to grow by a factor %s)",
                   r1),
    "203" = sprintf("the tolerances ask for more accuracy than double precision gives at t = %s (they would have to grow by a factor %s)",
                    r1, r2),
    "401" = sprintf("the non-stiff start at t = %s did not converge (h down to %s); the integration restarted there with the stiff method (BDF)",
                    r1, r2),
    "204" = sprintf("the solver's error test failed repeatedly at t = %s (h = %s)", r1, r2),
    "205" = sprintf("the solver's corrector failed to converge repeatedly at t = %s (h = %s)",
                    r1, r2),
    "22" = sprintf("the output time %s is too close to the start %s for the solver to tell them apart",
                   r1, r2),
    "17" = , "18" = , "103" = , "104" = , "206" = , "207" = "the solver's work arrays are too short",
    "301" = , "302" = "the solver was called again and again without progress",
    "303" = "the solver stopped the run as an apparent infinite loop",
    # What adds to the message before it (a warning's repeat count, a
    # refused interpolation, a method switch) says nothing more.
    "102" = , "27" = , "105" = , "106" = , "107" = NULL,
    sprintf("the solver reported: %s", message$text))
}

# The phrases of all messages, each kind once, with a count where it
# repeats (repeats of one kind differ only in their values).
summarise_solver_messages <- function(messages) {
  phrases <- lapply(messages, describe_solver_message)
  kinds <- vapply(messages, function(m) m$nerr, 0L)[!vapply(phrases, is.null, TRUE)]
  phrases <- unlist(phrases)
  if (!length(phrases)) return("the solver wrote messages")
  first <- !duplicated(kinds)
  counts <- tabulate(match(kinds, kinds[first]))
  out <- phrases[first]
  out <- ifelse(counts > 1, paste0(out, sprintf(" (%d times)", counts)), out)
  paste(out, collapse = "; ")
}

# One warning of class "tovi_solver_warning" for the messages of a list of
# message columns (NULL elements for none), with the lines they were
# written as; nothing when there are none.
warning_of_messages <- function(columns, lines, species) {
  messages <- unlist(lapply(columns, solver_messages), recursive = FALSE)
  if (!length(messages)) return(invisible())
  warning(tovi_condition("warning", "solver",
                         name_species(summarise_solver_messages(messages), species),
                         subclass = "tovi_solver_warning",
                         fields = list(lines = as.character(lines))))
}

# "species 2" as "species I": the library numbers the species at fault.
name_species <- function(text, species) {
  if (is.null(species) || is.na(text)) return(text)
  # From the last, so that "species 12" is not taken for "species 1".
  for (k in rev(seq_along(species)))
    text <- gsub(paste0("species ", k), paste("species", species[[k]]), text, fixed = TRUE)
  text
}

# ---- Failures --------------------------------------------------------------

istate_causes <- c(
  "-1" = "the solver took the most steps it may take in one call",
  "-2" = "the tolerances ask for more accuracy than double precision gives",
  "-3" = "the solver refused its input",
  "-4" = "the solver's error test failed repeatedly",
  "-5" = "the solver's corrector failed to converge repeatedly",
  "-6" = "an error weight became zero",
  "-7" = "the solver's work arrays are too short"
)

# The statuses of a point that make its log-likelihood -Inf (with a
# warning): the numerical failures. "refused", "internal" and "rate_law" (a
# rate law that failed, tovi_error_rate_law) are errors.
numerical_statuses <- c("solver", "budget", "aborted", "undefined", "contradicted", "numerical")

# The words of a failure from its facts (failure: status, istate, t_start,
# t_reached, t_asked, wrong_time, steps, cause) and the solver's messages
# (columns); `at` says where in parameter space it happened (" at the
# parameters (...)", or "").
describe_failure <- function(failure, columns, at = "") {
  messages <- solver_messages(columns)
  detail <- if (length(messages)) summarise_solver_messages(messages) else ""
  with_detail <- function(text, sep = "; ") if (nzchar(detail)) paste0(text, sep, detail) else text
  switch(failure$status,
    solver = if (isTRUE(failure$wrong_time)) {
      sprintf("the solver reported success at t = %s, but t = %s was asked for (the integration started at t = %s)",
              format(failure$t_reached, digits = 10), format(failure$t_asked, digits = 10),
              format(failure$t_start, digits = 10))
    } else {
      cause <- if (nzchar(detail)) detail else {
        known <- istate_causes[as.character(failure$istate)]
        if (is.na(known)) sprintf("the solver failed (istate %d)", failure$istate) else known
      }
      sprintf("the integration from t = %s stopped at t = %s and could not reach t = %s: %s",
              format_t(failure$t_start), format_t(failure$t_reached), format_t(failure$t_asked),
              cause)
    },
    budget = sprintf(paste("the integration from t = %s stopped at t = %s and could not reach",
                           "t = %s: the evaluation%s used up its step budget (%s solver steps)"),
                     format_t(failure$t_start), format_t(failure$t_reached),
                     format_t(failure$t_asked), at, format(failure$steps)),
    aborted = with_detail("the solver stopped the run as an apparent infinite loop", ": "),
    undefined = with_detail(sprintf("the log-likelihood is not a number%s: %s", at,
                                    if (is.null(failure$note) || is.na(failure$note))
                                      "one of the observations has no density under the LNA (a NaN term)"
                                    else failure$cause)),
    contradicted = with_detail(sprintf("the log-likelihood is -Inf%s: %s", at, failure$cause)),
    numerical = with_detail(sprintf("the log-likelihood cannot be evaluated%s: %s", at,
                                    failure$cause)),
    failure$cause)
}

# The error of class "tovi_solver_error" for a failure the library left its
# facts of.
solver_error <- function(original, failure, columns, lines, species, at = "") {
  tovi_condition("error", "solver", name_species(describe_failure(failure, columns, at), species),
    subclass = "tovi_solver_error",
    fields = list(original = original, status = failure$status,
         istate = if (is.null(failure$istate)) NA_integer_ else failure$istate,
         reached = if (identical(failure$status, "solver") || identical(failure$status, "budget"))
           failure$t_reached else NA_real_,
         asked = if (identical(failure$status, "solver") || identical(failure$status, "budget"))
           failure$t_asked else NA_real_,
         lines = as.character(lines)))
}

# " at the parameters (0.5, 1, ...)" for the natural-scale parameters the
# native problem was given, or "" for none.
parameters_at <- function(point) {
  if (!length(point)) return("")
  sprintf(" at the parameters (%s)", paste(format(unname(point)), collapse = ", "))
}

# Point i of a problem's outcome (attribute "outcome") as a list of its
# fields.
outcome_row <- function(outcome, i) {
  lapply(outcome, function(column) column[[i]])
}

# The condition of point i of a problem's outcome that failed: a
# "tovi_solver_error" for a numerical failure (its message with the
# parameters `point`), the library's own error for any other (a refused
# input, which the user-level functions check before they get here).
point_condition <- function(outcome, i, point, species, labels = NULL) {
  row <- outcome_row(outcome, i)
  if (identical(row$status, "rate_law"))
    return(rate_law_condition(row$message, row$reaction, row$time, row$value, labels))
  if (!row$status %in% numerical_statuses)
    return(simpleError(row$message))
  lines <- if (is.null(row$lines)) character() else row$lines
  # Where a term is undefined or contradicted, and where the budget ran
  # out, the point is named (the other failures are the integration's own).
  at <- if (row$status %in% c("undefined", "contradicted", "budget")) parameters_at(point) else ""
  solver_error(row$message, row, row$messages, lines, species, at)
}

# The log-likelihood of a point where it cannot be evaluated: -Inf, with one
# warning of class "tovi_warning_evaluation" that carries the words and the
# fields of the condition that says why (a "tovi_solver_error", whose fields
# it keeps, or a plain condition).
minus_infinity_at <- function(cause) {
  field <- function(name, missing) if (is.null(cause[[name]])) missing else cause[[name]]
  warning(tovi_condition("warning", "evaluation", conditionMessage(cause), fields = list(
         original = field("original", conditionMessage(cause)),
         status = field("status", NA_character_),
         istate = field("istate", NA_integer_), reached = field("reached", NA_real_),
         asked = field("asked", NA_real_), lines = field("lines", character()))))
  -Inf
}

# Evaluates expr, a log-likelihood, as a number: a numerical failure at the
# point (the solver failing, a covariance that loses definiteness, an
# observation its prediction contradicts) is -Inf with that warning, while
# every other error (a refused argument, data that cannot be scored) stays
# an error.
loglik_or_minus_infinity <- function(expr) {
  tryCatch(expr, tovi_solver_error = minus_infinity_at)
}
