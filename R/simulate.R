# Simulation of a reaction network: exact (Gillespie) paths and LNA paths,
# in the data layout that lna_loglik() and lna_fit() take.

#' Simulate paths of a reaction network
#'
#' Draws independent paths of a model made by [reactions()], either exactly
#' by Gillespie's stochastic simulation algorithm on the molecule counts or
#' under the linear noise approximation by the package's LNA path sampler,
#' and returns the counts at the requested times in the layout that
#' [lna_loglik()] and [lna_fit()] take.
#'
#' @section Scales:
#' The parameters are the macroscopic rate constants \eqn{k} of the
#' concentration scale, as everywhere in tovi. For exact simulation a
#' mass-action reaction \eqn{r} with reactant coefficients \eqn{r_i} fires
#' with the propensity \eqn{c_r \prod_i \binom{X_i}{r_i}} at the counts
#' \eqn{X}, with the stochastic constant
#' \eqn{c_r = k \, \Omega^{1 - \sum_i r_i}} for the system size
#' \eqn{\Omega}; a rate law \eqn{a(\phi)} of [reaction()] fires with
#' \eqn{\Omega \, a(X / \Omega)}. So `2 A -> B` at rate constant `k` has
#' the propensity \eqn{k A (A - 1) / (2 \Omega)}, and for large
#' \eqn{\Omega} the exact paths approach the LNA moments of
#' [lna_trajectory()].
#'
#' @section Methods:
#' \describe{
#'   \item{`"gillespie"`}{Gillespie's direct method, run in compiled code
#'     over the propensities generated for the model. The counts recorded at
#'     a time are the counts after the last event at or before it. Each
#'     event costs two draws from R's random number generator (an
#'     exponential waiting time, then a uniform that picks the reaction from
#'     a tree of partial sums of the propensities) and recomputes only the
#'     propensities of the reactions that read a species the event changed.
#'     A reaction whose rate law reads `time` or a linearly interpolated
#'     input is simulated by thinning: over a stretch of time within one
#'     piece of the inputs its propensity is replaced by an upper bound of
#'     it over the stretch (the rate law evaluated in interval arithmetic),
#'     and a candidate event of the reaction at time \eqn{s} is kept with
#'     probability \eqn{a(s) / b}, one more uniform draw. The kept events
#'     are exactly those of the time-varying propensity, with no
#'     discretisation of time. Each stretch is short enough to hold a few
#'     candidates at its bound; a rate law that cannot be bounded on any
#'     stretch ahead (one that grows without limit) is an error. Such a rate
#'     law is checked at the start of each stretch and at each candidate, so
#'     one that turns negative is an error from the next of those on.
#'     A path that needs more than `max_events` events, a count that would
#'     become negative or reach \eqn{2^{53}} (beyond which doubles stop
#'     holding every whole number), and a negative or non-finite propensity
#'     are errors that name the series and the time.}
#'   \item{`"lna"`}{The LNA path sampler: from the counts at one time the
#'     LNA equations are integrated to the next (adaptive Runge-Kutta-Fehlberg
#'     4(5) with the tolerances `rtol` and `atol`) and the counts there are
#'     drawn from the normal distribution of the LNA; the next interval
#'     starts from that draw. The first time holds the initial state. A
#'     network with conservation laws (such as `2 A <-> B`, where
#'     \eqn{A + 2B} never changes, or a catalyst that no reaction changes;
#'     see [reactions()]) is sampled on its independent species, and the
#'     others follow from the totals of `initial`. The LNA covariance of the
#'     independent species must be positive definite at every later time.
#'     With `counts = TRUE` the returned values
#'     are the draws rounded to whole counts of at least 0 (the path itself
#'     continues from the unrounded draws), so the result can be used as
#'     data.}
#' }
#'
#' @section Random numbers:
#' Both methods draw from R's random number generator, so [set.seed()]
#' reproduces a simulation; the LNA sampler's own stream is seeded by one
#' uniform draw from it. `seed` follows [stats::simulate()]: when given, the
#' generator is seeded with it for this call only and the state it had
#' before is restored afterwards; the result's `"seed"` attribute holds
#' `seed` (with the generator kinds) or, when `seed` is `NULL`, the value
#' of `.Random.seed` before the call.
#'
#' Long simulations can be interrupted with Ctrl-C.
#'
#' @param object A model made by [reactions()]; the name is that of the
#'   generic [stats::simulate()], so the call reads `simulate(model, ...)`.
#' @param nsim The number of independent paths (series).
#' @param seed `NULL`, or an integer with which to seed R's random number
#'   generator for this simulation only; see Random numbers.
#' @param times Increasing times at which to record the counts; the first is
#'   the time of `initial`.
#' @param parameters The rate constants on the concentration scale, named or
#'   in the model's parameter order; for a model read by [read_sbml()] the
#'   file's values by default, which given values override by name.
#' @param initial The molecule counts at the first time, named by species or
#'   in the model's species order; whole numbers below \eqn{2^{53}} unless
#'   `method = "lna"`. For a model read by [read_sbml()] the file's amounts
#'   times the system size by default, which given counts override by name.
#' @param method `"gillespie"` (exact paths) or `"lna"` (LNA paths); see
#'   Methods.
#' @param system_size The system size \eqn{\Omega}, a whole number.
#' @param max_events The most events one exact path may take before it
#'   reaches the last time; more is an error.
#' @param counts For `method = "lna"`: `TRUE` rounds the draws to whole
#'   counts of at least 0, `FALSE` returns them as drawn.
#' @param rtol,atol For `method = "lna"`: the error bounds of the sampler's
#'   integrator on the concentration scale. As in the library's path
#'   sampler, `rtol` bounds the absolute error and `atol` the relative one.
#' @param observe,noise What is observed of the paths, as in [lna_fit()]:
#'   with either, the result holds the observed quantities in place of the
#'   species, drawn from the exact distributions that `noise` gives (see
#'   [observation_distributions]: binomial, Poisson and negative binomial
#'   draws, or normal ones around the level), and the paths' counts in its
#'   attribute `"counts"`. Parameters that `noise` names are taken from
#'   `parameters`. An incidence quantity (`c(cases =
#'   "incidence(infection)")`, see "Incidence" in [lna_loglik()]) holds the
#'   firings of its reactions since the time before, `NA` at the first time
#'   of each series; the counts of the attribute then have a column of
#'   those firings per quantity (0 at the first time).
#' @param inputs The values of the model's inputs (see [reactions()], "Time
#'   and inputs"): a data frame of `time` and a column per input, with a
#'   `series` column (1 to `nsim`) for inputs that differ by path. In exact
#'   simulation, at each break of the inputs the propensities change and
#'   the waiting time is drawn again (the exponential forgets the time
#'   waited). A rate law that reads `time` or a linearly interpolated input
#'   has a propensity that changes between events too: its events are drawn
#'   by thinning, which is exact (see Methods). The LNA path sampler
#'   (`method = "lna"`) reads `time` and inputs of both kinds: it integrates
#'   each interval piece by piece of the inputs, as [lna_trajectory()] does.
#' @param events Doses, settings and dilutions at given times (see
#'   [events]), with a `series` column (1 to `nsim`) for events that differ
#'   by path. Exact simulation applies them to the counts, a dilution as a
#'   binomial draw of the molecules kept; the counts recorded at an event's
#'   time are those just before it. The LNA path sampler does not apply
#'   events yet.
#' @param ... Not used; an unknown argument is an error.
#' @return A data frame with columns `series` (1 to `nsim`), `time` and one
#'   column of counts per species (or per observed quantity, with `observe`
#'   or `noise`), `nsim * length(times)` rows ordered by
#'   series and time, with the attribute `"seed"` and, for exact paths, the
#'   attribute `"events"`: the number of events of each series. Its class
#'   `"tovi_simulation"` comes before `"data.frame"`: it prints and works as
#'   a data frame, and [plot()][plot.tovi_simulation] draws its paths.
#' @seealso [lna_loglik()], [lna_fit()], [lna_trajectory()]
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
#' set.seed(1)
#' paths <- simulate(lv, nsim = 3, times = seq(0, 30, by = 0.5), parameters = rates,
#'                   initial = c(prey = 150, predator = 160), system_size = 200)
#' head(paths)
#' plot(paths)
#' lna_loglik(lv, paths, rates, system_size = 200)
#'
#' # LNA paths of the same network, reproducible through 'seed'
#' lna <- simulate(lv, nsim = 3, seed = 7, times = seq(0, 30, by = 0.5),
#'                 parameters = rates, initial = c(prey = 150, predator = 160),
#'                 system_size = 200, method = "lna")
#' identical(lna, simulate(lv, nsim = 3, seed = 7, times = seq(0, 30, by = 0.5),
#'                         parameters = rates, initial = c(prey = 150, predator = 160),
#'                         system_size = 200, method = "lna"))
#'
#' # Immigration-death: the counts settle to Poisson(k / d)
#' birth_death <- reactions(k = "0 -> A", d = "A -> 0")
#' at_20 <- simulate(birth_death, nsim = 500, seed = 1, times = c(0, 20),
#'                   parameters = c(k = 10, d = 0.5), initial = c(A = 0))
#' mean(at_20$A[at_20$time == 20])
#' @importFrom stats simulate
#' @export
simulate.tovi_model <- function(object, nsim = 1, seed = NULL, times, parameters, initial,
                                method = c("gillespie", "lna"), system_size = 1,
                                max_events = 1e7, counts = TRUE, rtol = 1e-6, atol = 1e-6,
                                observe = NULL, noise = NULL, inputs = NULL, events = NULL,
                                ...) {
  model <- check_model(object)
  extra <- list(...)
  if (length(extra))
    tovi_stop("argument",
              paste0("simulate() for a tovi model has no argument ",
                     paste0("'", if (is.null(names(extra))) "" else names(extra), "'",
                            collapse = ", ")),
              arg = "...")
  if (!identical(model$kind, "network"))
    tovi_stop("model",
              paste0("'object' holds hand-written LNA equations; simulate() needs a model made by ",
                     "reactions(), whose network gives the propensities"), arg = "object")
  expanded <- expand_parameter_events(model, check_inputs(model, inputs), events)
  model <- expanded$model
  inputs <- expanded$inputs
  method <- tovi_match_arg(method)
  nsim <- check_nsim(nsim)
  if (missing(times))
    tovi_stop("argument", "'times' must give the times at which to record the counts",
              arg = "times")
  parameters <- model_default(model, "parameters", parameters)
  initial <- model_default(model, "initial", initial, system_size)
  times <- check_times(times)
  counted <- with_incidence(model, observe)
  model <- counted$model
  observe <- counted$observe
  observation <- simulated_observation(model, observe, noise, parameters)
  parameters <- model_parameters(model, observation$rates)
  initial <- model_state(model, with_counters(model, initial))
  system_size <- check_system_size(system_size)
  if (method == "lna" && length(counter_species(model)))
    tovi_stop("argument", paste(
      "the LNA path sampler cannot draw incidence: a counter and the species its reactions",
      "change move together (S + cases of an epidemic), so their covariance is singular, which",
      "the sampler cannot draw from; use method = \"gillespie\""), arg = "method")
  events <- check_events(model, expanded$events)
  if (method == "lna")
    refuse_events(events, paste("is given, but the LNA path sampler does not apply events yet;",
                                "use method = \"gillespie\" (or lna_trajectory() for the LNA",
                                "moments)"))
  if (as.double(nsim) * length(times) > .Machine$integer.max)
    tovi_stop("argument", "'nsim' x length(times) is more rows than a data frame holds",
              arg = "nsim")

  seed_state <- simulation_seed(seed)
  if (!is.null(seed_state$restore))
    on.exit(assign(".Random.seed", seed_state$restore, envir = globalenv()))

  if (method == "gillespie") {
    bad <- initial != round(initial) | initial >= 2^53
    if (any(bad))
      tovi_stop("argument",
                sprintf("'initial' must hold whole counts below 2^53 for exact simulation; %s",
                        paste(sprintf("%s is %s", names(initial)[bad], format(initial[bad])),
                              collapse = ", ")), arg = "initial")
    if (!is.numeric(max_events) || length(max_events) != 1L || is.na(max_events) ||
        max_events < 0)
      tovi_stop("argument", "'max_events' must be a number of at least 0", arg = "max_events")
    values <- as_tovi_error(gillespie_counts(model, nsim, times, parameters, initial,
                                             system_size, as.double(max_events), inputs,
                                             events),
                            "evaluation")
  } else {
    if (!is.logical(counts) || length(counts) != 1L || is.na(counts))
      tovi_stop("argument", "'counts' must be TRUE or FALSE", arg = "counts")
    rtol <- check_tolerance(rtol, "rtol")
    atol <- check_tolerance(atol, "atol")
    values <- as_tovi_error(lna_paths(model, initial, times, nsim, parameters, system_size,
                                      rtol, atol, inputs), "evaluation")
    if (counts) values <- pmax(round(values), 0)
  }

  values <- counter_increments(model, values, nsim, times)
  rows <- nsim * length(times)
  columns <- lapply(seq_along(model$species) - 1L,
                    function(j) values[j * rows + seq_len(rows)])
  names(columns) <- model$species
  out <- data.frame(series = rep(seq_len(nsim), each = length(times)),
                    time = rep(times, nsim), columns, check.names = FALSE)
  if (!is.null(observation$P)) {
    observed <- draw_observations(as.matrix(out[model$species]) %*% t(observation$P),
                                  observation$noise$family, observation$sigma,
                                  observation$shape)
    observed <- unobserved_first(model, observation$P, observed, out$time == times[1])
    colnames(observed) <- rownames(observation$P)
    state <- out
    out <- data.frame(out[c("series", "time")], observed, check.names = FALSE)
    attr(out, "counts") <- state
  }
  attr(out, "seed") <- seed_state$attribute
  if (method == "gillespie") attr(out, "events") <- attr(values, "events")
  # A data frame still, for lna_fit() and everything else; the class gives
  # it a plot() of its paths.
  class(out) <- c("tovi_simulation", class(out))
  out
}

# What simulate() observes of the paths: with `observe` or `noise`, the
# observation matrix, the distributions and their values at `parameters`
# (which give the parameters that `noise` names beside the rates); rates
# are the parameters of the model.
simulated_observation <- function(model, observe, noise, parameters) {
  if (is.null(observe) && is.null(noise)) return(list(rates = parameters))
  P <- observation_matrix(model, if (is.null(observe)) model$species else observe)
  resolved <- noise_parameters(P, noise)
  named <- resolved$names
  theta <- numeric()
  if (length(named)) {
    missing <- setdiff(named, names(parameters))
    if (length(missing))
      tovi_stop("argument",
                sprintf("'parameters' must give %s, which 'noise' names",
                        paste(missing, collapse = ", ")), arg = "parameters")
    theta <- parameters[named]
    parameters <- parameters[setdiff(names(parameters), named)]
  }
  holder <- list(noise = resolved)
  list(rates = parameters, P = P, noise = resolved, sigma = problem_sigma(holder, theta),
       shape = problem_shape(holder, theta))
}

# LNA paths in the native layout. A model with conservation laws samples
# its independent species, with the totals of the initial state as further
# parameters, and the dependent species follow: X = M X_ind + B T, every
# draw on its law. Each interval is integrated piece by piece of the
# inputs, whose numbers follow the parameters (and totals).
lna_paths <- function(model, initial, times, nsim, parameters, system_size, rtol, atol,
                      inputs = NULL) {
  state <- state_species(model)
  totals <- if (has_laws(model)) conservation_totals(model, initial) else numeric()
  run <- function(count, table, acting = NULL) {
    pieces <- native_pieces(input_pieces(table, model_inputs(model)))
    with_rate_law_errors(.Call(
      C_simulate_lna, model_symbols(model)$sampler$address, unname(initial[state]), times,
      count, with_totals(model, unname(parameters), totals, system_size), system_size, rtol,
      atol, pieces[[1]], pieces[[2]]), model)
  }
  values <- paths_by_series(nsim, length(times), length(state), inputs, run)
  if (!has_laws(model)) return(values)
  independent <- matrix(values, ncol = length(state))
  as.vector(t(expand_moments(model, t(independent), totals = totals)$mean))
}

# The paths of nsim series in the native layout, from run(count, table,
# acting), which simulates count series under the inputs' table and the
# events of one series. Tables that serve every series take one run;
# inputs or events given by series (series 1 to nsim) take a run per
# series, and the series' blocks of each
# of the nvalues columns are put back in order (with the attribute "events"
# of each run, where the runs have one).
paths_by_series <- function(nsim, ntimes, nvalues, inputs, run, events = NULL) {
  shared <- function(by_series) is.null(by_series) || identical(names(by_series), "")
  if (shared(inputs) && shared(events))
    return(run(nsim, series_inputs(inputs), series_events(events)))
  paths <- lapply(seq_len(nsim), function(s)
    run(1L, series_inputs(inputs, s), series_events(events, s)))
  values <- unlist(lapply(seq_len(nvalues) - 1L, function(j)
    unlist(lapply(paths, function(one) one[j * ntimes + seq_len(ntimes)]))))
  events <- lapply(paths, attr, "events")
  if (is.null(events[[1]])) values else structure(values, events = unlist(events))
}

check_nsim <- function(nsim) {
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim) || nsim > .Machine$integer.max)
    tovi_stop("argument", "'nsim' must be a whole number of at least 1", arg = "nsim")
  as.integer(nsim)
}

check_times <- function(times) {
  if (!is.numeric(times) || length(times) < 1L || any(!is.finite(times)))
    tovi_stop("argument", "'times' must be finite numbers", arg = "times")
  times <- as.double(times)
  if (any(diff(times) <= 0))
    tovi_stop("argument", "'times' must increase", arg = "times")
  times
}

# The seed convention of stats::simulate(): the "seed" attribute, and the
# generator state to put back when the call seeds the generator itself.
simulation_seed <- function(seed) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    stats::runif(1)
  if (is.null(seed))
    return(list(attribute = get(".Random.seed", envir = globalenv()), restore = NULL))
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))
    tovi_stop("argument", "'seed' must be NULL or one number", arg = "seed")
  restore <- get(".Random.seed", envir = globalenv())
  set.seed(seed)
  list(attribute = structure(seed, kind = as.list(RNGkind())), restore = restore)
}

# The exact paths' counts, one double vector in the native layout, series
# by series where the inputs differ by series.
gillespie_counts <- function(model, nsim, times, parameters, initial, system_size, max_events,
                             inputs = NULL, events = NULL) {
  network <- simulation_network(model)
  constants <- ifelse(is.na(model$rate_constant), 0,
                      parameters[model$rate_constant] *
                        system_size^(1 - model$reaction_order))
  varying <- varying_reactions(model)
  symbols <- model_symbols(model)
  bound <- if (any(varying)) symbols$propensity_bound$address
  if (any(varying) && is.null(bound))
    tovi_stop("model", paste(
      "the model's code has no bounds of its propensities, which exact simulation of rate laws",
      "that read the time or an interpolated input needs; build it again with reactions()"),
      arg = "object")
  varying <- if (any(varying)) as.integer(varying)
  run <- function(count, table, acting) {
    pieces <- with_events(input_pieces(table, model_inputs(model)), acting, "counted")
    with_rate_law_errors(.Call(
      C_simulate_gillespie, symbols$propensity$address, unname(initial), times,
      count, as.double(unname(constants)), unname(parameters), as.double(system_size),
      network$change_start, network$change_species, network$change_delta,
      network$depends_start, network$depends, max_events, model$species,
      colnames(model$stoichiometry), as.double(pieces$breaks), as.double(t(pieces$numbers)),
      pieces$events, varying, bound), model)
  }
  paths_by_series(nsim, length(times), length(model$species), inputs, run, events)
}

# The network as the exact simulation reads it: for each reaction the
# species it changes and by how much, and the reactions whose propensities
# read one of those species (0-based, as compressed lists).
simulation_network <- function(model) {
  S <- model$stoichiometry
  species <- model$species
  reads <- lapply(seq_along(model$reactions), function(r) {
    reaction <- model$reactions[[r]]
    if (is.null(reaction$rate)) which(model$reactants[, r] > 0)
    else match(intersect(species, expression_names(reaction$rate)), species)
  })
  changes <- lapply(seq_len(ncol(S)), function(j) which(S[, j] != 0))
  depends <- lapply(changes, function(changed) {
    which(vapply(reads, function(read) any(read %in% changed), logical(1)))
  })
  compressed <- function(lists) c(0L, cumsum(lengths(lists)))
  list(change_start = as.integer(compressed(changes)),
       change_species = as.integer(unlist(changes) - 1L),
       change_delta = as.double(unlist(lapply(seq_along(changes),
                                              function(j) S[changes[[j]], j]))),
       depends_start = as.integer(compressed(depends)),
       depends = as.integer(unlist(depends) - 1L))
}
