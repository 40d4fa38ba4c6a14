# The user-level LNA functions: trajectories, log-likelihoods and fits of a
# "tovi_model". Each checks its arguments against the model, then calls the
# registered entry points with exactly the types and lengths they need.

# The likelihood methods by name, with the native method codes.
lna_methods <- c("restarting" = 1L, "non-restarting" = 4L, "molecules" = 0L,
                 "by-interval" = 3L)

method_code <- function(method) {
  lna_methods[[tovi_match_arg(method, names(lna_methods), "method")]]
}

# Runs native work of a model quietly: the library's console output is
# shown only when trace is positive, the solver's messages become one R
# warning, and its failures R errors that name the cause and the species
# (or the reaction whose rate law failed).
run_native <- function(expr, trace, model) {
  with_rate_law_errors(with_solver_diagnostics(expr, trace = trace,
                                               species = state_species(model)), model)
}

# The parameters as the native likelihood takes them: for the molecules
# method, on the molecule-count scale, k Omega^(1 - order).
native_parameters <- function(model, parameters, method, system_size) {
  if (method != "molecules")
    return(parameters)
  require_orders(model)
  parameters * system_size^(1 - model$orders)
}

# The LNA states at the times later of an integration from phi0 at start
# (with fluctuation means m0 and the covariance triangle v0), as the native
# trajectory gives them. With inputs the integration runs piece by piece of
# their schedule (input_pieces()), each piece from the state the last one
# reached with the piece's numbers after the parameters, so that it stops
# and starts again at every break.
trajectory_points <- function(model, phi0, start, later, par, pieces, rtol, atol,
                              m0 = double(length(phi0)),
                              v0 = double(length(phi0) * (length(phi0) + 1L) / 2L), omega = 1) {
  lna <- model_symbols(model)$lna$address
  run <- function(phi, from, to, m, v, numbers)
    .Call(C_calcdens, phi, from, to, m, v, c(par, numbers), model$neq, rtol, atol, lna)
  breaks <- pieces$breaks
  if (!length(breaks))
    return(run(phi0, start, later, m0, v0, double()))
  n <- length(phi0)
  # Events act at their breaks on the state reached there (events.R), those
  # at the start on the start itself, those at the last time on nothing.
  act <- function(end, phi, m, V) {
    b <- match(end, breaks)
    if (is.null(pieces$events) || is.na(b)) return(list(phi = phi, m = m, V = V))
    apply_events_to_moments(pieces, b, phi, m, V, omega)
  }
  unpack <- function(v) {
    V <- matrix(0, n, n)
    V[lower.tri(V, diag = TRUE)] <- v
    V + t(V) - diag(diag(V), n)
  }
  state <- act(start, phi0, m0, unpack(v0))
  cuts <- breaks[breaks > start & breaks < later[length(later)]]
  ends <- c(cuts, later[length(later)])
  from <- start
  points <- list()
  for (end in ends) {
    # The first piece also gives the output times at the start itself.
    wanted <- later[(later > from | (from == start & later == start)) & later <= end]
    to <- unique(c(wanted, end))
    V <- state$V
    got <- run(state$phi, from, to, state$m, V[lower.tri(V, diag = TRUE)],
               piece_numbers(pieces, from))
    points <- c(points, got[seq_along(wanted)])
    last <- got[[length(got)]]
    state <- act(end, as.double(last$ODE), as.double(last$MEAN), last$VAR)
    from <- end
  }
  points
}

require_orders <- function(model) {
  unordered <- names(model$orders)[is.na(model$orders)]
  if (length(unordered))
    tovi_stop("argument",
              sprintf(paste(
           "the \"molecules\" method converts each rate constant to the molecule-count scale by its",
           "reaction order, but %s %s no reaction order (%s only in a rate law of its own, or in",
           "reactions of different orders); use another method"),
           paste(unordered, collapse = ", "), if (length(unordered) == 1L) "has" else "have",
           if (length(unordered) == 1L) "it appears" else "they appear"), arg = "method")
}

#' LNA trajectories of a model
#'
#' Integrates the LNA equations of a model from a known initial state
#' through a sequence of times and returns the LNA mean and covariance of
#' the molecule counts at each time.
#'
#' The counts at time \eqn{t} are approximately normal with mean
#' \eqn{\Omega \phi(t) + \sqrt{\Omega} m(t)} and covariance
#' \eqn{\Omega V(t)}, where \eqn{\phi}, \eqn{V} and \eqn{m} solve the LNA
#' equations (see [reactions()]) from \eqn{\phi = X_0 / \Omega}, \eqn{V = 0}
#' and \eqn{m = 0}.
#'
#' @param model A model made by [reactions()] or [compile_model()].
#' @param initial The molecule counts at the first time, named by species or
#'   in the model's species order. A model read by [read_sbml()] has the
#'   file's amounts (times the system size) as the default, which given
#'   counts override by name.
#' @param times Increasing times; the first is the time of `initial`.
#' @param parameters The rate constants on the concentration scale, named or
#'   in the model's parameter order. A model read by [read_sbml()] has the
#'   file's values as the default, which given values override by name.
#' @param system_size The system size \eqn{\Omega}, a whole number.
#' @param rtol,atol Relative and absolute tolerance of the solver. `atol` is
#'   on the count scale (molecules), whatever the system size: the solver,
#'   which integrates concentrations \eqn{\phi = X / \Omega}, the covariance
#'   \eqn{V} (\eqn{\Omega V} in counts) and the fluctuation means \eqn{m}
#'   (\eqn{\sqrt\Omega m} in counts), takes \eqn{atol / \Omega} for all
#'   three, which bounds each error in counts by `atol` (the `"molecules"`
#'   method integrates counts and takes `atol` itself). Results therefore do
#'   not drift as the system size grows. Times so large against their
#'   intervals that the solver cannot resolve its steps (a time axis
#'   starting at 1e12) give a warning of class `tovi_warning_solver`.
#' @param trace 0 prints nothing; a positive value shows the library's
#'   console output.
#' @param inputs The values of the model's inputs (see [reactions()], "Time
#'   and inputs"): a data frame of `time` and a column per input; `NULL`
#'   for a model without inputs. With data, a `series` column gives each
#'   series of the data its own rows (matched by the data's `series`
#'   labels), and a table without one serves every series. Integrations
#'   stop and start again at every row's time.
#' @param events Doses, settings and dilutions of species at given times:
#'   a data frame of `time`, `species`, `action` and `value` (and
#'   optionally `series`), see [events]; `NULL` for none. The moments at an
#'   event's time are those just before it.
#' @param observe `NULL`, or incidence quantities to show beside the
#'   species, as [lna_loglik()] takes them:
#'   `c(cases = "incidence(infection)")`. Each becomes a column of `mean`
#'   and `covariance` (named by the quantity) that holds, at each time, the
#'   LNA moments of the firings of its reactions since the time before (0
#'   at the first time); see "Incidence" in [lna_loglik()].
#' @return An object of class `"lna_trajectory"`: a list with `time`,
#'   `mean` (a matrix of mean counts, one row per time and one column per
#'   species), `covariance` (an array species x species x times of count
#'   covariances), `phi` (the macroscopic concentrations), `fluctuation`
#'   (the fluctuation means \eqn{m}) and `system_size`. `as.data.frame()`
#'   gives the means and standard deviations as columns.
#' @seealso [lna_loglik()]
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' path <- lna_trajectory(lv, initial = c(prey = 150, predator = 160),
#'                        times = 0:8, system_size = 200,
#'                        parameters = c(birth = 0.5, predation = 0.5, death = 0.3))
#' path
#' as.data.frame(path)
#'
#' # A birth rate that an input lowers to a fifth at t = 5
#' switched <- reactions(reaction("0 -> A", rate = "k * u"), d = "A -> 0",
#'                       inputs = "u")
#' lna_trajectory(switched, initial = c(A = 0), times = 0:10,
#'                parameters = c(k = 10, d = 0.5),
#'                inputs = data.frame(time = c(0, 5), u = c(1, 0.2)))$mean
#'
#' # The expected new infections of each day of an epidemic, with their sds
#' sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> R")
#' lna_trajectory(sir, initial = c(S = 990, I = 10, R = 0), times = 0:8,
#'                parameters = c(infection = 1.5, recovery = 0.5), system_size = 1000,
#'                observe = c(cases = "incidence(infection)"))
#' @export
lna_trajectory <- function(model, initial, times, parameters, system_size = 1,
                           rtol = 1e-6, atol = 1e-6, trace = 0, inputs = NULL,
                           events = NULL, observe = NULL) {
  model <- check_model(model)
  if (is.data.frame(events) && "series" %in% names(events))
    tovi_stop("argument", "'events' has a 'series' column, but a trajectory is one series",
              arg = "events")
  # Parameter changes derive a model first; incidence counters are added to
  # the model they derive.
  expanded <- expand_parameter_events(model, check_inputs(model, inputs), events)
  model <- expanded$model
  if (!is.null(observe)) {
    found <- read_incidence(model, observe)
    if (length(found$counters) != length(observe))
      tovi_stop("argument",
                paste("'observe' of lna_trajectory() names incidence quantities",
                      "(c(cases = \"incidence(infection)\")); every species is shown already"),
                arg = "observe")
    model <- incidence_model(model, found$counters)
  }
  initial <- model_state(model, with_counters(model, model_default(model, "initial", initial,
                                                                  system_size)))
  parameters <- model_parameters(model, model_default(model, "parameters", parameters))
  system_size <- check_system_size(system_size)
  rtol <- check_tolerance(rtol, "rtol")
  atol <- check_tolerance(atol, "atol")
  trace <- check_trace(trace)
  times <- check_times(times)
  check_time_precision(times, "times")

  omega <- system_size
  # A model with conservation laws integrates its independent species, with
  # the totals of the initial state as further parameters; the moments of
  # every species follow from them.
  state <- state_species(model)
  n <- length(state)
  totals <- if (has_laws(model)) conservation_totals(model, initial) else numeric()
  phi0 <- as.double(initial[state] / omega)
  # The first time is the initial state itself; the entry point integrates
  # from it through the rest.
  later <- times[-1]
  par <- as.double(with_totals(model, parameters, totals, omega))
  pieces <- series_schedule(model, expanded$inputs, check_events(model, expanded$events),
                            times = times)
  points <- if (length(later)) run_native(
    trajectory_points(model, phi0, times[1], later, par, pieces, rtol, solver_atol(atol, omega),
                      omega = omega),
    trace, model) else list()

  steps <- length(times)
  phi <- matrix(0, steps, n, dimnames = list(NULL, state))
  fluctuation <- phi
  covariance <- array(0, c(n, n, steps), dimnames = list(state, state, NULL))
  phi[1, ] <- phi0
  for (k in seq_along(points)) {
    phi[k + 1L, ] <- points[[k]]$ODE
    fluctuation[k + 1L, ] <- points[[k]]$MEAN
    covariance[, , k + 1L] <- omega * points[[k]]$VAR
  }
  if (has_laws(model)) {
    # Every species from the independent ones: phi = M phi_ind + B T / Omega,
    # m = M m_ind, V = M V_ind M'.
    phi <- t(expand_moments(model, t(phi), totals = totals / omega)$mean)
    fluctuation <- fluctuation %*% t(model$conservation$map)
    covariance <- expand_moments(model, phi0, covariance)$cov
    dimnames(phi) <- dimnames(fluctuation) <- list(NULL, model$species)
  }
  structure(list(time = times, mean = omega * phi + sqrt(omega) * fluctuation,
                 covariance = covariance, phi = phi, fluctuation = fluctuation,
                 system_size = omega),
            class = "lna_trajectory")
}

#' @export
as.data.frame.lna_trajectory <- function(x, ...) {
  sd <- sqrt(pmax(0, t(apply(x$covariance, 3L, diag))))
  if (ncol(x$mean) == 1L) sd <- t(sd)
  sd <- matrix(sd, nrow = length(x$time))
  colnames(sd) <- paste0(colnames(x$mean), "_sd")
  data.frame(time = x$time, x$mean, sd, check.names = FALSE)
}

#' @export
print.lna_trajectory <- function(x, ...) {
  cat(sprintf("LNA trajectory of %d species at %d times, system size %s\n",
              ncol(x$mean), length(x$time), format(x$system_size)))
  cat("Mean counts and standard deviations:\n")
  print(as.data.frame(x), row.names = FALSE, ...)
  invisible(x)
}

#' Log-likelihood of observed counts under the LNA
#'
#' The log-likelihood of time series of molecule counts at one set of rate
#' constants. It is quiet and returns a number, so it can serve as the
#' objective of [stats::optim()] or of a sampler.
#'
#' @section Methods:
#' \describe{
#'   \item{`"restarting"`}{The LNA is restarted at every observation: over
#'     each interval the state starts at the observed counts with zero
#'     covariance, and the next observation is scored under the LNA normal
#'     of the counts.}
#'   \item{`"non-restarting"`}{The macroscopic solution runs on from the
#'     first observation; only the fluctuations are reset to the observed
#'     deviation at each observation.}
#'   \item{`"by-interval"`}{The non-restarting scheme evaluated interval by
#'     interval, integrating the macroscopic solution again from the first
#'     observation for each one.}
#'   \item{`"molecules"`}{The restarting method on the molecule-count scale:
#'     the rate constants are converted by their reaction order, so the model
#'     must have one for every parameter.}
#' }
#'
#' @section Observation model:
#' Between observations the LNA propagates a Gaussian state: the counts are
#' \eqn{X \sim N(\Omega \phi + \sqrt{\Omega} m, \Omega V)}. At each
#' observation time the observed vector is \eqn{y = P X + e}, where \eqn{P}
#' selects species or forms the linear combinations of `observe`, and
#' \eqn{e \sim N(0, \Sigma)} with \eqn{\Sigma = \mathrm{diag}(\sigma^2)}
#' from `noise` (a count distribution of `noise` enters as a Gaussian of the
#' same mean and variance at the predicted level; see
#' [observation_distributions]). With \eqn{\mu} and \eqn{C} the predicted mean and
#' covariance of \eqn{X}, \eqn{y} is scored under
#' \eqn{N(P \mu, P C P^T + \Sigma)} and the state is conditioned on it (the
#' Kalman update): \eqn{K = C P^T (P C P^T + \Sigma)^{-1}},
#' \eqn{\mu' = \mu + K (y - P \mu)}, \eqn{C' = (I - K P) C}. The
#' conditioned state starts the next interval: under `"restarting"` the
#' macroscopic part restarts at it (\eqn{\phi = \mu' / \Omega},
#' \eqn{m = 0}, \eqn{V = C' / \Omega}); under `"non-restarting"`
#' \eqn{\phi} runs on and the fluctuations take it
#' (\eqn{m = (\mu' - \Omega \phi) / \sqrt{\Omega}}, \eqn{V = C' / \Omega}).
#' The first row of each series fixes the state: the observed quantities
#' take their observed values (with the noise as their variance), and
#' `initial` supplies the rest. A quantity whose predicted variance is zero
#' (an absorbing state, such as no infected individuals left) is conditioned
#' on exactly where the observation equals the prediction and leaves the
#' density; an observation that contradicts it gives a log-likelihood of
#' `-Inf`. For a model with conservation laws (see [reactions()]) the filter
#' runs on the independent species and a counted dependent species is the
#' observation of a combination of them plus its total: the totals of a
#' series are those of the mean of its start state (fixed by the first row
#' and `initial`, which may name parameters to estimate), and their
#' uncertainty at a noisy first row is not carried on. Independent series (a `series` column) each start from their own
#' first row, and their log-likelihoods add. With every species observed and
#' no noise, the two variants are the `"restarting"` and `"non-restarting"`
#' methods above.
#'
#' @param model A model made by [reactions()] or [compile_model()].
#' @param data A data frame (or a matrix with column names) with a `time`
#'   column and one column of counts per species, matched by name. An
#'   optional `series` column marks independent series: each starts from its
#'   own first row, and their log-likelihoods add.
#' @param parameters The rate constants on the concentration scale, and the
#'   parameters that `noise` and `initial` name: named, or in that order.
#'   For a model read by [read_sbml()] the file's values are the default
#'   rate constants, which given values override by name.
#' @param method The likelihood method; see Methods.
#' @param observe The observed quantities: species names, linear
#'   combinations of species named by their data column
#'   (`c("P", total = "M + P")`), or incidence, the firings of reactions
#'   between observation times (`c(cases = "incidence(infection)")`; see
#'   "Incidence"). By default every data column that names a species is
#'   observed.
#' @param noise The standard deviation of the measurement error of each
#'   observed quantity: one value for all, one per quantity, or values named
#'   by quantity; a number is fixed, a character string names a parameter of
#'   its own, given in `parameters` (and fitted on the log scale by
#'   [lna_fit()]). In place of a standard deviation a quantity may have a
#'   count or level distribution, [obs_poisson()], [obs_binomial()],
#'   [obs_nbinom()] or [obs_proportional()], alone for every quantity or in
#'   a list (`list(prey = obs_poisson(), predator = 2)`); the filter scores
#'   those by moment matching (see [observation_distributions]). By default
#'   there is none.
#' @param initial The state at the first time of each series for what its
#'   first row does not fix: counts named by species, or a list with `mean`
#'   (counts, or the names of parameters that give them) and an optional
#'   `variance` (named variances or a covariance matrix); a list of such
#'   entries gives one per series.
#' @section Incidence:
#' An entry `"incidence(r)"` of `observe` is the number of times reaction
#' `r` fires between the previous observation time and this one;
#' `"incidence(r1, r2)"` counts the firings of `r1` and `r2` together (one
#' call of reaction names, which are the names of [reactions()], or
#' `reactionN` for an unnamed one; it is the whole entry and needs a name).
#' Each such quantity adds a counter to the model, a species of that name
#' that each counted reaction increases by one; no rate law reads it and it
#' is in no conservation law (so `S + cases` of an epidemic is not taken as
#' conserved). The filter starts every interval with the counters at 0 and
#' no variance (after the state was conditioned on the observations that
#' scored them: a `"set"` event of value 0 on each counter after every
#' observation time, see [events]), so that at an observation time the LNA
#' moments of a counter are those of the increment over the interval,
#' jointly Gaussian with the state, and the increment is scored as any
#' observed quantity, with any observation distribution: `noise =
#' list(cases = obs_binomial("rho"))` reports each firing with probability
#' \eqn{\rho}, mean \eqn{\rho \mu} and variance \eqn{\rho (1 - \rho)
#' \mu} at the predicted increment \eqn{\mu} (see
#' [observation_distributions]).
#'
#' The first row of a series has no interval before it: its incidence
#' values are not scored (they may be `NA` or anything else), and the
#' counters start at 0 there. The state there must therefore come from the
#' other quantities of the row or from `initial`. Exact simulation
#' ([simulate.tovi_model()] with `observe`) counts the same firings and
#' gives `NA` for incidence at the first time of each series; the LNA path
#' sampler (`method = "lna"`) refuses incidence. Incidence is
#' scored by the filter's `"restarting"` and `"non-restarting"` variants;
#' the `"molecules"` and `"by-interval"` methods, which need every species
#' counted exactly, refuse it.
#'
#' @section Points without a value:
#' Where the log-likelihood cannot be evaluated at the parameters given, the
#' value is `-Inf` with one warning of class `"tovi_warning_evaluation"`
#' (a subclass of `"warning"`) whose message names the cause and the time:
#' the solver failed to integrate the LNA equations to an observation time;
#' the LNA covariance lost positive (semi-)definiteness; the LNA state is
#' not finite; or an observation contradicts a prediction that has no
#' variance (a species absorbed at 0 that is seen again, a conserved total
#' that changes). An optimiser or a sampler can therefore call
#' `lna_loglik()` anywhere: such points are simply rejected, and
#' `suppressWarnings(..., classes = "tovi_warning_evaluation")` keeps them
#' quiet. Bad arguments, and data that can never be scored, remain errors,
#' and so does a rate law that is negative or not finite at a state the LNA
#' reaches (an error of class `"tovi_error_rate_law"` that names the
#' reaction, the time and the rate; see [reaction()]), which [lna_fit()]
#' and [lna_posterior()] reject as a point without a value.
#'
#' Which variances count as zero is decided with the solver's tolerances:
#' the covariance is integrated with `rtol` and `atol`, so a predicted
#' variance (a pivot of its factorisation) below about `rtol` times its own
#' scale plus \eqn{\Omega}`atol` cannot be told from zero and is taken as
#' zero. Such a direction is conditioned on exactly, as described under
#' "Observation model", and never scored as a tiny variance, so that the
#' log-likelihood of data that reach an absorbing state or obey a
#' conservation law neither depends on the rounding left in it nor grows
#' without bound as the tolerances are tightened. Exactly counted data and
#' the filter follow the same rule and give the same value.
#'
#' @inheritParams lna_trajectory
#' @return The log-likelihood, a number; `-Inf`, with a warning of class
#'   `"tovi_warning_evaluation"`, where it cannot be evaluated (see "Points
#'   without a value").
#' @seealso [lna_fit()], [lna_trajectory()]
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
#' lna_loglik(lv, counts, rates, system_size = 200)
#' lna_loglik(lv, counts, rates, system_size = 200, method = "non-restarting")
#'
#' # As an objective for optim(), on the log scale
#' nll <- function(log_rates) -lna_loglik(lv, counts, exp(log_rates), system_size = 200)
#' nll(log(rates))
#'
#' # A point where the solver cannot reach the first observation is -Inf
#' tryCatch(lna_loglik(lv, counts, c(birth = 1e300, predation = 0.5, death = 0.3),
#'                     system_size = 200),
#'          tovi_warning_evaluation = function(w) conditionMessage(w))
#'
#' # Daily new infections of an epidemic, each reported with probability rho
#' sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> R")
#' epidemic <- c(infection = 1.5, recovery = 0.5, rho = 0.5)
#' cases <- simulate(sir, times = 0:10, parameters = epidemic,
#'                   initial = c(S = 990, I = 10, R = 0), system_size = 1000, seed = 1,
#'                   observe = c(cases = "incidence(infection)"),
#'                   noise = obs_binomial("rho"))
#' cases
#' lna_loglik(sir, cases, epidemic, system_size = 1000,
#'            observe = c(cases = "incidence(infection)"), noise = obs_binomial("rho"),
#'            initial = c(S = 990, I = 10, R = 0))
#' @export
lna_loglik <- function(model, data, parameters, method = "restarting", system_size = 1,
                       observe = NULL, noise = NULL, initial = NULL, rtol = 1e-6, atol = 1e-6,
                       trace = 0, inputs = NULL, events = NULL) {
  problem <- loglik_problem(model, data, method, system_size, observe, noise, initial, rtol,
                            atol, inputs, events)
  theta <- parameter_values(model_default(model, "parameters", parameters), problem$names)
  evaluate_likelihood(problem, theta, if (identical(trace, 0)) 0L else check_trace(trace))
}

# The problem of the last lna_loglik() call. As the objective of optim() or
# of a sampler, lna_loglik() is called again and again with the same model,
# data and settings, and the problem they make is used again rather than
# prepared anew (its native problem with it). What is compared is
# everything the problem is made of, with identical(): the model as the
# caller gave it, so that a model checked once is not checked again.
last_loglik <- new.env(parent = emptyenv())

loglik_problem <- function(model, data, method, system_size, observe, noise, initial, rtol,
                           atol, inputs = NULL, events = NULL) {
  key <- list(model, data, method, system_size, observe, noise, initial, rtol, atol, inputs,
              events)
  if (identical(key, last_loglik$key))
    return(last_loglik$problem)
  last_loglik$key <- NULL
  last_loglik$problem <- NULL
  problem <- prepare_likelihood(check_model(model), data, method, system_size, observe, noise,
                                initial, rtol, atol, inputs, events)
  last_loglik$key <- key
  last_loglik$problem <- problem
  problem
}

# The orders vector of the native entry points: the model's orders, with 1
# standing in where a parameter has none (read only by the molecules method,
# which refuses such models).
native_orders <- function(model) {
  orders <- unname(model$orders)
  orders[is.na(orders)] <- 1L
  orders
}
