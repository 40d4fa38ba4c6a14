# One-step-ahead predictions of a fit, and what is built on them: fitted
# values, residuals and the plot.

# The LNA prediction of every scored row from the row before it, under the
# fit's method: a list with one entry per series holding the times, the
# observed counts, the predicted means (rows x species) and covariances
# (species x species x rows). The restarting methods start each interval at
# the observation; the non-restarting ones carry the macroscopic solution on
# from the first row and reset only the fluctuations to the observed
# deviation (the by-interval variant differs from this only by integration
# error, since it integrates the same path again from the first row).
one_step_predictions <- function(fit) {
  problem <- fit$problem
  model <- fit$model
  theta <- stats::setNames(double(length(problem$names)), problem$names)
  theta[names(fit$fixed)] <- fit$fixed
  theta[names(fit$coefficients)] <- fit$coefficients
  if (problem$kind == "filter")
    return(filter_predictions(problem, theta))
  if (has_laws(model)) return(filter_predictions(counted_as_filter(problem), theta))
  native <- unname(native_parameters(model, theta[model$parameters], fit$method,
                                     fit$system_size))
  omega <- if (fit$method == "molecules") 1 else fit$system_size
  restarting <- fit$method %in% c("restarting", "molecules")
  deriv <- model_symbols(model)$lna$address
  n <- length(model$species)
  zero_covariance <- double(n * (n + 1L) / 2L)
  lapply(problem$series, function(one) {
    steps <- nrow(one$counts) - 1L
    mean <- matrix(NA_real_, steps, n, dimnames = list(NULL, model$species))
    covariance <- array(NA_real_, c(n, n, steps), dimnames = list(model$species, model$species, NULL))
    phi <- one$counts[1, ] / omega
    for (i in seq_len(steps)) {
      observed <- one$counts[i, ]
      if (restarting || i == 1L) {
        phi <- observed / omega
        m <- double(n)
      } else {
        m <- (observed - omega * phi) / sqrt(omega)
      }
      point <- run_native(.Call(
        C_calcdens, as.double(phi), one$times[i], one$times[i + 1L], as.double(m),
        zero_covariance, native, model$neq, problem$rtol, problem$atol, deriv
      ), 0L, model)[[1]]
      phi <- point$ODE
      mean[i, ] <- omega * point$ODE + sqrt(omega) * point$MEAN
      covariance[, , i] <- omega * point$VAR
    }
    list(name = one$name, times = one$times[-1], observed = one$counts[-1, , drop = FALSE],
         mean = mean, covariance = covariance)
  })
}

# The same through the filter: the predicted observations P mu and
# P C P' + diag(sigma^2) of every row after the first.
filter_predictions <- function(problem, theta) {
  P <- problem$P
  sigma <- problem_sigma(problem, theta)
  quantities <- rownames(P)
  lapply(problem$series, function(one) {
    run <- run_native(filter_run(
      problem$model, one$filter, theta[problem$model$parameters],
      P, sigma, one$initial[[1]], problem$method, problem$system_size, problem$rtol,
      problem$atol, keep = TRUE, values = theta), 0L, problem$model)
    steps <- length(one$times) - 1L
    mean <- matrix(NA_real_, steps, nrow(P), dimnames = list(NULL, quantities))
    covariance <- array(NA_real_, c(nrow(P), nrow(P), steps), dimnames = list(quantities, quantities, NULL))
    for (i in seq_len(steps)) {
      mean[i, ] <- P %*% run$predicted_mean[, i + 1L]
      covariance[, , i] <- P %*% run$predicted_cov[, , i + 1L] %*% t(P) + diag(sigma^2, nrow(P))
    }
    list(name = one$name, times = one$times[-1], observed = one$counts[-1, , drop = FALSE],
         mean = mean, covariance = covariance)
  })
}

# One data frame of the scored rows of every series, with `columns`
# (a function of one series' predictions returning a rows x species matrix)
# as the species columns.
per_row_frame <- function(predictions, columns) {
  do.call(rbind, lapply(predictions, function(p) {
    values <- columns(p)
    data.frame(series = rep(p$name, length(p$times)), time = p$times, values,
               check.names = FALSE, stringsAsFactors = FALSE)
  }))
}

#' One-step-ahead predictions, fitted values and residuals of an LNA fit
#'
#' The LNA predicts each observation from the one before it: a normal
#' distribution of the counts with the mean and covariance that the fit's
#' method gives over the interval. `predict()` returns its means and
#' standard deviations, `fitted()` the means, and `residuals()` the
#' prediction errors; the standardised ones are whitened with the
#' prediction's Cholesky factor, so they should look like independent
#' N(0, 1) draws when the model is right.
#'
#' @param object A fit made by [lna_fit()].
#' @param type For `predict()`: `"observed"` (the one-step predictions of
#'   the observed quantities, the default) or `"state"` (the filtered and
#'   smoothed means and standard deviations of every species, observed or
#'   not, from the LNA filter and a Rauch-Tung-Striebel smoother). For
#'   `residuals()`: `"standardised"` (whitened prediction errors, the
#'   default) or `"raw"` (observed minus predicted values).
#' @param ... Not used.
#' @return `predict()`: a data frame with one row per scored observation and
#'   observed quantity: `series`, `time`, `species` (the quantity),
#'   `observed`, `mean` and `sd`; with `type = "state"`, one row per
#'   observation time and species: `series`, `time`, `species`,
#'   `filtered_mean`, `filtered_sd`, `smoothed_mean` and `smoothed_sd`.
#'   `fitted()` and `residuals()`: a data frame with columns `series`,
#'   `time` and one per species, one row per scored observation (every row
#'   but the first of each series). A standardised residual is `NA` where
#'   the predicted covariance is singular.
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' fit <- lna_fit(lv, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
#'                system_size = 200)
#' head(predict(fit))
#' r <- residuals(fit)
#' c(mean = mean(r$prey), sd = sd(r$prey))
#' @name lna_fit-predictions
NULL

#' @rdname lna_fit-predictions
#' @export
predict.lna_fit <- function(object, type = c("observed", "state"), ...) {
  type <- match.arg(type)
  if (type == "state")
    return(state_estimates(object))
  predictions <- one_step_predictions(object)
  do.call(rbind, lapply(predictions, function(p) {
    species <- colnames(p$mean)
    rows <- length(p$times)
    sd <- t(vapply(seq_len(rows), function(i) sqrt(pmax(0, diag(p$covariance[, , i]))),
                   double(length(species))))
    if (length(species) == 1L) sd <- t(sd)
    data.frame(series = rep(p$name, rows * length(species)),
               time = rep(p$times, times = length(species)),
               species = rep(species, each = rows),
               observed = as.vector(p$observed), mean = as.vector(p$mean),
               sd = as.vector(matrix(sd, rows)), stringsAsFactors = FALSE)
  }))
}

# Filtered and smoothed means and sds of every species at every observation
# time, by the filter and a Rauch-Tung-Striebel smoother.
state_estimates <- function(fit) {
  problem <- fit$problem
  if (!problem$method %in% c("restarting", "non-restarting"))
    stop("type = \"state\" needs the \"restarting\" or \"non-restarting\" method", call. = FALSE)
  theta <- stats::setNames(double(length(problem$names)), problem$names)
  theta[names(fit$fixed)] <- fit$fixed
  theta[names(fit$coefficients)] <- fit$coefficients
  sigma <- if (problem$kind == "filter") problem_sigma(problem, theta) else rep(0, nrow(problem$P))
  species <- problem$model$species
  do.call(rbind, lapply(problem$series, function(one) {
    frame <- data.frame(time = one$times, one$counts, check.names = FALSE)
    initial <- if (problem$kind == "filter") one$initial[[1]] else NULL
    smooth <- run_native(filter_smooth(
      problem$model, frame, theta[problem$model$parameters], problem$P, sigma, initial,
      problem$method, problem$system_size, problem$rtol, problem$atol, values = theta),
      0L, problem$model)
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
  type <- match.arg(type)
  per_row_frame(one_step_predictions(object), function(p) {
    raw <- p$observed - p$mean
    if (type == "raw")
      return(raw)
    whitened <- raw
    for (i in seq_len(nrow(raw))) {
      seen <- !is.na(raw[i, ])
      factor <- tryCatch(chol(p$covariance[seen, seen, i]), error = function(e) NULL)
      whitened[i, ] <- NA_real_
      if (!is.null(factor))
        whitened[i, seen] <- backsolve(factor, raw[i, seen], transpose = TRUE)
    }
    whitened
  })
}

#' Plot an LNA fit
#'
#' Draws the data of each species with the one-step-ahead LNA predictions and
#' their 95 % bands, one panel per species (base graphics).
#'
#' @param x A fit made by [lna_fit()].
#' @param level The coverage of the prediction bands.
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' fit <- lna_fit(lv, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
#'                system_size = 200)
#' plot(fit)
#' @export
plot.lna_fit <- function(x, level = 0.95, ...) {
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be a number between 0 and 1", call. = FALSE)
  z <- stats::qnorm(1 - (1 - level) / 2)
  predictions <- predict(x)
  species <- unique(predictions$species)
  series <- unique(predictions$series)
  colours <- grDevices::hcl.colors(max(2L, length(series)), "Dark 3")
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(species)))
  on.exit(graphics::par(old))
  for (s in species) {
    rows <- predictions[predictions$species == s, ]
    lower <- rows$mean - z * rows$sd
    upper <- rows$mean + z * rows$sd
    graphics::plot(rows$time, rows$observed, type = "n", xlab = "time", ylab = "count",
                   ylim = range(lower, upper, rows$observed, finite = TRUE), main = s, ...)
    for (k in seq_along(series)) {
      one <- rows$series == series[k]
      graphics::polygon(c(rows$time[one], rev(rows$time[one])), c(lower[one], rev(upper[one])),
                        col = grDevices::adjustcolor(colours[k], 0.2), border = NA)
      graphics::lines(rows$time[one], rows$mean[one], col = colours[k], lwd = 2)
      graphics::points(rows$time[one], rows$observed[one], pch = 16, cex = 0.6)
    }
  }
  graphics::legend("topright", bty = "n", cex = 0.8,
                   legend = c("observed", "one-step prediction", sprintf("%g %% band", 100 * level)),
                   pch = c(16, NA, 15), lty = c(NA, 1, NA),
                   col = c("black", colours[1], grDevices::adjustcolor(colours[1], 0.2)))
  invisible(x)
}

#' New data sets from a fitted model
#'
#' Simulates data sets like the fit's data from the fitted model, for a
#' parametric bootstrap: each series is simulated again from its first
#' observed state at its own times, with the estimates (and fixed values) as
#' the rates, and observed as the fit observes it (the observation matrix,
#' measurement noise drawn from the fitted noise, and the fit's missing
#' values left missing).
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
  method <- match.arg(method)
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim))
    stop("'nsim' must be a whole number of at least 1", call. = FALSE)
  nsim <- as.integer(nsim)
  seed_state <- simulation_seed(seed)
  if (!is.null(seed_state$restore))
    on.exit(assign(".Random.seed", seed_state$restore, envir = globalenv()))
  problem <- object$problem
  model <- object$model
  theta <- stats::setNames(double(length(problem$names)), problem$names)
  theta[names(object$fixed)] <- object$fixed
  theta[names(object$coefficients)] <- object$coefficients
  rates <- theta[model$parameters]
  sigma <- if (problem$kind == "filter") problem_sigma(problem, theta) else rep(0, nrow(problem$P))
  has_series <- "series" %in% names(data_frame_of(object$data))

  per_series <- lapply(problem$series, function(one) {
    first <- if (problem$kind == "filter")
      filter_initial(model, problem$P, sigma, one$counts[1, ], one$initial[[1]], theta)$mean
    else one$counts[1, ]
    initial <- if (method == "gillespie") pmax(0, round(first)) else pmax(0, first)
    paths <- simulate(model, nsim = nsim, times = one$times, parameters = rates,
                      initial = stats::setNames(initial, model$species), method = method,
                      system_size = problem$system_size, ...)
    lapply(seq_len(nsim), function(k) {
      states <- as.matrix(paths[paths$series == k, model$species, drop = FALSE])
      observed <- states %*% t(problem$P)
      if (any(sigma > 0))
        observed <- observed + matrix(stats::rnorm(length(observed), 0, rep(sigma, each = nrow(observed))),
                                      nrow(observed))
      observed[is.na(one$counts)] <- NA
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
