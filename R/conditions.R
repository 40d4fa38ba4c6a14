# Conditions of the user-level functions: one small hierarchy of classes, so
# that a caller can catch one kind and not another, and the helpers that
# make them. Every error and warning of the R layer comes from tovi_stop() or
# tovi_warn(); the classes are documented in ?tovi_conditions.

#' Conditions signalled by tovi
#'
#' Every error and warning that a tovi function raises has a class from one
#' small hierarchy, so that a caller can catch one kind of failure and let
#' the others through, and carries the name of the argument it is about.
#'
#' @section Errors:
#' Every error is of class `"tovi_error"` and of one of these classes below
#' it:
#' \describe{
#'   \item{`tovi_error_argument`}{an argument of the wrong type, length or
#'     value, or a choice that is not among those offered (the message lists
#'     them).}
#'   \item{`tovi_error_model`}{a network or model that cannot be built or
#'     used: a reaction that cannot be read, a rate law that divides by zero,
#'     a network larger than the solver takes, a compiled model that cannot be
#'     loaded or is not what its key says. SBML constructs that are not
#'     supported have the further class `"tovi_error_sbml_unsupported"`. A
#'     rate that is negative or not a number at a state the LNA or a
#'     simulation reaches (see [reaction()]) has the further class
#'     `"tovi_error_rate_law"` and the fields `reaction` (its label), `time`
#'     and `value`.}
#'   \item{`tovi_error_data`}{data that do not fit the model: a column that
#'     names no species (with the closest species, where one is near), a
#'     column that is not numeric or is a matrix, times that do not
#'     increase, counts that are not whole numbers, a conservation law that
#'     the data break.}
#'   \item{`tovi_error_evaluation`}{a computation that cannot be carried out
#'     at the values given, such as a fit whose log-likelihood cannot be
#'     evaluated at any starting point.}
#'   \item{`tovi_error_solver`}{an integration that does not reach the time
#'     asked for, or a log-likelihood term that cannot be scored; the message
#'     names the time reached and the cause, and the fields `status`,
#'     `istate`, `reached` and `asked` hold the solver's facts (further class
#'     `"tovi_solver_error"`).}
#'   \item{`tovi_error_cache`}{the folder of compiled models cannot be used;
#'     the message names it and says how to choose another.}
#'   \item{`tovi_error_dependency`}{a package that the function needs is not
#'     installed.}
#' }
#'
#' @section Warnings:
#' Every warning is of class `"tovi_warning"` and of one of these classes
#' below it:
#' \describe{
#'   \item{`tovi_warning_evaluation`}{a log-likelihood that is `-Inf` because
#'     it cannot be evaluated at a point: the solver fails there, a
#'     covariance loses definiteness, or an observation contradicts a
#'     prediction without variance (see [lna_loglik()]).}
#'   \item{`tovi_warning_solver`}{the solver finished but reported trouble on
#'     the way (its step size, a restart in the stiff method; further class
#'     `"tovi_solver_warning"`), or the times are too large for their
#'     intervals to be resolved.}
#'   \item{`tovi_warning_convergence`}{a fit that did not converge, whose
#'     optimum was reached from only one start, or a profile that finds a
#'     higher log-likelihood than the fit or does not reach its cut.}
#'   \item{`tovi_warning_sampler`}{chains of [lna_posterior()] that have not
#'     mixed or are too short for their estimates.}
#' }
#'
#' @section Fields:
#' Besides its message, each condition has the field `arg`: the name of the
#' argument it is about (`"data"`, `"method"`, `"control"`, ...), or `NULL`
#' where it is about none.
#'
#' @name tovi_conditions
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example())
#' rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
#'
#' # A bad argument is caught apart from data at which the log-likelihood
#' # cannot be evaluated.
#' score <- function(data, ...) {
#'   tryCatch(lna_loglik(lv, data, rates, system_size = 200, ...),
#'            tovi_error_argument = function(e) sprintf("bad '%s': %s", e$arg, conditionMessage(e)),
#'            tovi_warning_evaluation = function(w) conditionMessage(w))
#' }
#' score(counts)
#' score(counts, method = "exact")
#' # No animal is born from none: the prediction from this first row has no
#' # variance, and the second row contradicts it.
#' extinct <- data.frame(time = 0:2, prey = c(0, 3, 2), predator = c(0, 0, 1))
#' score(extinct)
#'
#' # Errors of the data carry the argument too.
#' e <- tryCatch(lna_loglik(lv, setNames(counts, c("time", "prey", "Predator")), rates),
#'               tovi_error_data = identity)
#' class(e)
#' e$arg
NULL

# Stops with an error of class tovi_error_<kind>, below the more specific
# classes of `subclass` where there are any (tovi_error_sbml_unsupported
# under tovi_error_model).
# `fields` are further named fields of the condition.
tovi_stop <- function(kind, message, arg = NULL, subclass = NULL, fields = list()) {
  stop(tovi_condition("error", kind, message, arg, subclass, fields))
}

# Warns with a warning of class tovi_warning_<kind> (and `subclass`).
tovi_warn <- function(kind, message, arg = NULL, subclass = NULL) {
  warning(tovi_condition("warning", kind, message, arg, subclass))
}

# The condition itself; `fields` are further named fields it carries (the
# solver's facts of a failed integration).
tovi_condition <- function(type, kind, message, arg = NULL, subclass = NULL, fields = list()) {
  structure(
    class = c(subclass, paste0("tovi_", type, "_", kind), paste0("tovi_", type), type,
              "condition"),
    c(list(message = message, call = NULL, arg = arg), fields)
  )
}

# The value of expr, whose native errors (a simulation that reaches a state
# it cannot go on from, the event cap) are raised again as tovi_error_<kind>
# with the same message; errors that already have a tovi class pass as they
# are.
as_tovi_error <- function(expr, kind, arg = NULL) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "tovi_error")) stop(e)
    tovi_stop(kind, conditionMessage(e), arg)
  })
}

# match.arg() that names the argument and its choices when it refuses one.
# Called as match.arg() is, `x <- tovi_match_arg(x)`, it takes the choices
# from the default of the calling function's argument; a value equal to all
# of them (the default left alone) is the first. Unique abbreviations are
# taken, as match.arg() takes them.
tovi_match_arg <- function(value, choices, arg = deparse(substitute(value))) {
  if (missing(choices)) {
    caller <- sys.parent()
    choices <- eval(formals(sys.function(caller))[[arg]], envir = sys.frame(caller))
  }
  if (identical(value, choices)) return(choices[[1L]])
  if (is.character(value) && length(value) == 1L && !is.na(value) && nzchar(value)) {
    hit <- pmatch(value, choices)
    if (!is.na(hit)) return(choices[[hit]])
  }
  tovi_stop("argument", sprintf("'%s' must be one of %s, not %s", arg,
                                paste0('"', choices, '"', collapse = ", "),
                                deparse_short(value)), arg = arg)
}
