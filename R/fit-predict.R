# Predictions of a fit, and what is built on them: the one-step-ahead LNA
# predictions of every scored row, the LNA prediction of each series from its
# first row, fitted values, residuals and the plot. Everything is worked out
# for the observed quantities of the fit's problem: the LNA moments of the
# state, mapped through the rows of problem$P, with the measurement noise
# added. One path therefore serves single species, linear combinations and
# counts of every species alike, series by series.

# The parameters of a fit over its problem's names: the estimates and the
# fixed values.
fit_parameters <- function(fit) {
  problem <- fit$problem
  theta <- stats::setNames(double(length(problem$names)), problem$names)
  theta[names(fit$fixed)] <- fit$fixed
  theta[names(fit$coefficients)] <- fit$coefficients
  theta
}

# The measurement standard deviations of the observed quantities at theta.
problem_noise <- function(problem, theta) {
  if (problem$kind == "filter") problem_sigma(problem, theta) else rep(0, nrow(problem$P))
}

# The families and shapes of the observed quantities at theta, for drawing
# observations (every quantity a Gaussian for counted data).
fit_noise_values <- function(problem, theta) {
  q <- nrow(problem$P)
  if (problem$kind != "filter") return(list(family = rep("normal", q), shape = rep(NA_real_, q)))
  list(family = problem$noise$family, shape = problem_shape(problem, theta))
}

# Their observation laws at theta (NULL: Gaussian noise).
problem_noise_law <- function(problem, theta) {
  if (problem$kind == "filter") problem_law(problem, theta)
}

# The LNA as the problem's method integrates it at theta: the rates its
# native methods take, and the system size of its state (the molecules
# method works in counts, that is at size 1).
method_scale <- function(problem, theta) {
  list(rates = as.double(native_point(problem, theta)),
       omega = if (problem$method == "molecules") 1 else problem$system_size)
}

# LNA moments of the counts at `times` (none before t0), integrated from a
# state at t0 with macroscopic part phi, fluctuation mean m and covariance V
# of every species (the scale of the LNA equations): count means
# (n x times), count covariances (n x n x times) and macroscopic parts
# (n x times). A model with conservation laws integrates its independent
# species, with the totals of the start as further parameters, and the
# moments are mapped back to every species.
lna_moments <- function(model, scale, phi, m, V, t0, times, rtol, atol, pieces = NULL) {
  omega <- scale$omega
  state <- match(state_species(model), model$species)
  k <- length(state)
  totals <- if (has_laws(model))
    conservation_totals(model, stats::setNames(omega * phi + sqrt(omega) * m, model$species))
  else numeric()
  V <- matrix(V, length(phi))[state, state, drop = FALSE]
  points <- run_native(trajectory_points(
    model, as.double(phi[state]), as.double(t0), as.double(times),
    as.double(with_totals(model, scale$rates, totals, omega)), pieces, rtol, atol,
    as.double(m[state]), as.double(V[lower.tri(V, diag = TRUE)]), omega = omega), 0L, model)
  mean <- matrix(vapply(points, function(p) omega * p$ODE + sqrt(omega) * p$MEAN, double(k)), k)
  covariance <- array(vapply(points, function(p) omega * p$VAR, matrix(0, k, k)),
                      c(k, k, length(points)))
  phi <- matrix(vapply(points, function(p) p$ODE, double(k)), k)
  if (!has_laws(model))
    return(list(mean = mean, covariance = covariance, phi = phi))
  full <- expand_moments(model, mean, covariance, totals)
  list(mean = unname(full$mean), covariance = unname(full$cov),
       phi = unname(expand_moments(model, phi, NULL, totals / omega)$mean))
}

# The moments of the observed quantities y = P X + e from those of the state
# X (means n x times, covariances n x n x times): means times x quantities
# and covariances quantities x quantities x times. With observation laws
# (law, see observation_law()), the filter's moment-matched ones: y = a P X
# + e with the noise's variance at the predicted level.
observed_moments <- function(P, sigma, state, law = NULL) {
  q <- nrow(P)
  n <- ncol(P)
  steps <- ncol(state$mean)
  quantities <- rownames(P)
  levels <- P %*% state$mean
  covariance <- array(NA_real_, c(q, q, steps), dimnames = list(quantities, quantities, NULL))
  for (i in seq_len(steps)) {
    matched <- matched_observation(P, sigma, law, levels[, i])
    covariance[, , i] <- matched$P %*% matrix(state$covariance[, , i], n, n) %*% t(matched$P) +
      diag(matched$sigma^2, q)
  }
  mean <- t(if (is.null(law)) levels else levels * law[1, ])
  dimnames(mean) <- list(NULL, quantities)
  list(mean = mean, covariance = covariance)
}

# The standard deviations on the diagonals of covariances (q x q x times),
# as a times x q matrix.
covariance_sds <- function(covariance) {
  q <- dim(covariance)[1]
  steps <- dim(covariance)[3]
  j <- rep(seq_len(q), each = steps)
  matrix(sqrt(pmax(0, covariance[cbind(j, j, rep(seq_len(steps), q))])), steps, q,
         dimnames = list(NULL, dimnames(covariance)[[1]]))
}

# The LNA prediction of every scored row from the rows before it, under the
# fit's method: a list with one entry per series holding the times, the
# observed values (rows x quantities), the predicted means (rows x
# quantities) and covariances (quantities x quantities x rows).
one_step_predictions <- function(fit) {
  problem <- fit$problem
  theta <- fit_parameters(fit)
  states <- if (problem$kind == "filter") filter_predicted_states(problem, theta) else
    if (has_laws(problem$model)) filter_predicted_states(counted_as_filter(problem), theta) else
      count_predicted_states(problem, theta)
  sigma <- problem_noise(problem, theta)
  law <- problem_noise_law(problem, theta)
  Map(function(one, state) {
    c(list(name = one$name, times = one$times[-1],
           observed = one$counts[-1, , drop = FALSE]),
      observed_moments(problem$P, sigma, state, law))
  }, problem$series, states)
}

# Predicted state moments of exactly counted series, rows 2 onwards. The
# restarting methods start each interval at the observation; the
# non-restarting ones carry the macroscopic solution on from the first row
# and reset only the fluctuations to the observed deviation (the by-interval
# variant differs from this only by integration error, since it integrates
# the same path again from the first row).
count_predicted_states <- function(problem, theta) {
  model <- problem$model
  scale <- method_scale(problem, theta)
  restarting <- problem$method %in% c("restarting", "molecules")
  n <- ncol(problem$P)
  exact <- matrix(0, n, n)
  lapply(problem$series, function(one) {
    steps <- length(one$times) - 1L
    mean <- matrix(NA_real_, n, steps)
    covariance <- array(NA_real_, c(n, n, steps))
    phi <- NULL
    for (i in seq_len(steps)) {
      observed <- one$counts[i, ]
      if (restarting || i == 1L) {
        phi <- observed / scale$omega
        m <- double(n)
      } else {
        m <- (observed - scale$omega * phi) / sqrt(scale$omega)
      }
      step <- lna_moments(model, scale, phi, m, exact, one$times[i], one$times[i + 1L],
                          problem$rtol, problem$atol, problem_series_pieces(problem, one))
      phi <- step$phi[, 1]
      mean[, i] <- step$mean
      covariance[, , i] <- step$covariance
    }
    list(mean = mean, covariance = covariance)
  })
}

# Predicted state moments of filtered series, rows 2 onwards: the filter's
# own, from which it scores each row.
filter_predicted_states <- function(problem, theta) {
  sigma <- problem_sigma(problem, theta)
  law <- problem_law(problem, theta)
  lapply(problem$series, function(one) {
    run <- run_native(filter_run(
      problem$model, filter_observations(one), theta[problem$model$parameters], problem$P, sigma,
      one$initial[[1]], problem$method, problem$system_size, problem$rtol, problem$atol,
      keep = TRUE, values = theta, law = law, pieces = problem_series_pieces(problem, one)),
      0L, problem$model)
    list(mean = run$predicted_mean[, -1L, drop = FALSE],
         covariance = run$predicted_cov[, , -1L, drop = FALSE])
  })
}

# The LNA prediction of each series from its first row alone, at the times
# that `at` gives for the series' observation times: the state the first row
# gives (its counts, exactly, for counted data; the filter's start state,
# mean and covariance, for filtered data) integrated through the whole time
# course without looking at later rows. A list with one entry per series:
# the times, the predicted means and covariances of the observed quantities,
# and the series' observation times and values. Where the first row
# contradicts `initial` there is no start state, and the prediction is NA.
trajectory_predictions <- function(fit, at = identity) {
  problem <- fit$problem
  model <- problem$model
  theta <- fit_parameters(fit)
  sigma <- problem_noise(problem, theta)
  law <- problem_noise_law(problem, theta)
  scale <- method_scale(problem, theta)
  n <- ncol(problem$P)
  lapply(problem$series, function(one) {
    start <- if (problem$kind == "filter")
      filter_initial(model, problem$P, sigma, one$counts[1, ], one$initial[[1]], theta, law) else
        list(mean = one$counts[1, ], cov = matrix(0, n, n), loglik = 0)
    times <- at(one$times)
    state <- if (identical(start$loglik, -Inf))
      list(mean = matrix(NA_real_, n, length(times)),
           covariance = array(NA_real_, c(n, n, length(times)))) else
      lna_moments(model, scale, start$mean / scale$omega, double(n), start$cov / scale$omega,
                  one$times[1], times, problem$rtol, problem$atol,
                  problem_series_pieces(problem, one))
    c(list(name = one$name, times = times, observation_times = one$times,
           observed = one$counts),
      observed_moments(problem$P, sigma, state, law))
  })
}

# Predictions (one_step_predictions() or trajectory_predictions() at the
# observation times) as one long data frame: a row per time and quantity.
prediction_frame <- function(predictions) {
  do.call(rbind, lapply(predictions, function(p) {
    quantities <- colnames(p$mean)
    rows <- length(p$times)
    data.frame(series = rep(p$name, rows * length(quantities)),
               time = rep(p$times, times = length(quantities)),
               species = rep(quantities, each = rows),
               observed = as.vector(p$observed), mean = as.vector(p$mean),
               sd = as.vector(covariance_sds(p$covariance)), stringsAsFactors = FALSE)
  }))
}

# One data frame of the scored rows of every series, with `columns`
# (a function of one series' predictions returning a rows x quantities
# matrix) as the quantity columns.
per_row_frame <- function(predictions, columns) {
  do.call(rbind, lapply(predictions, function(p) {
    values <- columns(p)
    rownames(values) <- NULL
    data.frame(series = rep(p$name, length(p$times)), time = p$times, values,
               check.names = FALSE, stringsAsFactors = FALSE)
  }))
}

#' One-step-ahead predictions, fitted values and residuals of an LNA fit
#'
#' The LNA predicts each observation from the ones before it: a normal
#' distribution of the observed quantities with the mean and covariance that
#' the fit's method gives over the interval (with the measurement noise
#' added, where the fit has any). `predict()` returns its means and standard
#' deviations, `fitted()` the means, and `residuals()` the prediction errors;
#' the standardised ones are whitened with the prediction's Cholesky factor,
#' so they should look like independent N(0, 1) draws when the model is
#' right.
#'
#' Every observed quantity of the fit is predicted: a species, a linear
#' combination of species named by `observe` in [lna_fit()], or every species
#' where the data count them all; each series of the data on its own.
#'
#' @param object A fit made by [lna_fit()].
#' @param type For `predict()`: `"observed"` (the one-step predictions of
#'   the observed quantities, the default), `"trajectory"` (the LNA
#'   prediction of each series from its first row alone: from its counts for
#'   exactly counted data, from the filter's start state, mean and
#'   covariance, otherwise; integrated through all the series' times without
#'   looking at later rows) or `"state"` (the filtered and smoothed means and
#'   standard deviations of every species, observed or not, from the LNA
#'   filter and a Rauch-Tung-Striebel smoother). For `residuals()`:
#'   `"standardised"` (whitened prediction errors, the default) or `"raw"`
#'   (observed minus predicted values).
#' @param ... Not used.
#' @return `predict()`: a data frame with one row per observed quantity and
#'   scored observation (every row of the data for `"trajectory"`):
#'   `series`, `time`, `species` (the quantity), `observed`, `mean` and `sd`;
#'   with `type = "state"`, one row per observation time and species:
#'   `series`, `time`, `species`, `filtered_mean`, `filtered_sd`,
#'   `smoothed_mean` and `smoothed_sd`.
#'   `fitted()` and `residuals()`: a data frame with columns `series`,
#'   `time` and one per observed quantity, one row per scored observation
#'   (every row but the first of each series). A standardised residual is
#'   `NA` for a quantity that the others determine at that row (its variance
#'   given the quantities before it is below 1e-6 of the largest): the
#'   dependent species of a conservation law, which are whitened last, or a
#'   species whose prediction has no variance.
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' fit <- lna_fit(lv, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
#'                system_size = 200)
#' head(predict(fit))
#' head(predict(fit, type = "trajectory"))
#' r <- residuals(fit)
#' c(mean = mean(r$prey), sd = sd(r$prey))
#'
#' # An epidemic seen through its infected count alone
#' sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> R")
#' outbreak <- simulate(sir, seed = 1, times = seq(0, 10, by = 0.5),
#'                      parameters = c(infection = 1.5, recovery = 0.5),
#'                      initial = c(S = 990, I = 10, R = 0), system_size = 1000)
#' fit_sir <- lna_fit(sir, outbreak[c("time", "I")],
#'                    start = c(infection = 1, recovery = 1),
#'                    system_size = 1000, initial = c(S = 990, R = 0))
#' head(residuals(fit_sir))
#' @name lna_fit-predictions
NULL

#' @rdname lna_fit-predictions
#' @export
predict.lna_fit <- function(object, type = c("observed", "trajectory", "state"), ...) {
  type <- tovi_match_arg(type)
  switch(type,
         observed = prediction_frame(one_step_predictions(object)),
         trajectory = prediction_frame(trajectory_predictions(object)),
         state = state_estimates(object))
}

# Filtered and smoothed means and sds of every species at every observation
# time, by the filter and a Rauch-Tung-Striebel smoother.
state_estimates <- function(fit) {
  problem <- fit$problem
  if (!problem$method %in% c("restarting", "non-restarting"))
    tovi_stop("argument", paste("type = \"state\" needs a fit by the \"restarting\" or",
                                      "\"non-restarting\" method"), arg = "type")
  theta <- fit_parameters(fit)
  sigma <- problem_noise(problem, theta)
  law <- problem_noise_law(problem, theta)
  species <- problem$model$species
  do.call(rbind, lapply(problem$series, function(one) {
    frame <- data.frame(time = one$times, one$counts, check.names = FALSE)
    initial <- if (problem$kind == "filter") one$initial[[1]] else NULL
    smooth <- run_native(filter_smooth(
      problem$model, frame, theta[problem$model$parameters], problem$P, sigma, initial,
      problem$method, problem$system_size, problem$rtol, problem$atol, values = theta,
      law = law, pieces = problem_series_pieces(problem, one)), 0L, problem$model)
    rows <- length(one$times)
    data.frame(series = rep(one$name, rows * length(species)),
               time = rep(one$times, times = length(species)),
               species = rep(species, each = rows),
               filtered_mean = as.vector(smooth$filtered_mean),
               filtered_sd = as.vector(smooth$filtered_sd),
               smoothed_mean = as.vector(smooth$smoothed_mean),
               smoothed_sd = as.vector(smooth$smoothed_sd), stringsAsFactors = FALSE)
  }))
}

#' @rdname lna_fit-predictions
#' @export
fitted.lna_fit <- function(object, ...) {
  per_row_frame(one_step_predictions(object), function(p) p$mean)
}

#' @rdname lna_fit-predictions
#' @export
residuals.lna_fit <- function(object, type = c("standardised", "raw"), ...) {
  type <- tovi_match_arg(type)
  per_row_frame(one_step_predictions(object), function(p) {
    raw <- p$observed - p$mean
    if (type == "raw")
      return(raw)
    # Dependent species of conservation laws are whitened last, so that it
    # is they whose residuals follow from the others'.
    order <- order(colnames(raw) %in% object$model$conservation$dependent)
    whitened <- raw
    for (i in seq_len(nrow(raw))) {
      seen <- order[!is.na(raw[i, order])]
      whitened[i, ] <- NA_real_
      whitened[i, seen] <- whiten_in_order(matrix(p$covariance[seen, seen, i], length(seen)),
                                           raw[i, seen])
    }
    whitened
  })
}

# The prediction errors x whitened by the Cholesky factor of their
# covariance S taken in the given order, where a quantity whose variance
# given those before it is below 1e-6 of the largest variance (a quantity
# that the others determine: a conserved total, an absorbed species) has no
# residual of its own and is NA.
whiten_in_order <- function(S, x) {
  q <- length(x)
  floor <- 1e-6 * max(diag(S), 0)
  L <- matrix(0, q, q)
  z <- rep(NA_real_, q)
  kept <- integer()
  for (j in seq_len(q)) {
    known <- L[j, kept]
    pivot <- S[j, j] - sum(known^2)
    if (!is.finite(pivot) || pivot <= floor) next
    L[j, j] <- sqrt(pivot)
    later <- seq_len(q) > j
    L[later, j] <- (S[later, j] - L[later, kept, drop = FALSE] %*% known) / L[j, j]
    z[j] <- (x[j] - sum(known * z[kept])) / L[j, j]
    kept <- c(kept, j)
  }
  z
}

# The observation times with 200 even steps over their span between them,
# for smooth curves; a grid point that falls (nearly) on an observation time
# gives way to it, as the solver cannot integrate over an interval shorter
# than its rounding.
plotting_times <- function(times) {
  span <- times[length(times)] - times[1]
  grid <- seq(times[1], times[length(times)], length.out = 201L)
  apart <- vapply(grid, function(t) min(abs(times - t)), 0) > 1e-6 * span
  sort(c(times, grid[apart]))
}

#' Plot an LNA fit
#'
#' Draws the data of each observed quantity with LNA predictions and their
#' bands (base graphics), one colour per series. Two views are offered:
#' `"one-step"` shows the one-step-ahead predictions by which the fit scores
#' each row (see [predict.lna_fit()]); `"trajectory"` shows the LNA
#' prediction of the whole time course from the first row of each series
#' alone (from its counts, or from the filter's start state, mean and
#' covariance, for partly observed or noisy data), which shows how far the
#' fitted model on its own follows the data. The bands include the
#' measurement noise, where the fit has any. With both views, each quantity
#' has a row of two panels.
#'
#' @param x A fit made by [lna_fit()].
#' @param level The coverage of the prediction bands.
#' @param type The views to draw: `"one-step"`, `"trajectory"` or both.
#' @param ... Further graphical parameters for [graphics::plot()], such as
#'   `xlab` or `ylim`.
#' @return `x`, invisibly.
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' fit <- lna_fit(lv, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
#'                system_size = 200)
#' plot(fit)
#' plot(fit, type = c("one-step", "trajectory"))
#' @export
plot.lna_fit <- function(x, level = 0.95, type = "one-step", ...) {
  level <- band_level(level)
  z <- band_width(level)
  views <- c("one-step" = "one-step prediction", trajectory = "LNA from the first row")
  if (!is.character(type) || !length(type) || anyNA(type) || !all(type %in% names(views)) ||
      anyDuplicated(type))
    tovi_stop("argument", "'type' must be \"one-step\", \"trajectory\" or both", arg = "type")
  predictions <- list()
  if ("one-step" %in% type)
    predictions[["one-step"]] <- one_step_predictions(x)
  if ("trajectory" %in% type)
    predictions$trajectory <- trajectory_predictions(x, at = plotting_times)
  quantities <- rownames(x$problem$P)
  series <- vapply(x$problem$series, function(one) one$name, "")
  colours <- series_colours(length(series))
  old <- start_panels(if (length(type) == 2L) c(length(quantities), 2L) else
    grDevices::n2mfrow(length(quantities)))
  on.exit(graphics::par(old))
  for (j in seq_along(quantities)) {
    for (view in type) {
      bands <- lapply(predictions[[view]], function(p) {
        sd <- covariance_sds(p$covariance)[, j]
        list(time = p$times, mean = p$mean[, j], lower = p$mean[, j] - z * sd,
             upper = p$mean[, j] + z * sd,
             observation_times = if (is.null(p$observation_times)) p$times else p$observation_times,
             observed = p$observed[, j])
      })
      field <- function(name) unlist(lapply(bands, `[[`, name))
      empty_panel(c(field("time"), field("observation_times")),
                  c(field("lower"), field("upper"), field("observed")),
                  if (length(type) == 2L) paste0(quantities[j], ": ", view) else quantities[j],
                  "count", list(...))
      for (k in seq_along(bands)) {
        band <- bands[[k]]
        draw_band(band$time, band$mean, band$lower, band$upper, colours[k])
        graphics::points(band$observation_times, band$observed, pch = 16, cex = 0.6,
                         col = if (length(bands) > 1L) colours[k] else "black")
      }
      if (j == 1L) band_legend(views[[view]], level, colours, series)
    }
  }
  invisible(x)
}

#' New data sets from a fitted model
#'
#' Simulates data sets like the fit's data from the fitted model, for a
#' parametric bootstrap: each series is simulated again from its first
#' observed state at its own times, with the estimates (and fixed values) as
#' the rates, and observed as the fit observes it (the observation matrix,
#' measurement noise drawn from the fitted noise, and the fit's missing
#' values left missing). Counts observed through a distribution
#' ([obs_poisson()], [obs_binomial()], ...) are drawn from it exactly, not
#' from the filter's moment-matched Gaussian.
#'
#' @param object A fit made by [lna_fit()].
#' @param nsim The number of data sets.
#' @param seed `NULL` or a number, as in [stats::simulate()].
#' @param method `"gillespie"` (exact paths) or `"lna"` (LNA paths).
#' @param ... Further arguments for [simulate.tovi_model()], such as
#'   `max_events`.
#' @return A list of `nsim` data frames, each with the columns of the fit's
#'   data, to be fitted with `update(fit, data = )`; the attribute `"seed"`
#'   follows [stats::simulate()].
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' fit <- lna_fit(lv, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
#'                system_size = 200)
#' sets <- simulate(fit, nsim = 2, seed = 1)
#' boot <- sapply(sets, function(d) coef(update(fit, data = d, start = coef(fit))))
#' boot
#' @export
simulate.lna_fit <- function(object, nsim = 1, seed = NULL, method = c("gillespie", "lna"), ...) {
  method <- tovi_match_arg(method)
  nsim <- check_nsim(nsim)
  seed_state <- simulation_seed(seed)
  if (!is.null(seed_state$restore))
    on.exit(assign(".Random.seed", seed_state$restore, envir = globalenv()))
  problem <- object$problem
  # The problem's model: with parameter changes, the model they derive, and
  # with the counters of incidence quantities, whose simulated increments the
  # observations are drawn from.
  model <- problem$model
  theta <- fit_parameters(object)
  rates <- theta[model$parameters]
  sigma <- problem_noise(problem, theta)
  law <- problem_noise_law(problem, theta)
  noise <- fit_noise_values(problem, theta)
  has_series <- "series" %in% names(data_frame_of(object$data))

  per_series <- lapply(problem$series, function(one) {
    first <- if (problem$kind == "filter")
      filter_initial(model, problem$P, sigma, one$counts[1, ], one$initial[[1]], theta, law)$mean
    else one$counts[1, ]
    initial <- if (method == "gillespie") pmax(0, round(first)) else pmax(0, first)
    paths <- simulate(model, nsim = nsim, times = one$times, parameters = rates,
                      initial = stats::setNames(initial, model$species), method = method,
                      system_size = problem$system_size,
                      inputs = inputs_table(series_inputs(problem$inputs, one$name)),
                      events = events_frame(series_events(problem$events, one$name), model), ...)
    lapply(seq_len(nsim), function(k) {
      states <- as.matrix(paths[paths$series == k, model$species, drop = FALSE])
      observed <- draw_observations(states %*% t(problem$P), noise$family, sigma, noise$shape)
      observed[is.na(one$counts)] <- NA
      observed <- unobserved_first(model, problem$P, observed, 1L)
      colnames(observed) <- rownames(problem$P)
      frame <- data.frame(time = one$times, observed, check.names = FALSE)
      if (has_series) frame <- cbind(series = one$name, frame, stringsAsFactors = FALSE)
      frame
    })
  })
  sets <- lapply(seq_len(nsim), function(k) {
    frame <- do.call(rbind, lapply(per_series, `[[`, k))
    rownames(frame) <- NULL
    frame
  })
  attr(sets, "seed") <- seed_state$attribute
  sets
}
