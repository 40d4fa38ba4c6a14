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
  model <- fit$model
  theta <- stats::setNames(double(length(model$parameters)), model$parameters)
  theta[names(fit$fixed)] <- fit$fixed
  theta[names(fit$coefficients)] <- fit$coefficients
  native <- unname(native_parameters(model, theta, fit$method, fit$system_size))
  omega <- if (fit$method == "molecules") 1 else fit$system_size
  restarting <- fit$method %in% c("restarting", "molecules")
  deriv <- model_symbols(model)$lna$address
  n <- length(model$species)
  zero_covariance <- double(n * (n + 1L) / 2L)
  lapply(fit$series, function(one) {
    steps <- one$nrows - 1L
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
        zero_covariance, native, model$neq, fit$settings$rtol, fit$settings$atol, deriv
      ), 0L, model)[[1]]
      phi <- point$ODE
      mean[i, ] <- omega * point$ODE + sqrt(omega) * point$MEAN
      covariance[, , i] <- omega * point$VAR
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
#' @param type For `residuals()`: `"standardised"` (whitened prediction
#'   errors, the default) or `"raw"` (observed minus predicted counts).
#' @param ... Not used.
#' @return `predict()`: a data frame with one row per scored observation and
#'   species: `series`, `time`, `species`, `observed`, `mean` and `sd`.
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
predict.lna_fit <- function(object, ...) {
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
      factor <- tryCatch(chol(p$covariance[, , i]), error = function(e) NULL)
      whitened[i, ] <- if (is.null(factor)) NA_real_ else
        backsolve(factor, raw[i, ], transpose = TRUE)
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
  species <- x$model$species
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
