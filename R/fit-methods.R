# The stats verbs for "lna_fit" objects.

#' Methods for LNA fits
#'
#' The verbs of [stats] for fits made by [lna_fit()]. Estimates are rate
#' constants on the concentration scale; their covariance ([vcov()]) is that
#' of the log-estimates, as the optimisation and the Wald limits work on the
#' log scale (the logit scale for a reporting probability of
#' [obs_binomial()], whose row and column of [vcov()] are of its logit).
#'
#' @param object,x A fit made by [lna_fit()].
#' @param parm Parameters for the limits: names or indices of the free
#'   parameters; all by default.
#' @param level The confidence level.
#' @param ... Not used, except by `confint(method = "profile")`.
#' @return `coef()` the estimates; `vcov()` the covariance matrix of the
#'   log-estimates; `confint()` a matrix of limits with one row per
#'   parameter; `logLik()` an object of class `"logLik"` with the number of
#'   free parameters as `df` and the number of scored observations as
#'   `nobs`, so that [AIC()] and [BIC()] work; `nobs()` the number of scored
#'   counts (every count of every row but the first of each series);
#'   `summary()` an object of class `"summary.lna_fit"`.
#' @name lna_fit-methods
#' @importFrom stats coef confint logLik nobs predict simulate vcov
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' fit <- lna_fit(lv, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
#'                system_size = 200)
#' coef(fit)
#' sqrt(diag(vcov(fit)))      # standard errors on the log scale
#' confint(fit, "death", level = 0.9)
#' logLik(fit)
#' BIC(fit)
NULL

#' @rdname lna_fit-methods
#' @export
coef.lna_fit <- function(object, ...) object$coefficients

#' @rdname lna_fit-methods
#' @export
vcov.lna_fit <- function(object, ...) object$vcov

# Names among `names` chosen by name or index; `what` names the argument
# and `kind` the parameters it chooses from in errors.
free_parameter_names <- function(names, parm, what = "parm", kind = "free parameters of the fit") {
  if (is.numeric(parm)) {
    if (length(parm) == 0L || any(is.na(parm) | parm < 1 | parm > length(names) |
                                  parm != round(parm)))
      tovi_stop("argument", sprintf("'%s' must index the %s (1 to %d)", what, kind, length(names)),
                arg = what)
    return(names[parm])
  }
  if (!is.character(parm) || length(parm) == 0L || !all(parm %in% names))
    tovi_stop("argument",
              sprintf("'%s' must name %s: %s", what, kind, paste(names, collapse = ", ")),
              arg = what)
  parm
}

check_level <- function(level, what = "level") {
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    tovi_stop("argument", paste0("'", what, "' must be a number between 0 and 1"), arg = what)
  as.double(level)
}

# The column names of a table of limits, as stats::confint() writes them.
limit_labels <- function(level) {
  paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE,
               scientific = FALSE, digits = 3), "%")
}

#' @rdname lna_fit-methods
#' @param method `"wald"` for Wald limits on the log scale, from [vcov()];
#'   `"profile"` for the limits where the profile likelihood crosses the
#'   chi-squared cut ([profile.lna_fit()], to which `...` goes).
#' @export
confint.lna_fit <- function(object, parm, level = 0.95, method = c("wald", "profile"), ...) {
  estimates <- coef(object)
  parm <- if (missing(parm)) names(estimates) else free_parameter_names(names(estimates), parm)
  level <- check_level(level)
  method <- tovi_match_arg(method)
  if (method == "profile")
    return(stats::confint(stats::profile(object, which = parm, level = level, ...),
                          level = level))
  z <- stats::qnorm(1 - (1 - level) / 2)
  se <- sqrt(diag(object$vcov))[parm]
  scales <- fit_scales(object$problem, parm)
  centre <- to_working(estimates[parm], scales)
  limits <- cbind(to_natural(centre - z * se, scales), to_natural(centre + z * se, scales))
  dimnames(limits) <- list(parm, limit_labels(level))
  limits
}

#' @rdname lna_fit-methods
#' @export
logLik.lna_fit <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs,
            class = "logLik")
}

#' @rdname lna_fit-methods
#' @export
nobs.lna_fit <- function(object, ...) object$nobs

# The table of estimates shown by print() and summary().
estimate_table <- function(fit) {
  estimates <- coef(fit)
  se <- sqrt(diag(fit$vcov))
  limits <- confint(fit)
  # The standard errors are on the fit's working scale (log, or logit for
  # probabilities), which the headings of summary() name.
  table <- cbind(Estimate = estimates, "Std. Error" = se, limits)
  rownames(table) <- names(estimates)
  table
}

# The free parameters of a fit by what they are: rate constants of the
# model, standard deviations of the measurement noise, and the quantities
# that `initial` names.
parameter_groups <- function(fit) {
  free <- names(coef(fit))
  noise <- fit$problem$noise$names
  groups <- list("Rate constants" = intersect(free, fit$problem$model$parameters),
                 "Noise parameters" = intersect(free, noise),
                 "Initial quantities" = intersect(free, setdiff(fit$problem$extra, noise)))
  groups[lengths(groups) > 0L]
}

# How the global search went, in one line: the starts that reached the best
# optimum and the runs that converged.
search_status <- function(search) {
  if (is.null(search)) return(character())
  if (search$starts == 1L)
    return("One start (multistart = 1): no global search.")
  sprintf(paste("Best optimum reached from %d of %d starts (within %s in log-likelihood);",
                "%d of %d runs converged."),
          search$reached, search$starts, format(search$tolerance), search$converged,
          search$starts)
}

fit_status <- function(fit) {
  problems <- fit_problems(fit)
  if (length(problems)) paste("Warning:", problems) else
    sprintf("Converged after %d iterations of the best run (%d likelihood evaluations in all).",
            fit$convergence$iterations, fit$convergence$evaluations)
}

#' @rdname lna_fit-methods
#' @export
print.lna_fit <- function(x, ...) {
  cat(sprintf("LNA fit of %d species, %d free parameters (%s method, system size %s)\n\n",
              length(x$model$species), length(coef(x)), x$method, format(x$system_size)))
  print(estimate_table(x)[, c(1, 3, 4), drop = FALSE], ...)
  if (length(x$fixed))
    cat("\nFixed:", paste(names(x$fixed), "=", format(x$fixed), collapse = ", "), "\n")
  cat(sprintf("\nLog-likelihood: %s (df = %d)\n", format(x$loglik, digits = 8),
              length(coef(x))))
  cat(c(search_status(x$search), fit_status(x)), sep = "\n")
  invisible(x)
}

#' @rdname lna_fit-methods
#' @export
summary.lna_fit <- function(object, ...) {
  structure(list(call = object$call, table = estimate_table(object), fixed = object$fixed,
                 loglik = logLik(object), aic = stats::AIC(object), nobs = object$nobs,
                 method = object$method, optimiser = object$optimiser,
                 system_size = object$system_size, groups = parameter_groups(object),
                 probabilities = object$problem$noise$probabilities,
                 status = c(search_status(object$search), fit_status(object))),
            class = "summary.lna_fit")
}

#' @rdname lna_fit-methods
#' @export
print.summary.lna_fit <- function(x, ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nLNA %s method, system size %s, %s optimiser\n\n", x$method,
              format(x$system_size), x$optimiser))
  groups <- x$groups
  for (i in seq_along(groups)) {
    scale <- if (any(groups[[i]] %in% x$probabilities))
      "the log scale, the logit scale for probabilities" else "the log scale"
    cat(if (i > 1L) "\n", names(groups)[i], " (standard errors and Wald limits on ", scale, "):\n",
        sep = "")
    print(x$table[groups[[i]], , drop = FALSE], ...)
  }
  if (length(x$fixed))
    cat("\nFixed:", paste(names(x$fixed), "=", format(x$fixed), collapse = ", "), "\n")
  cat(sprintf("\nLog-likelihood: %s on %d df, %d observations; AIC: %s\n",
              format(as.numeric(x$loglik), digits = 8), attr(x$loglik, "df"), x$nobs,
              format(x$aic, digits = 8)))
  cat(x$status, sep = "\n")
  invisible(x)
}
