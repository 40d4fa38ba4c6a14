# Incidence: the number of firings of reactions between consecutive
# observation times, observed as `observe = c(cases = "incidence(infection)")`
# (several reactions together: "incidence(r1, r2)").
#
# Each incidence quantity becomes a counter species of the model, named by
# the quantity, with stoichiometry +1 in the reactions it counts. No rate
# law reads a counter, and counters are in no conservation law. Every
# integration of a series starts each interval with the counters at 0 and
# no variance, by a "set 0" event on each counter at every observation time
# (with_counter_resets()), so at an observation time a counter holds the
# firings since the last one, and the filter scores that increment; exact
# simulation counts the firings and reports their increments. The first
# row of a series has no interval before it: its incidence values are not
# scored (they may be NA), and the counters start at 0 there.

# The incidence entries of `observe`: a list of `observe` with every
# incidence entry replaced by the name of its counter, and `counters`, the
# reactions each counter counts, named by quantity (empty when there is no
# incidence).
read_incidence <- function(model, observe) {
  none <- list(observe = observe, counters = list())
  if (!is.character(observe) || !length(observe) || anyNA(observe)) return(none)
  # Entries that call incidence() anywhere (one that cannot be read is left
  # to observation_matrix(), whose message names it).
  calls_incidence <- function(e) is.call(e) &&
    (identical(e[[1]], as.symbol("incidence")) ||
       any(vapply(as.list(e)[-1], calls_incidence, logical(1))))
  counts <- vapply(observe, function(text)
    calls_incidence(tryCatch(str2lang(text), error = function(e) NULL)), logical(1))
  if (!any(counts)) return(none)
  labels <- names(observe)
  if (is.null(labels)) labels <- rep("", length(observe))
  reactions <- colnames(model$stoichiometry)
  counters <- list()
  for (i in which(counts)) {
    text <- observe[[i]]
    expression <- str2lang(text)
    if (!identical(expression[[1]], as.symbol("incidence")))
      tovi_stop("argument",
                sprintf(paste("'observe': %s must be one incidence() of reactions, such as",
                              "\"incidence(infection)\" or \"incidence(r1, r2)\" for the firings",
                              "of both"), text), arg = "observe")
    if (!nzchar(labels[i]))
      tovi_stop("argument",
                sprintf("'observe': the incidence %s needs a name (the data column it is matched to)",
                        text), arg = "observe")
    if (is.null(model$stoichiometry))
      tovi_stop("model",
                "'observe' asks for incidence, which needs a model made by reactions()",
                arg = "model")
    named <- as.list(expression)[-1]
    counted <- vapply(named, function(e) if (is.symbol(e)) as.character(e) else NA_character_, "")
    if (!length(counted) || anyNA(counted) || !is.null(names(named)))
      tovi_stop("argument",
                sprintf("'observe': incidence() in %s takes the names of reactions", text),
                arg = "observe")
    unknown <- setdiff(counted, reactions)
    if (length(unknown))
      tovi_stop("argument",
                sprintf("'observe': %s in %s is not a reaction of the model (%s)",
                        unknown[1], text, paste(reactions, collapse = ", ")), arg = "observe")
    if (anyDuplicated(counted))
      tovi_stop("argument", sprintf("'observe': %s counts a reaction twice", text),
                arg = "observe")
    name <- labels[i]
    problem <- name_problem(name)
    if (!is.null(problem))
      tovi_stop("argument",
                sprintf("'observe': the incidence quantity name '%s' %s (it names the counter)",
                        name, problem), arg = "observe")
    taken <- c(model$species, model$parameters, names(model_inputs(model)))
    if (name %in% taken)
      tovi_stop("argument",
                sprintf("'observe': the incidence quantity %s has the name of a %s of the model",
                        name, if (name %in% model$species) "species" else "parameter or input"),
                arg = "observe")
    counters[[name]] <- counted
    observe[[i]] <- name
  }
  list(observe = observe, counters = counters)
}

# The model with a counter species per entry of counters (named by the
# quantity, the reactions it counts): each reaction it counts also makes
# one of it. A model that already has these counters is returned as it is.
incidence_model <- function(model, counters) {
  if (!length(counters) || identical(model$counters, counters)) return(model)
  if (length(model$counters))
    tovi_stop("argument", "the model already counts incidence; give 'observe' to its own model",
              arg = "observe")
  network <- model$reactions
  labels <- colnames(model$stoichiometry)
  for (name in names(counters)) {
    for (r in match(counters[[name]], labels))
      network[[r]]$products[[name]] <- 1L
  }
  counted <- network_model(network, c(model$species, names(counters)), model$parameters,
                           model_inputs(model), counters = names(counters))
  counted$counters <- counters
  if (!is.null(model$defaults)) counted$defaults <- model$defaults
  counted
}

# The model and `observe` of a user-level call whose observe may name
# incidence: the model with its counters, observe naming them.
with_incidence <- function(model, observe) {
  found <- read_incidence(model, observe)
  list(model = incidence_model(model, found$counters), observe = found$observe)
}

# The counter species of a model (none for a model without incidence).
counter_species <- function(model) names(model$counters)

# A state of the model's species given without its counters: they start at 0.
with_counters <- function(model, state) {
  counters <- counter_species(model)
  if (!length(counters)) return(state)
  if (is.null(names(state)) && length(state) == length(model$species) - length(counters))
    names(state) <- setdiff(model$species, counters)
  if (is.null(names(state)) || all(counters %in% names(state)))
    return(state)
  c(state, stats::setNames(numeric(length(counters)), setdiff(counters, names(state))))
}

# The rows of P that observe a counter.
incidence_rows <- function(model, P) {
  counters <- counter_species(model)
  if (!length(counters)) return(integer())
  which(rowSums(abs(P[, counters, drop = FALSE])) > 0)
}

# Simulated paths (the native layout: species after species, each nsim
# series of length(times)) with the counters' cumulative firings turned
# into firings since the time before: 0 at the first time of each series,
# where the counters start.
counter_increments <- function(model, values, nsim, times) {
  counters <- counter_species(model)
  if (!length(counters)) return(values)
  steps <- length(times)
  rows <- nsim * steps
  for (j in match(counters, model$species) - 1L) {
    cumulative <- matrix(values[j * rows + seq_len(rows)], steps)
    values[j * rows + seq_len(rows)] <- rbind(0, diff(cumulative))
  }
  values
}

# Observations (rows x quantities of P) with the incidence quantities NA
# at the rows first: a first time has no interval before it.
unobserved_first <- function(model, P, observed, first) {
  observed[first, incidence_rows(model, P)] <- NA
  observed
}

# Refuses incidence where a likelihood method cannot score it.
refuse_incidence_method <- function(model, method) {
  if (length(counter_species(model)) && !method %in% names(filter_variants))
    tovi_stop("argument",
              sprintf(paste("the \"%s\" method cannot score incidence: it needs every species",
                            "counted exactly, and a counter is not a state that is ever seen;",
                            "use \"restarting\" or \"non-restarting\""), method), arg = "method")
}

# The checked events of one series (a table of check_events(), or NULL)
# with the counters' reset after every observation time but the last: a
# "set 0" event on each counter (phi, its fluctuation mean, its row and
# column of V). An event at a time acts after the moments at that time are
# taken (and, in the filter, after the observation there is scored), so
# that at each time the counters hold the firings since the time before.
# Rows at one time keep their order, the resets after the given events.
with_counter_resets <- function(model, events, times) {
  counters <- counter_species(model)
  at <- times[-length(times)]
  if (!length(counters) || !length(at)) return(events)
  resets <- data.frame(time = rep(at, each = length(counters)),
                       species = rep(match(counters, state_species(model)) - 1L, length(at)),
                       counted = rep(match(counters, model$species) - 1L, length(at)),
                       action = event_actions[["set"]], value = 0)
  table <- rbind(events, resets)
  table[order(table$time), , drop = FALSE]
}
