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
#' dilution or passage that keeps each molecule with a probability. The
#' `events` argument of [lna_trajectory()], [lna_loglik()], [lna_fit()] and
#' [simulate()][simulate.tovi_model] gives them as a data frame with a row
#' per event:
#'
#' \describe{
#'   \item{`time`}{when the event acts.}
#'   \item{`species`}{the species it acts on, by name.}
#'   \item{`action`}{`"add"` (a dose of `value` molecules), `"set"` (the
#'     species becomes `value`) or `"multiply"` (binomial thinning: each
#'     molecule stays with probability `value`, in (0, 1]; `"thin"` is the
#'     same).}
#'   \item{`value`}{the number of molecules added or set (whole numbers,
#'     a setting at least 0), or the fraction kept.}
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
#' of the molecules kept for a thinning.
#'
#' A species in a conservation law (see [reactions()]) cannot take events:
#' the LNA runs with the law's total fixed, and an event would change it
#' (a thinning would even make it random). Such an event is refused with an
#' error of class `tovi_error_argument`; so are unknown species, actions
#' and values that the action does not take. Parameter changes at a time
#' (an intervention) are written as a piecewise-constant input of the rate
#' law for now (see "Time and inputs" in [reactions()]).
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
NULL

# The action codes of the library (StateEvent of src/include/input_pieces.h).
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
  if ("parameter" %in% names(events))
    bad(paste("has a 'parameter' column; parameter changes at a time are written as a",
              "piecewise-constant input of the rate law for now (see ?reactions)"))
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
# kinds): what every integration of the series runs through.
series_schedule <- function(model, inputs, events, series = "") {
  pieces <- input_pieces(series_inputs(inputs, series), model_inputs(model))
  with_events(pieces, series_events(events, series))
}

# A checked table of one series as the data frame that `events` takes.
events_frame <- function(table, model) {
  if (is.null(table)) return(NULL)
  data.frame(time = table$time, species = model$species[table$counted + 1L],
             action = names(event_actions)[match(table$action, event_actions)],
             value = table$value)
}

# The events of break b (1-based) applied to an LNA state in R, for the
# trajectories that R integrates piece by piece: phi, the fluctuation means
# m and the covariance matrix V on the scale omega (counts: mean
# omega phi + sqrt(omega) m, covariance omega V), as the library's
# apply_state_events() maps them.
apply_events_to_moments <- function(pieces, b, phi, m, V, omega) {
  first <- pieces$events[[1]]
  for (e in seq.int(first[b] + 1L, length.out = first[b + 1L] - first[b])) {
    i <- pieces$events[[2]][e] + 1L
    value <- pieces$events[[4]][e]
    switch(as.character(pieces$events[[3]][e]),
           "0" = phi[i] <- phi[i] + value / omega,
           "1" = {
             phi[i] <- value / omega
             m[i] <- 0
             V[i, ] <- 0
             V[, i] <- 0
           },
           "2" = {
             mean <- omega * phi[i] + sqrt(omega) * m[i]
             phi[i] <- value * phi[i]
             m[i] <- value * m[i]
             V[i, ] <- value * V[i, ]
             V[, i] <- value * V[, i]
             V[i, i] <- V[i, i] + value * (1 - value) * mean / omega
           })
  }
  list(phi = phi, m = m, V = V)
}

# Stops where a method cannot follow events yet.
refuse_events <- function(events, why, arg = "events") {
  if (!is.null(events))
    tovi_stop("argument", sprintf("'%s' %s", arg, why), arg = arg)
}
