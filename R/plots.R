# Plots in base graphics: the panels and bands that every plot of the
# package draws, and the plot methods of simulated paths (simulate() of a
# model) and of LNA trajectories (lna_trajectory()). The fit's plot is in
# fit-predict.R, beside the predictions it draws.

# The coverage of a band, checked.
band_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || !(level > 0 && level < 1))
    tovi_stop("argument", "'level' must be a number between 0 and 1", arg = "level")
  as.double(level)
}

# The multiple of the standard deviation that bounds a central normal band
# of the given coverage.
band_width <- function(level) stats::qnorm(1 - (1 - level) / 2)

# One colour per series; many series are drawn translucent, so that where
# their paths crowd together the plot shows it.
series_colours <- function(count) {
  colours <- grDevices::hcl.colors(max(2L, count), "Dark 3")[seq_len(count)]
  if (count > 8L) grDevices::adjustcolor(colours, 0.5) else colours
}

# Sets the panels out in rows and columns (layout, as par(mfrow)); returns
# what to restore.
start_panels <- function(layout) graphics::par(mfrow = layout)

# An empty panel spanning the finite values of x and y, titled main, with
# the caller's graphical parameters (dots, a list) over these defaults.
empty_panel <- function(x, y, main, ylab, dots) {
  span <- function(v) {
    v <- v[is.finite(v)]
    if (length(v)) range(v) else c(0, 1)
  }
  dots$type <- NULL
  args <- utils::modifyList(list(x = span(x), y = span(y), xlab = "time", ylab = ylab,
                                 main = main), dots)
  args$type <- "n"
  do.call(graphics::plot, args)
}

# A mean line in colour over its band from lower to upper; a band is drawn
# only where both its edges are known.
draw_band <- function(time, mean, lower, upper, colour) {
  known <- is.finite(lower) & is.finite(upper)
  if (any(known))
    graphics::polygon(c(time[known], rev(time[known])), c(lower[known], rev(upper[known])),
                      col = grDevices::adjustcolor(colour, 0.2), border = NA)
  graphics::lines(time, mean, col = colour, lwd = 2)
}

# The legend of a panel of bands: the observations (when observed), the
# line and its band, and the series by colour when there are a few.
band_legend <- function(line, level, colours, series = character(), observed = TRUE) {
  labels <- c(if (observed) "observed", line, sprintf("%g %% band", 100 * level))
  pch <- c(if (observed) 16, NA, 15)
  lty <- c(if (observed) NA, 1, NA)
  col <- c(if (observed) "black", colours[1], grDevices::adjustcolor(colours[1], 0.2))
  if (length(series) > 1L && length(series) <= 8L) {
    labels <- c(labels, paste("series", series))
    pch <- c(pch, rep(NA, length(series)))
    lty <- c(lty, rep(1, length(series)))
    col <- c(col, colours[seq_along(series)])
  }
  graphics::legend("topright", legend = labels, pch = pch, lty = lty, col = col, bty = "n",
                   cex = 0.8)
}

#' Plot LNA trajectories
#'
#' Draws the LNA mean of each species with its normal band, one panel per
#' species (base graphics).
#'
#' @param x A result of [lna_trajectory()].
#' @param level The coverage of the bands: the mean plus and minus
#'   `qnorm(1 - (1 - level) / 2)` standard deviations.
#' @param ... Further graphical parameters for [graphics::plot()], such as
#'   `xlab` or `ylim`.
#' @return `x`, invisibly.
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' path <- lna_trajectory(lv, initial = c(prey = 150, predator = 160),
#'                        times = seq(0, 10, by = 0.1), system_size = 200,
#'                        parameters = c(birth = 0.5, predation = 0.5, death = 0.3))
#' plot(path)
#' @export
plot.lna_trajectory <- function(x, level = 0.95, ...) {
  level <- band_level(level)
  z <- band_width(level)
  species <- colnames(x$mean)
  sd <- covariance_sds(x$covariance)
  colour <- series_colours(1L)
  old <- start_panels(grDevices::n2mfrow(length(species)))
  on.exit(graphics::par(old))
  for (j in seq_along(species)) {
    lower <- x$mean[, j] - z * sd[, j]
    upper <- x$mean[, j] + z * sd[, j]
    empty_panel(x$time, c(lower, upper), species[j], "count", list(...))
    draw_band(x$time, x$mean[, j], lower, upper, colour)
    if (j == 1L) band_legend("LNA mean", level, colour, observed = FALSE)
  }
  invisible(x)
}

#' Plot simulated paths
#'
#' Draws the paths of a simulation made by [simulate.tovi_model()], one panel
#' per species and one line per series (base graphics).
#'
#' @param x A result of [simulate.tovi_model()]: a data frame with a `time`
#'   column, an optional `series` column and one column of counts per
#'   species.
#' @param ... Further graphical parameters for [graphics::plot()], such as
#'   `xlab` or `ylim`.
#' @return `x`, invisibly.
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' paths <- simulate(lv, nsim = 3, seed = 1, times = seq(0, 20, by = 0.5),
#'                   parameters = c(birth = 0.5, predation = 0.5, death = 0.3),
#'                   initial = c(prey = 150, predator = 160), system_size = 200)
#' plot(paths)
#' @export
plot.tovi_simulation <- function(x, ...) {
  if (!"time" %in% names(x) || !is.numeric(x$time))
    tovi_stop("argument", "'x' must have a numeric 'time' column", arg = "x")
  species <- setdiff(names(x), c("series", "time"))
  counted <- vapply(species, function(s) is.numeric(x[[s]]), logical(1))
  if (!length(species) || !all(counted))
    tovi_stop("argument", sprintf(
      "'x' must hold one numeric column per species beside 'time' and 'series'%s",
      if (length(species)) paste0("; not ", paste(species[!counted], collapse = ", ")) else ""),
              arg = "x")
  series <- if ("series" %in% names(x)) x$series else rep(1L, nrow(x))
  ids <- unique(series)
  colours <- series_colours(length(ids))
  old <- start_panels(grDevices::n2mfrow(length(species)))
  on.exit(graphics::par(old))
  for (s in species) {
    empty_panel(x$time, x[[s]], s, "count", list(...))
    for (k in seq_along(ids)) {
      rows <- series == ids[k]
      graphics::lines(x$time[rows], x[[s]][rows], col = colours[k])
    }
    if (s == species[1] && length(ids) > 1L && length(ids) <= 8L)
      graphics::legend("topright", legend = paste("series", ids), col = colours, lty = 1,
                       bty = "n", cex = 0.8)
  }
  invisible(x)
}
