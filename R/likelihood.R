# A likelihood problem, prepared once: the checked data of a model, how they
# are observed, and how to score them at a set of parameters.
#
# Data in which every species is counted exactly at every time go to the
# library's likelihood problem. Partial observation, linear combinations,
# measurement noise, missing values or an `initial` entry go to the LNA
# filter, which reduces to the restarting and non-restarting methods when
# every species is observed without noise. Either kind has a native problem,
# which reads the series of the R problem in place, evaluated at one point
# or many (on worker threads, see ?tovi_threads). Its address lives in an
# environment of the prepared problem and is made again wherever it is
# missing: after saveRDS()/readRDS(), on a future worker, in a new session,
# or when the model's library was loaded anew.

prepare_likelihood <- function(model, data, method, system_size, observe = NULL, noise = NULL,
                               initial = NULL, rtol = 1e-6, atol = 1e-6, inputs = NULL,
                               events = NULL) {
  code <- method_code(method)
  given_inputs <- inputs
  given_events <- events
  # Parameter changes become part of the model (events.R): the problem is
  # one of the derived model, with the steps among its inputs; the counters
  # of incidence quantities (incidence.R) are added to the model they derive.
  expanded <- expand_parameter_events(model, check_inputs(model, inputs), events)
  model <- expanded$model
  inputs <- expanded$inputs
  events <- check_events(model, expanded$events)
  counted <- with_incidence(model, observe)
  model <- counted$model
  observe <- counted$observe
  refuse_incidence_method(model, method)
  if (method == "molecules") require_orders(model)
  system_size <- check_system_size(system_size)
  data <- data_frame_of(data)
  columns <- names(data)
  exact <- is.null(observe) && is.null(noise) && is.null(initial) &&
    all(model$species %in% columns) && !anyNA(data[model$species])
  problem <- list(model = model, method = method, code = code, system_size = system_size,
                  rtol = check_tolerance(rtol, "rtol"),
                  atol = solver_atol(check_tolerance(atol, "atol"), system_size, method),
                  names = model$parameters, extra = character(), inputs = inputs,
                  inputs_given = given_inputs, events = events, events_given = given_events)
  if (exact) {
    problem$kind <- "counts"
    problem$series <- counted_series(model, model_observations(model, data),
                                     if (method == "molecules") 1 else system_size)
    problem$pieces <- series_pieces(model, inputs, problem$series, events)
    problem$P <- diag(length(model$species))
    dimnames(problem$P) <- list(model$species, model$species)
    problem$native <- new.env(parent = emptyenv())
    # Models with an analytic Jacobian are integrated in the block structure
    # of the LNA system; FALSE makes the problem run the same dense
    # integrations as calclik (for tests and benchmarks).
    problem$structured <- TRUE
    return(structure(problem, class = "tovi_likelihood"))
  }

  if (!method %in% c("restarting", "non-restarting"))
    tovi_stop("argument",
              sprintf(paste("the \"%s\" method needs every species counted exactly at every time;",
                            "with 'observe', 'noise', 'initial' or missing values use \"restarting\"",
                            "or \"non-restarting\""), method), arg = "method")
  if (is.null(observe))
    observe <- intersect(model$species, columns)
  if (length(observe) == 0L)
    tovi_stop("data",
              paste0("'data' has no column that names a species of the model (",
                     paste(model$species,
                           collapse = ", "), "); say what is observed with 'observe'"),
              arg = "data")
  P <- observation_matrix(model, observe)
  noise_spec <- noise_parameters(P, noise)
  initial_names <- initial_parameter_names(initial)
  extra <- unique(c(noise_spec$names, initial_names))
  clash <- intersect(extra, c(model$parameters, model$species))
  if (length(clash))
    tovi_stop("argument",
              sprintf("'noise' and 'initial' name parameters of their own; %s %s already a name of the model",
                      paste(clash, collapse = ", "), if (length(clash) == 1L) "is" else "are"),
              arg = "noise")
  for (name in extra) {
    problem_name <- name_problem(name)
    if (!is.null(problem_name))
      tovi_stop("argument", sprintf("the parameter name '%s' %s", name, problem_name),
                arg = "noise")
  }
  problem$kind <- "filter"
  problem$native <- new.env(parent = emptyenv())
  problem$structured <- TRUE
  problem$P <- P
  problem$noise <- noise_spec
  problem$extra <- extra
  problem$names <- c(model$parameters, extra)
  series <- model_observations(model, data, observed = P, noise = noise_spec)
  check_observed_laws(model, P, noise_spec, series)
  # Each series with its initial entry; the filter's layout of the
  # observations (filter_observations()) is formed where it is used, so that
  # the problem holds them once.
  initials <- initial_per_series(initial, length(series))
  problem$series <- lapply(seq_along(series), function(i)
    c(series[[i]], list(initial = initials[i])))
  structure(problem, class = "tovi_likelihood")
}

# A problem of exactly counted data as the filter problem of the same data:
# every species observed without noise, the filter's variant that of the
# method. The filter's moments are those of every species, so this is how
# the one-step predictions of a network with conservation laws are made.
counted_as_filter <- function(problem) {
  problem$kind <- "filter"
  problem$method <- if (problem$method %in% c("restarting", "molecules")) "restarting" else
    "non-restarting"
  problem$noise <- noise_parameters(problem$P, NULL)
  problem$native <- new.env(parent = emptyenv())
  problem$series <- lapply(problem$series, function(one) c(one, list(initial = list(NULL))))
  problem
}

# A series of a filter problem as the filter's entry points take it: its
# times, and its observations as quantities x times.
filter_observations <- function(one) {
  list(time = one$times, values = t(one$counts))
}

# The noise of each observed quantity: its distribution (family), the fixed
# values of its standard deviation and shape (rho, k or cv; NA where the
# family has none) and the names of the parameters that give the others.
# distributions keeps them as given, one per quantity; probabilities
# names the parameters that are reporting probabilities.
noise_parameters <- function(P, noise) {
  quantities <- rownames(P)
  q <- length(quantities)
  if (is.null(noise)) noise <- 0
  values <- if (inherits(noise, "tovi_observation")) list(noise) else
    if (is.list(noise)) noise else as.list(noise)
  values <- lapply(values, function(v) {
    if (inherits(v, "tovi_observation")) return(v)
    if (length(v) == 1L && ((is.numeric(v) && is.finite(v) && v >= 0) ||
                              (is.character(v) && !is.na(v))))
      return(obs_normal(v))
    tovi_stop("argument",
              paste("'noise' must hold standard deviations (numbers of at least 0), names of",
                    "parameters or observation distributions (obs_poisson(), ...)"),
              arg = "noise")
  })
  given <- names(values)
  if (is.null(given)) {
    if (length(values) == 1L) values <- rep(values, q)
    if (length(values) != q)
      tovi_stop("argument",
                sprintf("'noise' has %d values for %d observed quantities (%s)", length(values), q,
                        paste(quantities, collapse = ", ")), arg = "noise")
    names(values) <- quantities
  } else {
    unknown <- setdiff(given, quantities)
    if (length(unknown) || any(given == ""))
      refuse_unobserved_noise(unknown, quantities)
    rest <- setdiff(quantities, given)
    values <- c(values, stats::setNames(rep(list(obs_normal(0)), length(rest)), rest))[quantities]
  }
  part <- function(v, names) {
    for (name in names) if (!is.null(v$parameters[[name]])) return(v$parameters[[name]])
    NULL
  }
  fixed_of <- function(x, default) if (is.numeric(x)) x else default
  name_of <- function(x) if (is.character(x)) x else NA_character_
  sd <- lapply(values, part, "sd")
  shape <- lapply(values, part, c("rho", "k", "cv"))
  family <- unname(vapply(values, `[[`, "", "family"))
  parameter <- unname(vapply(sd, name_of, ""))
  shape_parameter <- unname(vapply(shape, name_of, ""))
  list(family = family,
       fixed = unname(vapply(sd, fixed_of, 0, 0)), parameter = parameter,
       shape_fixed = unname(vapply(shape, fixed_of, 0, NA_real_)),
       shape_parameter = shape_parameter,
       names = unique(c(parameter, shape_parameter)[!is.na(c(parameter, shape_parameter))]),
       probabilities = unique(shape_parameter[family == "binomial" & !is.na(shape_parameter)]),
       distributions = values)
}

# The quantities that are seen exactly: a Gaussian without noise.
noiseless_quantities <- function(noise) {
  (is.null(noise$family) | noise$family == "normal") & noise$fixed == 0 & is.na(noise$parameter)
}

# Names of parameters that an `initial` entry takes its counts from.
initial_parameter_names <- function(initial) {
  entries <- if (is.list(initial) && !("mean" %in% names(initial)) && length(initial) &&
                 all(vapply(initial, function(x) is.null(x) || is.numeric(x) || is.list(x), TRUE)))
    initial else list(initial)
  unique(unlist(lapply(entries, function(entry) {
    mean <- if (is.list(entry)) entry$mean else entry
    if (is.character(mean)) unname(mean) else character()
  })))
}

# The parameter vector of a problem from a user's vector: the model's rates
# and the parameters that noise and initial name, by name or in that order.
problem_parameters <- function(problem, parameters, what = "parameters", positive = FALSE) {
  parameter_values(parameters, problem$names, what, positive)
}

# The pieces of inputs and events of each series of a problem, as the
# native problems read them (native_pieces()); NULL for a model without
# inputs or counters, run without events.
series_pieces <- function(model, inputs, series, events = NULL) {
  if (!has_schedule(model, inputs, events)) return(NULL)
  lapply(series, function(one)
    native_pieces(series_schedule(model, inputs, events, one$name, one$times)))
}

# The native problem of a problem, made when the environment has none, or
# one whose address was lost (saved and restored, or sent to another
# process).
native_problem <- function(problem) {
  native <- problem$native
  pointer <- native$pointer
  counts <- problem$kind == "counts"
  # A live pointer belongs to this session, in which the model's library is
  # loaded once: the addresses it holds are the model's.
  if (!is.null(pointer) && (if (counts) .Call(C_tovi_problem_ready, pointer) else
                              .Call(C_tovi_filter_problem_ready, pointer)))
    return(pointer)
  model <- problem$model
  symbols <- model_symbols(model)
  # Models with an analytic Jacobian are integrated in the block structure
  # of the LNA system unless problem$structured is FALSE.
  jacobian <- if (isTRUE(problem$structured)) symbols$jacobian$address
  native$pointer <- NULL
  native$pointer <- if (counts) {
    .Call(C_tovi_problem_new, symbols$lna$address, jacobian,
          identical(model$kind, "network") && !isTRUE(model$timed) &&
            !any(model_inputs(model) == "linear"), length(model$parameters),
          model$neq, problem$system_size, problem$rtol, problem$atol,
          lapply(problem$series, function(one) list(one$times, one$counts)),
          match(state_species(model), model$species),
          problem$code, if (has_laws(model)) lapply(problem$series, function(one) one$constants),
          problem$pieces)
  } else {
    .Call(C_tovi_filter_problem_new, symbols$lna$address, jacobian,
          length(model$parameters), length(state_species(model)), problem$system_size,
          problem$rtol, problem$atol, filter_variant_code(problem$method),
          unname(reduced_observation(model, problem$P)),
          lapply(problem$series, function(one) one$times),
          lapply(problem$series, function(one) one$counts),
          length(model$conservation$totals),
          series_pieces(model, problem$inputs, problem$series, problem$events))
  }
  native$pointer
}

# The natural-scale parameters of the native methods at theta (named over
# problem$names), as a vector.
native_point <- function(problem, theta) {
  model <- problem$model
  unname(native_parameters(model, theta[model$parameters], problem$method,
                           problem$system_size))
}

# The log-likelihood of a problem at theta (named over problem$names); -Inf
# with a warning of class "tovi_warning_evaluation" where it cannot be
# evaluated there, an error where the point is refused. max_steps is the
# step budget of the evaluation (NULL: none; see C_tovi_problem_loglik): a
# point that needs more is -Inf as above. account, an environment or
# NULL, receives the evaluation's `steps`, `rhs_calls` and `status`.
evaluate_likelihood <- function(problem, theta, trace = 0L, max_steps = NULL, account = NULL) {
  model <- problem$model
  if (problem$kind == "counts") {
    pointer <- native_problem(problem)
    point <- if (problem$method == "molecules") native_point(problem, theta) else
      if (identical(names(theta), model$parameters)) theta else theta[model$parameters]
    point <- as.double(point)
    if (trace > 0)
      show_library_output(.Call(C_tovi_problem_loglik, pointer, point, thread_count(), TRUE,
                                max_steps), trace)
    values <- .Call(C_tovi_problem_loglik, pointer, point, thread_count(), FALSE, max_steps)
    return(point_loglik(values, point, model, account))
  }
  points <- filter_points(problem, matrix(theta, nrow = 1L, dimnames = list(NULL, names(theta))))
  if (trace > 0)
    show_library_output(filter_problem_loglik(problem, points, thread_count(), max_steps, TRUE),
                        trace)
  values <- filter_problem_loglik(problem, points, thread_count(), max_steps)
  # The series before one whose start R refused are scored; the refusal is
  # raised as it was, unless they made the log-likelihood -Inf already. A
  # -Inf that the native problem has not explained is a start that
  # contradicts the first row.
  point_loglik(values, as.double(points$rates), model, account,
               refused = points$failures[[1]], contradicted = points$contradicted[[1]])
}

# The log-likelihood of the one point of a native problem's values (data
# mode, with attribute "outcome"): its value, or -Inf with the warning of
# its numerical failure, or the error of its refusal; the solver's
# messages at a point with a value make one warning. refused is R's
# refusal of a later series' start (NULL for none), contradicted why a
# -Inf without a failure is -Inf (NA for none).
point_loglik <- function(values, point, model, account = NULL, refused = NULL,
                         contradicted = NA_character_) {
  outcome <- attr(values, "outcome")
  record_account(account, outcome)
  value <- values[[1]]
  # The way a fit takes thousands of times: a value, and nothing to say.
  if (identical(outcome$status, "ok") && is.null(outcome$messages[[1]]) && is.null(refused) &&
      (value != -Inf || is.na(contradicted)))
    return(value)
  species <- state_species(model)
  if (outcome$status[[1]] != "ok") {
    condition <- point_condition(outcome, 1L, point, species, reaction_labels(model))
    if (inherits(condition, "tovi_solver_error")) return(minus_infinity_at(condition))
    stop(condition)
  }
  if (!is.null(refused) && !identical(value, -Inf)) stop(refused)
  if (identical(value, -Inf) && !is.na(contradicted))
    return(minus_infinity_at(simpleCondition(contradicted)))
  warning_of_messages(outcome$messages[1], outcome$lines[[1]], species)
  value
}

# What the library prints of an evaluation (the method it announces, the
# solver's messages), shown for a trace: expr, the evaluation in the
# native problem's strict mode, runs under the capture, whose lines are
# printed; its value and conditions are left to the evaluation in data
# mode that follows.
show_library_output <- function(expr, trace) {
  invisible(tryCatch(suppressWarnings(with_solver_diagnostics(expr, trace = trace)),
                     error = function(e) NULL))
}

# The counts of an evaluation's outcome into an environment (NULL: none):
# steps and rhs_calls summed over its points, and the status of each.
record_account <- function(account, outcome) {
  if (is.null(account)) return(invisible())
  account$steps <- sum(outcome$steps)
  account$rhs_calls <- sum(outcome$rhs_calls)
  account$status <- outcome$status
  invisible()
}

# What R computes of a filter problem at each row of thetas before the
# native problem scores it: the rates (one column a point), the measurement
# noise, and the start of each series (filter_initial()) with the
# log-density of its first row, up to the series whose start is refused
# (failures holds that error, NULL for a point without one) or is -Inf,
# after which nothing counts (contradicted says why, NA for a point without
# one); counted says how many series do. The starts
# depend on a point only through the noise and the parameters that
# `initial` names, and the points of a gradient or a Hessian mostly move
# the rates alone: a point that shares these with the one before takes its
# starts.
filter_points <- function(problem, thetas) {
  model <- problem$model
  count <- nrow(thetas)
  state <- state_species(model)
  species <- length(state)
  laws <- length(model$conservation$totals)
  series <- length(problem$series)
  sigma <- matrix(0, nrow(problem$P), count)
  observation_laws <- NULL
  uses_laws <- any(problem$noise$family != "normal")
  start_loglik <- matrix(0, series, count)
  start_mean <- array(0, c(species, series, count))
  start_cov <- array(0, c(species, species, series, count))
  # A model with conservation laws starts its independent species, with the
  # totals of the start's mean as constants of the series.
  constants <- if (laws) array(0, c(laws, series, count))
  offsets <- if (laws) array(0, c(nrow(problem$P), series, count))
  counted <- rep(series, count)
  failures <- vector("list", count)
  contradicted <- rep(NA_character_, count)
  last <- NULL
  for (i in seq_len(count)) {
    theta <- thetas[i, ]
    point_sigma <- problem_sigma(problem, theta)
    sigma[, i] <- point_sigma
    point_law <- if (uses_laws) problem_law(problem, theta)
    if (uses_laws) {
      if (is.null(observation_laws))
        observation_laws <- array(0, c(nrow(point_law), ncol(point_law), count))
      observation_laws[, , i] <- point_law
    }
    inputs <- c(point_sigma, theta[problem$extra])
    if (identical(inputs, last)) {
      start_loglik[, i] <- start_loglik[, i - 1L]
      start_mean[, , i] <- start_mean[, , i - 1L]
      start_cov[, , , i] <- start_cov[, , , i - 1L]
      if (laws) {
        constants[, , i] <- constants[, , i - 1L]
        offsets[, , i] <- offsets[, , i - 1L]
      }
      counted[i] <- counted[i - 1L]
      failures[i] <- failures[i - 1L]
      contradicted[i] <- contradicted[i - 1L]
      next
    }
    last <- inputs
    for (s in seq_len(series)) {
      one <- problem$series[[s]]
      start <- tryCatch(filter_initial(model, problem$P, point_sigma, one$counts[1, ],
                                       one$initial[[1]], theta, point_law),
                        error = function(e) e)
      if (inherits(start, "error")) {
        counted[i] <- s - 1L
        failures[i] <- list(start)
        break
      }
      start_loglik[s, i] <- start$loglik
      if (isTRUE(start$loglik == -Inf)) {
        counted[i] <- s
        contradicted[i] <- sprintf(
          paste("the log-likelihood is -Inf: the first row of series %d (t = %s) contradicts the",
                "state that 'initial' gives at that time"),
          s, format_t(one$times[1]))
        break
      }
      start_mean[, s, i] <- start$mean[state]
      start_cov[, , s, i] <- start$cov[state, state]
      if (laws) {
        totals <- conservation_totals(model, start$mean)
        constants[, s, i] <- totals / problem$system_size
        offsets[, s, i] <- observation_offset(model, problem$P, totals)
      }
    }
  }
  rates <- matrix(as.double(t(thetas[, model$parameters, drop = FALSE])),
                  nrow = length(model$parameters))
  list(rates = rates, sigma = sigma, start_loglik = start_loglik, start_mean = start_mean,
       start_cov = start_cov, counted = as.integer(counted), failures = failures,
       contradicted = contradicted, constants = constants, offsets = offsets,
       law = observation_laws)
}

# The filter problem's values at points (data mode: attribute "outcome").
# The filter problem's values at points: in data mode (attribute
# "outcome"), or strictly, as native callers have them.
filter_problem_loglik <- function(problem, points, threads, max_steps = NULL, strict = FALSE) {
  .Call(C_tovi_filter_problem_loglik, native_problem(problem), points$rates, points$sigma,
        points$start_loglik, points$start_mean, points$start_cov, points$counted, threads,
        strict, points$constants, points$offsets, max_steps, points$law)
}

# The log-likelihoods of a problem at many points: thetas holds one point
# per row, with columns named over problem$names. A point where the
# likelihood cannot be evaluated is -Inf, as evaluate_likelihood() gives it,
# but without a warning: attribute "errors" gives, for every point, the
# message of the warning an evaluate_likelihood() there would have given (NA
# where there is none). A point whose start R refuses is NaN, with the
# refusal's message, where evaluate_likelihood() raises it. The solver's
# messages of the points that have values make one warning, as for a single
# evaluation. max_steps and account are those of evaluate_likelihood().
evaluate_points <- function(problem, thetas, trace = 0L, max_steps = NULL, account = NULL) {
  if (!is.matrix(thetas))
    thetas <- matrix(thetas, nrow = 1L, dimnames = list(NULL, names(thetas)))
  count <- nrow(thetas)
  model <- problem$model
  if (problem$kind != "counts") {
    points <- filter_points(problem, thetas)
    if (trace > 0)
      show_library_output(filter_problem_loglik(problem, points, thread_count(), max_steps,
                                                TRUE), trace)
    values <- point_values(filter_problem_loglik(problem, points, thread_count(), max_steps),
                           points$rates, model, account)
    # A point whose start R refused is that refusal, unless the series
    # before it made it -Inf already.
    refused <- which(!vapply(points$failures, is.null, TRUE))
    errors <- attr(values, "errors")
    if (is.null(errors)) errors <- rep(NA_character_, count)
    contradicted <- which(is.na(errors) & !is.na(points$contradicted) & values == -Inf)
    errors[contradicted] <- points$contradicted[contradicted]
    if (length(contradicted)) attr(values, "errors") <- errors
    refused <- refused[is.na(errors[refused]) & !vapply(values[refused], identical, TRUE, -Inf)]
    if (!length(refused)) return(values)
    values[refused] <- NaN
    errors[refused] <- vapply(points$failures[refused], conditionMessage, "")
    attr(values, "errors") <- errors
    return(values)
  }
  pointer <- native_problem(problem)
  # One column per point, converted as native_point() converts one.
  points <- t(thetas[, model$parameters, drop = FALSE])
  if (problem$method == "molecules")
    points <- points * problem$system_size^(1 - model$orders)
  points <- matrix(as.double(points), nrow = length(model$parameters))
  if (trace > 0)
    show_library_output(.Call(C_tovi_problem_loglik, pointer, points, thread_count(), TRUE,
                              max_steps), trace)
  point_values(.Call(C_tovi_problem_loglik, pointer, points, thread_count(), FALSE, max_steps),
               points, model, account)
}

# The values of a native problem's evaluation in data mode at the points
# (one column each, as the native problem took them): a point that failed
# numerically is -Inf, one that was refused NaN, and attribute "errors"
# gives their messages as evaluate_likelihood() words them (NA for the
# others; no attribute when every point has a value). The solver's
# messages of the points that have values make one warning.
point_values <- function(values, points, model, account = NULL) {
  outcome <- attr(values, "outcome")
  record_account(account, outcome)
  species <- state_species(model)
  points <- matrix(points, ncol = length(values))
  attributes(values) <- NULL
  good <- outcome$status == "ok"
  if (!all(good)) {
    errors <- rep(NA_character_, length(values))
    for (i in which(!good)) {
      condition <- point_condition(outcome, i, points[, i], species, reaction_labels(model))
      errors[[i]] <- conditionMessage(condition)
      values[[i]] <- if (inherits(condition, "tovi_solver_error")) -Inf else NaN
    }
    attr(values, "errors") <- errors
  }
  warning_of_messages(outcome$messages[good], unlist(outcome$lines[good]), species)
  values
}

problem_sigma <- function(problem, theta) {
  sigma <- problem$noise$fixed
  named <- !is.na(problem$noise$parameter)
  sigma[named] <- theta[problem$noise$parameter[named]]
  if (any(named)) check_observation_values(problem$noise$parameter[named], sigma[named], "sd")
  sigma
}

# The shapes (rho, k or cv; NA for the Gaussian) of the observed quantities
# at theta.
problem_shape <- function(problem, theta) {
  noise <- problem$noise
  shape <- noise$shape_fixed
  named <- !is.na(noise$shape_parameter)
  shape[named] <- theta[noise$shape_parameter[named]]
  kinds <- c(binomial = "rho", nbinom = "k", proportional = "cv")
  for (family in names(kinds)) {
    at <- named & noise$family == family
    if (any(at)) check_observation_values(noise$shape_parameter[at], shape[at], kinds[[family]])
  }
  shape
}

# The filter's observation laws at theta (3 x q, see observation_law()), or
# NULL where every quantity has Gaussian noise.
problem_law <- function(problem, theta) {
  noise <- problem$noise
  if (is.null(noise$family) || all(noise$family == "normal")) return(NULL)
  observation_law(noise$family, problem_shape(problem, theta))
}

# Values that parameters give a distribution, in its range.
check_observation_values <- function(names, values, kind) {
  bad <- is.na(values) | !observation_ranges[[kind]]$ok(values)
  if (any(bad))
    tovi_stop("argument",
              sprintf("the parameter %s of 'noise' must be %s, not %s", names[bad][1],
                      observation_ranges[[kind]]$text, format(values[bad][1])),
              arg = "parameters")
}
