# Solver diagnostics as R conditions.
#
# with_solver_diagnostics(expr, trace = 0, species = NULL)
#
#   Evaluates expr (typically one .Call of calcdens, calclik or runmodel)
#   with the library's console capture switched on, so that nothing the
#   library would print (method announcements, the solver's messages, the
#   NaN report, optimiser progress) reaches the console. The previous capture
#   state is restored on exit, also when expr fails or is interrupted. A call
#   nested inside another with_solver_diagnostics() leaves everything to the
#   outer one and just evaluates expr.
#
#   trace    > 0 prints the captured lines (with cat) once expr has ended,
#            before any condition is raised; 0 prints nothing.
#   species  optional names of the species, used in messages in place of
#            "species 2".
#
#   Value: the value of expr.
#
#   Conditions:
#   - When expr succeeds and the solver printed messages, ONE warning of class
#     "tovi_solver_warning" summarises them in words, e.g. "the solver's step
#     size underflowed at t = 0.99999 (h = 3.3e-17)". Field `lines` holds the
#     captured lines.
#   - When expr fails with one of the library's errors, an error of class
#     "tovi_solver_error" names the cause instead of the contract text:
#     "error istate = -5" becomes "the integration from t = 0 stopped at
#     t = 3.2 and could not reach t = 4: the solver's corrector failed to
#     converge repeatedly at t = 3.2 (h = 1e-9)", and "Log-likelihood
#     evaluation error - try a different initial value" becomes "the
#     log-likelihood is not a number at the parameters (...): the LNA
#     covariance at t = 19 is singular: species I has variance 0 (...)".
#     Fields: `original` (the library's message), `istate` (NA unless the
#     solver failed), `reached` and `asked` (the times, NA when unknown),
#     `lines`. Any other error (a refused argument, say) is raised again
#     unchanged, and R's own warnings and interrupts pass through untouched.
#
#   The .Call entry points, called directly, keep the texts of their
#   contracts; only this wrapper rewrites them.
#
# loglik_or_minus_infinity(expr) makes a log-likelihood of a "tovi_solver_error"
# of expr: -Inf with one warning of class "tovi_warning_evaluation" (same
# message and fields), so that optimisers and samplers can call it at any
# point. Errors of other classes pass through.
#
# The capture itself is reached through two registered entry points:
#   .Call(C_tovi_set_capture, on)   on = TRUE/FALSE; returns the previous state
#   .Call(C_tovi_take_captured)     the recorded lines (character; attribute
#                                   "dropped" counts the lines left out between
#                                   the first and the last 2500), which are then
#                                   forgotten
with_solver_diagnostics <- function(expr, trace = 0, species = NULL) {
  previous <- .Call(C_tovi_set_capture, TRUE)
  if (previous) return(expr)
  on.exit(.Call(C_tovi_set_capture, FALSE), add = TRUE)
  # Lines left behind by an interrupted capture belong to no one.
  invisible(.Call(C_tovi_take_captured))

  finish <- function() {
    lines <- .Call(C_tovi_take_captured)
    .Call(C_tovi_set_capture, FALSE)
    if (trace > 0 && length(lines))
      cat(lines, sep = "\n")
    lines
  }
  # A calling handler rather than tryCatch(): it costs less on the way that
  # succeeds, which a fit takes thousands of times.
  value <- withCallingHandlers(expr, error = function(e) {
    lines <- finish()
    stop(solver_error(e, solver_messages(lines), lines, species))
  })
  lines <- finish()
  messages <- solver_messages(lines)
  if (length(messages)) {
    warning(structure(
      class = c("tovi_solver_warning", "warning", "condition"),
      list(message = name_species(summarise_solver_messages(messages), species), call = NULL,
           lines = lines)))
  }
  value
}

# The solver's messages among the captured lines: each starts with a line
# " <routine>--  text" and goes on with the indented lines below it (more
# text, and the "in above" lines with its values). Returns a list of
# list(text = the text lines joined, values = named numeric of i1, i2, r1,
# r2 in order of appearance, duplicates kept).
solver_messages <- function(lines) {
  # Every line of a solver message starts with a blank; what else a call
  # prints (the method it announces) does not.
  if (!any(startsWith(lines, " ")))
    return(list())
  messages <- list()
  current <- NULL
  for (line in lines) {
    if (grepl("^ [a-z0-9]+--", line)) {
      if (!is.null(current)) messages[[length(messages) + 1L]] <- current
      current <- list(text = trimws(line), values = numeric(0))
    } else if (!is.null(current) && grepl("^      ", line)) {
      if (grepl("^ +in above", line)) {
        current$values <- c(current$values, solver_values(line))
      } else {
        current$text <- paste(current$text, trimws(line))
      }
    } else if (!is.null(current)) {
      messages[[length(messages) + 1L]] <- current
      current <- NULL
    }
  }
  if (!is.null(current)) messages[[length(messages) + 1L]] <- current
  messages
}

# "in above,  r1 =  0.1000000000000D+01   r2 = ..." as c(r1 = 1, r2 = ...).
solver_values <- function(line) {
  found <- regmatches(line, gregexpr("(i1|i2|r1|r2) =\\s*\\S+", line))[[1]]
  names <- sub(" =.*", "", found)
  values <- vapply(sub(".*=\\s*", "", found), solver_number, numeric(1),
                   USE.NAMES = FALSE)
  names(values) <- names
  values
}

# A value field of the messages: an integer, a D-form real
# (0.1234567890123D+01), its three-digit-exponent form (0.1000000000000+301),
# NaN or an infinity; asterisks (an integer too wide) give NA.
solver_number <- function(text) {
  text <- sub("D", "E", text, fixed = TRUE)
  text <- sub("^(-?0\\.[0-9]+)([+-][0-9]{3})$", "\\1E\\2", text)
  suppressWarnings(as.numeric(text))
}

value_of <- function(message, name, which = c("first", "last")) {
  which <- match.arg(which)
  hits <- message$values[names(message$values) == name]
  if (!length(hits)) return(NA_real_)
  if (which == "first") hits[[1]] else hits[[length(hits)]]
}

format_t <- function(x) format(signif(x, 7), digits = 7)

# One phrase per message, in words; NULL for messages that only add to the
# one before them.
describe_solver_message <- function(message) {
  text <- message$text
  r1 <- value_of(message, "r1")
  r2 <- value_of(message, "r2")
  i1 <- value_of(message, "i1")
  if (grepl("t \\+ h = t", text))
    return(sprintf("the solver's step size underflowed at t = %s (h = %s)",
                   format_t(r1), format_t(r2)))
  if (grepl("above warning has been issued", text)) return(NULL)
  if (grepl("^intdy--\\s+t \\(=r1\\) illegal", text))
    return(sprintf("the solver's last step ended at t = %s, short of t = %s",
                   format_t(value_of(message, "r2", "last")), format_t(r1)))
  # What follows a refused interpolation says nothing more.
  if (grepl("trouble from intdy", text)) return(NULL)
  if (grepl("mxstep", text))
    return(sprintf("the solver took %d steps without reaching the output time and stopped at t = %s",
                   as.integer(i1), format_t(r1)))
  if (grepl("ewt\\(i1\\) has become", text))
    return(sprintf("an error weight (component %d) became zero at t = %s: a component and its absolute tolerance are both 0",
                   as.integer(i1), format_t(r1)))
  if (grepl("ewt\\(i1\\) is r1", text)) {
    if (is.nan(r1))
      return(sprintf("the state at the start of the interval is not a number (component %d)",
                     as.integer(i1)))
    return(sprintf("an error weight (component %d) is zero at the start: a component and its absolute tolerance are both 0",
                   as.integer(i1)))
  }
  if (grepl("at start of problem, too much accuracy", text))
    return(sprintf("the tolerances ask for more accuracy than double precision gives at the start (they would have to grow by a factor %s)",
                   format_t(r1)))
  if (grepl("too much accuracy", text))
    return(sprintf("the tolerances ask for more accuracy than double precision gives at t = %s (they would have to grow by a factor %s)",
                   format_t(r1), format_t(r2)))
  if (grepl("the run restarted there with the bdf", text))
    return(sprintf("the non-stiff start at t = %s did not converge (h down to %s); the integration restarted there with the stiff method (BDF)",
                   format_t(r1), format_t(r2)))
  if (grepl("error\\s+test failed", text))
    return(sprintf("the solver's error test failed repeatedly at t = %s (h = %s)",
                   format_t(r1), format_t(r2)))
  if (grepl("corrector convergence failed", text))
    return(sprintf("the solver's corrector failed to converge repeatedly at t = %s (h = %s)",
                   format_t(r1), format_t(r2)))
  if (grepl("too close to t", text))
    return(sprintf("the output time %s is too close to the start %s for the solver to tell them apart",
                   format_t(r1), format_t(r2)))
  if (grepl("length too small|length needed", text))
    return("the solver's work arrays are too short")
  if (grepl("repeated calls with istate = 1|repeated occurrences of illegal input", text))
    return("the solver was called again and again without progress")
  if (grepl("run aborted", text))
    return("the solver stopped the run as an apparent infinite loop")
  if (grepl("switch to the", text)) return(NULL)
  sprintf("the solver reported: %s", gsub("\\s+", " ", text))
}

# The phrases of all messages, each once, with a count where it repeats.
summarise_solver_messages <- function(messages) {
  phrases <- unlist(lapply(messages, describe_solver_message))
  if (!length(phrases)) return("the solver printed messages")
  # Repeats of one kind of message differ only in their values: keep the
  # first of each kind and count the rest.
  kinds <- sub(" at t = .*| \\(.*", "", phrases)
  first <- !duplicated(kinds)
  counts <- tabulate(match(kinds, kinds[first]))
  out <- phrases[first]
  out <- ifelse(counts > 1, paste0(out, sprintf(" (%d times)", counts)), out)
  paste(out, collapse = "; ")
}

istate_causes <- c(
  "-1" = "the solver took the most steps it may take in one call",
  "-2" = "the tolerances ask for more accuracy than double precision gives",
  "-3" = "the solver refused its input",
  "-4" = "the solver's error test failed repeatedly",
  "-5" = "the solver's corrector failed to converge repeatedly",
  "-6" = "an error weight became zero",
  "-7" = "the solver's work arrays are too short"
)

name_species <- function(text, species) {
  if (is.null(species)) return(text)
  hits <- regmatches(text, gregexpr("species [0-9]+", text))[[1]]
  for (hit in unique(hits)) {
    k <- as.integer(sub("species ", "", hit))
    if (!is.na(k) && k <= length(species))
      text <- gsub(paste0(hit, "\\b"), paste("species", species[[k]]), text)
  }
  text
}

solver_error <- function(error, messages, lines, species) {
  original <- conditionMessage(error)
  istate <- NA_integer_
  reached <- NA_real_
  asked <- NA_real_
  detail <- if (length(messages)) summarise_solver_messages(messages) else ""
  notes <- sub("^note: [a-z]+: ", "", grep("^note: ", lines, value = TRUE))

  if (grepl("^error istate = -?[0-9]+", original)) {
    istate <- as.integer(sub("^error istate = (-?[0-9]+).*", "\\1", original))
    times <- regmatches(original, regexec(
      "from t = (\\S+) stopped at t = (\\S+) and did not reach t = (\\S+)", original))[[1]]
    cause <- istate_causes[as.character(istate)]
    if (is.na(cause)) cause <- sprintf("the solver failed (istate %d)", istate)
    if (nzchar(detail)) cause <- detail
    if (length(times) == 4L) {
      reached <- as.numeric(times[3])
      asked <- as.numeric(times[4])
      message <- sprintf("the integration from t = %s stopped at t = %s and could not reach t = %s: %s",
                         format_t(as.numeric(times[2])), format_t(reached), format_t(asked), cause)
    } else {
      message <- sprintf("the integration failed: %s", cause)
    }
  } else if (grepl("^Log-likelihood evaluation error", original)) {
    at <- parameters_written(lines)
    cause <- if (length(notes)) notes[[1]] else
      "one of the observations has no density under the LNA (a NaN term)"
    message <- sprintf("the log-likelihood is not a number%s: %s", at, cause)
    if (nzchar(detail)) message <- paste0(message, "; ", detail)
  } else if (grepl("^(likelihood|filter): ", original)) {
    # An observation that contradicts its prediction (the library's
    # likelihood problems raise these with the parameters written before
    # them), or a filter prediction that cannot be scored.
    cause <- sub("^(likelihood|filter): ", "", original)
    at <- parameters_written(lines)
    message <- if (grepl("contradicts", cause, fixed = TRUE))
      sprintf("the log-likelihood is -Inf%s: %s", at, cause) else
      sprintf("the log-likelihood cannot be evaluated%s: %s", at, cause)
    if (nzchar(detail)) message <- paste0(message, "; ", detail)
  } else if (grepl("^solver stopped the run \\(message", original)) {
    message <- "the solver stopped the run as an apparent infinite loop"
    if (nzchar(detail)) message <- paste0(message, ": ", detail)
  } else if (grepl("^integrate: the solver reported success at t", original)) {
    message <- sub("^integrate: ", "", original)
  } else {
    stop(error)
  }
  structure(
    class = c("tovi_solver_error", "error", "condition"),
    list(message = name_species(message, species), call = NULL, original = original,
         istate = istate, reached = reached, asked = asked, lines = lines))
}

# " at the parameters (0.5, 1, ...)" from the last report of the parameters
# among the captured lines ("Thetas:" and one value a line), or "".
parameters_written <- function(lines) {
  thetas <- which(lines == "Thetas:")
  if (!length(thetas)) return("")
  rest <- lines[-seq_len(thetas[length(thetas)])]
  # The report prints with %f: NaN as "nan" or "-nan".
  values <- suppressWarnings(as.numeric(sub("^\\s*-?nan$", "NaN", rest)))
  values <- values[seq_len(min(which(c(is.na(values) & !is.nan(values), TRUE))) - 1L)]
  if (!length(values)) return("")
  sprintf(" at the parameters (%s)", paste(format(values), collapse = ", "))
}

# The log-likelihood of a point where it cannot be evaluated: -Inf, with one
# warning of class "tovi_warning_evaluation" that carries the words and the
# fields of the condition that says why (a "tovi_solver_error", whose fields
# it keeps, or a plain condition).
minus_infinity_at <- function(cause) {
  field <- function(name, missing) if (is.null(cause[[name]])) missing else cause[[name]]
  warning(structure(
    class = c("tovi_warning_evaluation", "warning", "condition"),
    list(message = conditionMessage(cause), call = NULL,
         original = field("original", conditionMessage(cause)),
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
