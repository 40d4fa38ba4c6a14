# Events: doses, medium changes and dilutions at given times, which act on
# the state of a model (the `events` argument of the LNA functions and of
# simulate()). Here the user's table is checked and joined to the inputs'
# schedule (inputs.R): an event's time is a break of the pieces, and the
# break carries the event, which the library applies to the LNA state
# (src/lna/state_events.h) or, in exact simulation, to the counts.

#' Events: doses, medium changes and dilutions
#'
#' An experiment often acts on the system at given times: a dose of a drug
#' or an inducer, a change of medium that sets a species to a level, a
#' dilution or passage that keeps each molecule with a probability, an
#' intervention that changes a rate from then on. The `events` argument of
#' [lna_trajectory()], [lna_loglik()], [lna_fit()], [lna_posterior()] and
#' [simulate()][simulate.tovi_model] gives them as a data frame with a row
#' per event:
#'
#' \describe{
#'   \item{`time`}{when the event acts.}
#'   \item{`species`}{the species it acts on, by name; or}
#'   \item{`parameter`}{the rate constant it changes (see "Parameter
#'     changes"). A table with both columns names one of them in each row
#'     (the other `NA`).}
#'   \item{`action`}{`"add"` (a dose of `value` molecules), `"set"` (the
#'     species becomes `value`) or `"multiply"` (binomial thinning: each
#'     molecule stays with probability `value`, in (0, 1]; `"thin"` is the
#'     same).}
#'   \item{`value`}{the number of molecules added or set (whole numbers,
#'     a setting at least 0), or the fraction kept; for a parameter, the
#'     factor.}
#'   \item{`series`}{optional: the series of the data (or the path of
#'     [simulate()][simulate.tovi_model]) the row belongs to; rows without
#'     a `series` column act on every series.}
#' }
#'
#' Several events at one time act in the order of their rows. An event at
#' the time of an observation acts just after it: the observation sees the
#' state before the event, and everything later sees its effect (measure,
#' then dilute). An event at the first time acts on the initial state.
#'
#' @section The LNA through an event:
#' Integrations stop at every event's time and start again from the state
#' the event leaves, whose moments follow exactly from those before it
#' (mean \eqn{\mu}, covariance \eqn{C} of the counts):
#' \itemize{
#'   \item adding \eqn{d} shifts the mean by \eqn{d};
#'   \item setting to \eqn{v} makes the species \eqn{v} for certain (its
#'     variance and covariances become 0);
#'   \item thinning by \eqn{f} maps the mean to \eqn{f \mu} and the
#'     covariance to \eqn{F C F + F (I - F) \mathrm{diag}(\mu)}, with
#'     \eqn{F} the diagonal of the factors (1 for the species not thinned).
#' }
#' Exact simulation applies the events to the counts, with a binomial draw
#' of the molecules kept for a thinning. The LNA filter of partly observed
#' or noisy data applies them to its state between observations; its
#' smoother (`predict(fit, type = "state")`) carries the covariance of
#' consecutive states through the linear part of each event (a set species
#' forgets its past, a thinned one keeps the fraction \eqn{f} of it).
#'
#' A species in a conservation law (see [reactions()]) cannot take events:
#' the LNA runs with the law's total fixed, and an event would change it
#' (a thinning would even make it random). Such an event is refused with an
#' error of class `tovi_error_argument`; so are unknown species, actions
#' and values that the action does not take.
#'
#' @section Parameter changes:
#' A row with `parameter = "beta"`, `action = "multiply"` and a `value`
#' multiplies the rate constant `beta` by the factor from `time` on (each
#' further row of the same change multiplies once more). The factor is a
#' positive number, or a name: a new parameter of the model, given,
#' fitted or sampled like the rates (on the log scale), so that
#' `lna_fit(..., start = c(beta = 0.5, gamma = 0.2, closure = 0.5))`
#' estimates the effect of an intervention `closure`. The change is written
#' into the model: a piecewise-constant step input \eqn{s} (0 before the
#' first time, 1 after it, ...) and every rate law that reads `beta` reads
#' \eqn{beta \cdot factor^s}, so that the LNA's Jacobian and parameter
#' derivatives stay symbolic and the integrations stop at the change like
#' at any break of an input. A mass-action reaction of `beta` becomes the
#' same rate written as a rate law; one with a reactant taken more than
#' once (`2 A -> B`) is refused, since its exact propensity is not that of
#' a rate law. The derived model is compiled once, like any other.
#'
#' @name events
#' @examples
#' # An immigration-death process dosed with 200 molecules at t = 2 and
#' # diluted to a quarter at t = 5
#' imd <- reactions(immigration = "0 -> A", death = "A -> 0")
#' schedule <- data.frame(time = c(2, 5), species = "A",
#'                        action = c("add", "multiply"), value = c(200, 0.25))
#' path <- lna_trajectory(imd, initial = c(A = 10), times = seq(0, 8, by = 0.5),
#'                        parameters = c(immigration = 10, death = 0.5),
#'                        events = schedule)
#' as.data.frame(path)
#'
#' set.seed(1)
#' d <- simulate(imd, nsim = 3, times = 0:8, initial = c(A = 10),
#'               parameters = c(immigration = 10, death = 0.5), events = schedule)
#' lna_loglik(imd, d, c(immigration = 10, death = 0.5), events = schedule)
#'
#' # Immigration falls to a fraction `cut` (a parameter) from t = 4 on
#' \donttest{
#' cut_at_4 <- data.frame(time = 4, parameter = "immigration",
#'                        action = "multiply", value = "cut")
#' lna_trajectory(imd, initial = c(A = 10), times = 0:8,
#'                parameters = c(immigration = 10, death = 0.5, cut = 0.3),
#'                events = cut_at_4)$mean
#' }
NULL

# The action codes of the library (StateEvent of src/lna/input_pieces.h).
event_actions <- c(add = 0L, set = 1L, multiply = 2L, thin = 2L)

# The checked `events` argument: NULL for none, else a list of tables by
# series name ("" for rows without a series column, which serve every
# series), each a data frame of time, species (0-based index among the
# species the LNA runs on), counted (0-based index among all species, for
# exact simulation), action code and value, in time order (rows at one
# time in their given order).
check_events <- function(model, events, arg = "events") {
  if (is.null(events)) return(NULL)
  bad <- function(text) tovi_stop("argument", sprintf("'%s' %s", arg, text), arg = arg)
  if (!is.data.frame(events))
    bad("must be a data frame of time, species, action and value (see ?events)")
  missing <- setdiff(c("time", "species", "action", "value"), names(events))
  if (length(missing))
    bad(sprintf("has no column %s (see ?events)", missing[1]))
  extra <- setdiff(names(events), c("time", "species", "action", "value", "series"))
  if (length(extra))
    bad(sprintf("has the column %s, which events do not take", extra[1]))
  if (!nrow(events)) return(NULL)
  time <- events$time
  if (!is.numeric(time) || any(!is.finite(time)))
    bad("$time must hold finite times")
  species <- as.character(events$species)
  unknown <- setdiff(species, model$species)
  if (length(unknown) || anyNA(species))
    bad(sprintf("names the species %s, which is not a species of the model",
                if (anyNA(species)) "NA" else unknown[1]))
  if (has_laws(model)) {
    laws <- model$conservation$laws
    conserved <- intersect(species, colnames(laws)[colSums(laws != 0) > 0])
    if (length(conserved))
      bad(sprintf(paste("acts on %s, a species of a conservation law; an event would change",
                        "the law's total, which the LNA holds fixed"), conserved[1]))
  }
  action <- as.character(events$action)
  if (anyNA(action) || !all(action %in% names(event_actions)))
    bad(sprintf("has the action \"%s\"; an action is \"add\", \"set\" or \"multiply\"",
                action[is.na(action) | !action %in% names(event_actions)][1]))
  value <- events$value
  if (!is.numeric(value) || any(!is.finite(value)))
    bad("$value must hold finite numbers")
  counts <- action %in% c("add", "set")
  whole <- !counts | value == round(value)
  if (!all(whole))
    bad(sprintf("adds or sets %s molecules (row %d); counts are whole numbers",
                format(value[!whole][1]), which(!whole)[1]))
  negative <- action == "set" & value < 0
  if (any(negative))
    bad(sprintf("sets %s to %s (row %d); a count is at least 0", species[negative][1],
                format(value[negative][1]), which(negative)[1]))
  fraction <- action %in% c("multiply", "thin")
  outside <- fraction & !(value > 0 & value <= 1)
  if (any(outside))
    bad(sprintf(paste("multiplies %s by %s (row %d); a dilution keeps a fraction in (0, 1]",
                      "of the molecules"), species[outside][1], format(value[outside][1]),
                which(outside)[1]))
  table <- data.frame(time = as.double(time),
                      species = match(species, state_species(model)) - 1L,
                      counted = match(species, model$species) - 1L,
                      action = unname(event_actions[action]), value = as.double(value))
  groups <- if ("series" %in% names(events))
    split(seq_len(nrow(events)), as.character(events$series), drop = TRUE) else
      list(seq_len(nrow(events)))
  if (!("series" %in% names(events))) names(groups) <- ""
  lapply(groups, function(rows) {
    rows <- rows[order(table$time[rows])]
    table[rows, , drop = FALSE]
  })
}

# The events of one series: its own rows, or those without a series column;
# NULL when none act on it.
series_events <- function(events, series = "") {
  if (is.null(events)) return(NULL)
  at <- match(as.character(series), names(events))
  if (is.na(at)) at <- match("", names(events))
  if (is.na(at)) NULL else events[[at]]
}

# The pieces of input_pieces() with the events of one series joined in:
# every event time is a break (the inputs' numbers of the piece that holds
# it carry on past it), and pieces$events holds what the library reads,
# list(start, species, action, value), the events of break b being
# [start[b], start[b + 1]) (0-based); species are those of the column
# `species` of events (the LNA's state) or `counted` (every species).
with_events <- function(pieces, events, species = "species") {
  if (is.null(events) || !nrow(events)) return(pieces)
  numbers <- pieces$numbers
  if (is.null(dim(numbers))) numbers <- matrix(0, length(pieces$breaks) + 1L, 0L)
  breaks <- sort(unique(c(pieces$breaks, events$time)))
  # A break's piece has the numbers of the old piece that holds its time.
  old <- list(breaks = pieces$breaks, numbers = numbers)
  rows <- c(1L, if (length(old$breaks)) findInterval(breaks, old$breaks) + 1L else
    rep(1L, length(breaks)))
  at <- match(events$time, breaks)
  list(breaks = breaks, numbers = numbers[rows, , drop = FALSE],
       events = list(as.integer(c(0L, cumsum(tabulate(at, length(breaks))))),
                     as.integer(events[[species]]), as.integer(events$action),
                     as.double(events$value)))
}

# The pieces of inputs and events of one series (with the model's input
# kinds), with the reset of the incidence counters after each of the
# series' observation times (with_counter_resets()): what every
# integration of the series runs through.
series_schedule <- function(model, inputs, events, series = "", times = double()) {
  pieces <- input_pieces(series_inputs(inputs, series), model_inputs(model))
  with_events(pieces, with_counter_resets(model, series_events(events, series), times))
}

# Whether the integrations of a model's series run through a schedule of
# pieces: with inputs, events or incidence counters to reset.
has_schedule <- function(model, inputs, events)
  !is.null(inputs) || !is.null(events) || length(counter_species(model)) > 0L

# A checked table of one series as the data frame that `events` takes.
events_frame <- function(table, model) {
  if (is.null(table)) return(NULL)
  data.frame(time = table$time, species = model$species[table$counted + 1L],
             action = names(event_actions)[match(table$action, event_actions)],
             value = table$value)
}

# The events of break b (1-based) of pieces applied to an LNA state, for
# the trajectories that R integrates piece by piece: phi, the fluctuation
# means m and the covariance matrix V on the scale omega (counts: mean
# omega phi + sqrt(omega) m, covariance omega V), mapped by the library's
# own map (src/lna/state_events.h).
apply_events_to_moments <- function(pieces, b, phi, m, V, omega) {
  n <- length(phi)
  y <- .Call(C_tovi_apply_state_events, c(phi, V[lower.tri(V, diag = TRUE)], m),
             native_pieces(pieces), as.integer(b), as.double(omega))
  V[lower.tri(V, diag = TRUE)] <- y[n + seq_len(n * (n + 1L) / 2L)]
  V[upper.tri(V)] <- t(V)[upper.tri(V)]
  list(phi = y[seq_len(n)], m = y[length(y) - n + seq_len(n)], V = V)
}

# Stops where a method cannot follow events yet.
refuse_events <- function(events, why, arg = "events") {
  if (!is.null(events))
    tovi_stop("argument", sprintf("'%s' %s", arg, why), arg = arg)
}

# Parameter changes at given times (an intervention: from t0 on, beta is
# multiplied by a factor) are rewritten into the model itself, so that the
# LNA equations, their Jacobian and parameter derivatives stay symbolic and
# a fitted factor is an ordinary parameter: each factor gets a
# piecewise-constant step input s, the number of its events passed (0
# before the first), and every rate law that reads beta reads
# beta * factor^s instead (a mass-action reaction becomes the same rate
# written as a rate law). The result: the derived model, the checked inputs
# with the steps' tables joined in (by series, as check_inputs() gives
# them), and the species rows of events for check_events(). Without
# parameter rows everything is returned as it came.
expand_parameter_events <- function(model, inputs, events, arg = "events") {
  if (!is.data.frame(events) || !("parameter" %in% names(events)))
    return(list(model = model, inputs = inputs, events = events))
  bad <- function(text) tovi_stop("argument", sprintf("'%s' %s", arg, text), arg = arg)
  parameter <- as.character(events$parameter)
  species <- if ("species" %in% names(events)) as.character(events$species) else
    rep(NA_character_, nrow(events))
  both <- !is.na(parameter) == !is.na(species)
  if (any(both))
    bad(sprintf("row %d must name either a species or a parameter", which(both)[1]))
  rows <- which(!is.na(parameter))
  if (!length(rows))
    return(list(model = model, inputs = inputs,
                events = events[setdiff(names(events), "parameter")]))
  if (!identical(model$kind, "network"))
    bad("changes parameters, which needs a model made by reactions() (its rate laws are rewritten)")
  for (column in c("time", "action", "value"))
    if (!(column %in% names(events))) bad(sprintf("has no column %s (see ?events)", column))
  unknown <- setdiff(parameter[rows], model$parameters)
  if (length(unknown))
    bad(sprintf("changes %s, which is not a parameter of the model", unknown[1]))
  time <- events$time[rows]
  if (!is.numeric(time) || any(!is.finite(time)))
    bad("$time must hold finite times")
  action <- as.character(events$action[rows])
  if (!all(action %in% "multiply"))
    bad(sprintf("changes a parameter by \"%s\"; a parameter is changed by \"multiply\"",
                action[action != "multiply"][1]))
  # A factor is a name (a new parameter, fitted like the others) or a number.
  value <- as.character(events$value[rows])
  number <- suppressWarnings(as.numeric(value))
  named <- is.na(number)
  if (any(!named & !(is.finite(number) & number > 0)))
    bad(sprintf("multiplies %s by %s; a factor is a positive number or the name of one",
                parameter[rows][!named][1], value[!named][1]))
  taken <- c(model$species, model$parameters, names(model_inputs(model)), "time")
  for (name in unique(value[named])) {
    problem <- name_problem(name)
    if (!is.null(problem)) bad(sprintf("names the factor '%s', whose name %s", name, problem))
    if (name %in% taken)
      bad(sprintf("names the factor '%s', which is already a name of the model", name))
  }
  series <- if ("series" %in% names(events)) as.character(events$series[rows]) else NULL

  # One step input per change (parameter and factor), counting its events.
  groups <- split(seq_along(rows), paste(parameter[rows], value, sep = "\r"), drop = TRUE)
  steps <- make.unique(c(taken, value[named], paste0("step_", parameter[rows][
    vapply(groups, `[`, 0L, 1L)])))[-seq_along(c(taken, value[named]))]
  network <- model$reactions
  step_tables <- list()
  for (g in seq_along(groups)) {
    at <- groups[[g]]
    target <- parameter[rows][at[1]]
    factor <- if (named[at[1]]) as.symbol(value[at[1]]) else number[at[1]]
    changed <- call("*", as.symbol(target), call("^", factor, as.symbol(steps[g])))
    for (r in seq_along(network)) {
      reaction <- network[[r]]
      if (identical(reaction$constant, target)) {
        if (any(unlist(reaction$reactants) > 1L))
          bad(sprintf(paste("changes %s, the mass-action constant of %s, a reaction with a",
                            "reactant taken more than once; write its rate law with",
                            "reaction() to change it"), target, reaction$text))
        reaction$rate <- macroscopic_rate(reaction)
        reaction$constant <- NULL
      }
      if (!is.null(reaction$rate) && target %in% expression_names(reaction$rate))
        reaction$rate <- do.call(substitute, list(reaction$rate,
                                                  stats::setNames(list(changed), target)))
      network[[r]] <- reaction
    }
    by_series <- if (is.null(series)) stats::setNames(list(time[at]), "") else
      split(time[at], series[at])
    tables <- lapply(by_series, function(times) {
      times <- sort(times)
      if (any(diff(times) == 0))
        bad(sprintf("changes %s by %s twice at one time", target, value[at[1]]))
      list(time = c(times[1] - 1, times), values = matrix(c(0, seq_along(times)), ncol = 1L,
                                                           dimnames = list(NULL, steps[g])))
    })
    # Series that the change does not name keep the parameter as it is.
    if (is.na(match("", names(tables))))
      tables <- c(tables, stats::setNames(list(list(
        time = 0, values = matrix(0, 1L, 1L, dimnames = list(NULL, steps[g])))), ""))
    step_tables[[g]] <- tables
  }
  parameters <- c(model$parameters, unique(value[named]))
  declared <- c(model_inputs(model), stats::setNames(rep("constant", length(steps)), steps))
  derived <- network_model(network, model$species, parameters, declared)
  if (!is.null(model$defaults)) derived$defaults <- model$defaults
  model_symbols(derived)
  for (tables in step_tables)
    inputs <- join_input_tables(inputs, tables, declared)
  species_rows <- setdiff(seq_len(nrow(events)), rows)
  rest <- events[species_rows, setdiff(names(events), "parameter"), drop = FALSE]
  if (nrow(rest) && is.character(rest$value))
    rest$value <- suppressWarnings(as.numeric(rest$value))
  list(model = derived, inputs = inputs, events = if (nrow(rest)) rest)
}

# Two checked input lists (check_inputs()) joined by series: a series of
# either takes its own table of each, else the table without a series
# (""), and the joined table has the union of their times, each input's
# value at each of them (held or interpolated by its kind in `kinds`).
join_input_tables <- function(a, b, kinds) {
  if (is.null(a)) return(b)
  names <- union(names(a), names(b))
  joined <- lapply(names, function(s) {
    one <- series_or_shared(a, s)
    other <- series_or_shared(b, s)
    if (is.null(one) || is.null(other)) return(NULL)
    times <- sort(unique(c(one$time, other$time)))
    at <- function(table) vapply(colnames(table$values), function(u) {
      v <- table$values[, u]
      if (kinds[[u]] == "linear" && length(v) > 1L)
        stats::approx(table$time, v, times, rule = 2)$y else
          v[pmax(1L, findInterval(times, table$time))]
    }, double(length(times)))
    values <- matrix(cbind(at(one), at(other)), length(times),
                     dimnames = list(NULL, c(colnames(one$values), colnames(other$values))))
    # In the model's order of its inputs, as input_pieces() reads them.
    list(time = times, values = values[, order(match(colnames(values), names(kinds))),
                                       drop = FALSE])
  })
  names(joined) <- names
  joined[!vapply(joined, is.null, TRUE)]
}

series_or_shared <- function(tables, s) {
  at <- match(s, names(tables))
  if (is.na(at)) at <- match("", names(tables))
  if (is.na(at)) NULL else tables[[at]]
}
