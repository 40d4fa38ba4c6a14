# update() of a fit: lna_fit() again with some arguments changed, from what
# the fit carries, so that it works wherever the fit is read back.

#' Fit again with some arguments changed
#'
#' Refits with [lna_fit()], changing the arguments given in `...` and
#' keeping the others. The model and the data are those the fit holds,
#' unless new ones are given, so a fit saved with [saveRDS()] can be updated
#' in another session. The other arguments of the fit's call are evaluated
#' again in the environment `update()` is called from, as [stats::update()]
#' does; one that cannot be evaluated there (a variable of the session that
#' made the fit, say) takes the value the fit recorded: its fixed values,
#' method, system size, observed quantities, noise, initial states, control
#' settings and optimiser, the number of its starts, and, for `start`, its
#' estimates. A parameter the fit held fixed that the refit frees starts
#' from its fixed value, unless `start` names it.
#'
#' @param object A fit made by [lna_fit()].
#' @param ... Arguments of [lna_fit()] to change, by name; `NULL` sets one
#'   back to its default.
#' @param evaluate `TRUE` fits again; `FALSE` returns the call that would.
#' @return A new fit (see [lna_fit()]) whose call shows the changes; with
#'   `evaluate = FALSE`, that call.
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' fit <- lna_fit(lv, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
#'                system_size = 200)
#' held <- update(fit, fixed = c(death = 0.3))
#' coef(held)
#'
#' # A fit read back in another session keeps its model and data
#' file <- tempfile(fileext = ".rds")
#' saveRDS(fit, file)
#' rm(lv, counts)
#' coef(update(readRDS(file), data = read.csv(tovi_example())[1:40, ]))
#' @importFrom stats update
#' @export
update.lna_fit <- function(object, ..., evaluate = TRUE) {
  if (!is.logical(evaluate) || length(evaluate) != 1L || is.na(evaluate))
    tovi_stop("argument", "'evaluate' must be TRUE or FALSE", arg = "evaluate")
  changes <- list(...)
  changed <- names(changes)
  arguments <- setdiff(names(formals(lna_fit)), c("model", "data"))
  if (length(changes) && (is.null(changed) || any(changed == "")))
    tovi_stop("argument", "update() changes arguments of lna_fit() given by name", arg = "...")
  unknown <- setdiff(changed, c("model", "data", arguments))
  if (length(unknown))
    tovi_stop("argument", sprintf("lna_fit() has no argument %s; it takes %s",
                                       paste0("'", unknown, "'", collapse = ", "),
                                       paste(names(formals(lna_fit)), collapse = ", ")),
              arg = "...")
  if (anyDuplicated(changed))
    tovi_stop("argument", sprintf("update() is given '%s' more than once",
                                       changed[anyDuplicated(changed)]), arg = "...")

  call <- object$call
  expressions <- as.list(match.call(expand.dots = FALSE)$...)
  for (name in changed) {
    if (is.null(changes[[name]])) call[[name]] <- NULL else call[[name]] <- expressions[[name]]
  }
  if (!evaluate)
    return(call)

  where <- parent.frame()
  values <- list(model = if ("model" %in% changed) changes$model else object$model,
                 data = if ("data" %in% changed) changes$data else object$data)
  for (name in intersect(arguments, names(object$call))) {
    if (name %in% changed) next
    expression <- object$call[[name]]
    value <- tryCatch(list(eval(expression, where)), error = function(e) NULL)
    values[name] <- if (is.null(value)) list(recorded_argument(object, name)) else value
  }
  for (name in setdiff(changed, c("model", "data")))
    values[name] <- list(changes[[name]])
  values$start <- start_with_freed(values$start, values$fixed, object)
  fit <- do.call(lna_fit, values)
  fit$call <- call
  fit
}

# A named start extended by the parameters that the fit held fixed and the
# refit no longer does, from their fixed values, so that update(fit,
# fixed = NULL) needs no new start.
start_with_freed <- function(start, fixed, fit) {
  freed <- setdiff(names(fit$fixed), c(names(fixed), names(start)))
  if (!length(freed) || !is.numeric(start) || is.null(names(start)))
    return(start)
  c(start, fit$fixed[freed])
}

# The value of one of lna_fit()'s arguments as the fit records it, for an
# argument of its call that cannot be evaluated again.
recorded_argument <- function(fit, name) {
  problem <- fit$problem
  filtered <- identical(problem$kind, "filter")
  switch(name,
         start = fit$coefficients,
         fixed = if (length(fit$fixed)) fit$fixed,
         method = fit$method,
         system_size = fit$system_size,
         observe = if (filtered) recorded_observe(problem$P),
         noise = if (filtered) recorded_noise(problem),
         initial = if (filtered) recorded_initial(problem),
         optimiser = fit$optimiser,
         multistart = nrow(fit$runs),
         control = fit$settings,
         trace = 0,
         inputs = problem$inputs_given,
         events = problem$events_given)
}

# `observe` written out from the observation matrix: each quantity as the
# sum of its species with their coefficients.
recorded_observe <- function(P) {
  species <- colnames(P)
  stats::setNames(vapply(seq_len(nrow(P)), function(i) {
    used <- P[i, ] != 0
    paste(sprintf("(%.17g) * %s", P[i, used], species[used]), collapse = " + ")
  }, ""), rownames(P))
}

# `noise` by quantity: the fixed standard deviations and the names of the
# parameters that give the others, or the distributions as given.
recorded_noise <- function(problem) {
  noise <- problem$noise
  if (is.null(noise) || all(noiseless_quantities(noise)))
    return(NULL)
  stats::setNames(lapply(seq_along(noise$fixed), function(i)
    if (!is.null(noise$family) && noise$family[i] != "normal") noise$distributions[[i]] else
      if (is.na(noise$parameter[i])) noise$fixed[i] else noise$parameter[i]), rownames(problem$P))
}

# `initial`: the entry of every series, or one entry for all where they
# agree.
recorded_initial <- function(problem) {
  entries <- lapply(problem$series, function(one) one$initial[[1]])
  if (all(vapply(entries, identical, TRUE, entries[[1]]))) entries[[1]] else entries
}
