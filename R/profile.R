# Profile likelihoods of a fit: one parameter at a time along a grid on the
# log scale, or two together over a grid of both, with the fit's other free
# parameters maximised again at every point.

#' Profile likelihoods of an LNA fit
#'
#' The profile log-likelihood of a rate constant is the log-likelihood
#' maximised over the other free parameters with that rate held at a given
#' value. `profile()` computes it along a grid of values for each parameter
#' in `which`, or over a grid of two parameters at once (`joint = TRUE`).
#' Its [confint()][confint.profile.lna_fit()] gives the limits where the
#' profile crosses the chi-squared cut, which unlike Wald limits follow the
#' shape of the likelihood; `confint(fit, method = "profile")` is a shortcut.
#'
#' The grid is uniform on the log scale. For one parameter it runs outwards
#' from the estimate on both sides in steps of `range / points` Wald standard
#' errors (of the log-estimate; where the Hessian gives none, its diagonal;
#' a standard error above 1, a factor of e, counts as 1, so that the grid of
#' a parameter the data hardly determine stays within a few orders of
#' magnitude of the estimate), and each side ends at the first point whose
#' deviance \eqn{2(\hat\ell - \ell_p)} reaches the chi-squared cut at `level`
#' (one degree of freedom), or after `max_points` steps, or where the
#' likelihood cannot be evaluated. Each point is a fit of the other free
#' parameters started from the optimum at its neighbour nearer the estimate.
#' A joint profile covers `2 * points + 1` values of each parameter, within
#' `range` standard errors of the estimates; each row of the grid starts from
#' the fit's estimates at its centre and walks outwards from there. The fit's
#' optimiser, settings and fixed values apply throughout.
#'
#' The walks (two per parameter, one per row of a joint grid) run through
#' [future.apply::future_lapply()] when `future.apply` is installed, so
#' [future::plan()] decides where they run; a plan gives the same result as
#' any other, as nothing in a walk is random. Progress, a step per profile
#' point, is reported through `progressr` when it is installed: it is silent
#' unless the user asks for it with [progressr::handlers()] or
#' [progressr::with_progress()].
#'
#' A profile that reaches a log-likelihood above the fit's maximum shows that
#' the fit had not converged, and raises a warning.
#'
#' @param fitted A fit made by [lna_fit()].
#' @param which The parameters to profile: names or indices of free
#'   parameters; all by default, or for a joint profile the two free
#'   parameters of a fit that has two.
#' @param joint `FALSE` for a profile of each parameter in `which`; `TRUE`
#'   for the joint profile of the two parameters in `which`.
#' @param level The confidence level whose chi-squared cut the grid must
#'   reach: with one degree of freedom for single profiles, two for a joint
#'   profile. [confint()] on the profile works up to this level.
#' @param points The number of grid steps on each side of the estimate
#'   within `range`.
#' @param range The half-width of the grid in Wald standard errors on the
#'   log scale: by default 1.2 times the root of the chi-squared cut, so a
#'   quadratic profile crosses the cut inside it.
#' @param max_points The most steps a single profile takes on one side of
#'   the estimate before it gives up on reaching the cut: by default
#'   `4 * points`. Not used by joint profiles.
#' @param ... Not used.
#' @return For single profiles, an object of class `"profile.lna_fit"`: a
#'   list with `profiles`, a data frame per parameter (ordered by value)
#'   with columns `parameter`, `value` (the held value), `loglik`,
#'   `deviance`, `z` (the signed root of the deviance), `converged` and one
#'   column per free parameter holding the point's estimates; `ends`, how
#'   each side of each profile ended (`"crossed"`, `"cap"` or `"failed"`,
#'   with the reason); and the fit's `estimate`, `se`, `loglik` and the
#'   `level`. For a joint profile, an object of class `"profile2.lna_fit"`:
#'   a list with `which`, the grid values `x` and `y` of the two parameters,
#'   the `deviance` matrix over them, the long table `grid` (one row per
#'   point, with `loglik`, `deviance`, `converged` and the free
#'   parameters), and `estimate`, `loglik` and `level`. Both have `plot()`
#'   and `as.data.frame()` methods.
#' @seealso [confint.profile.lna_fit()], [plot.profile.lna_fit()],
#'   [lna_fit()]
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' fit <- lna_fit(lv, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
#'                system_size = 200)
#' pr <- profile(fit, "death", points = 4)
#' pr
#' confint(pr)
#' confint(fit, "death")            # Wald limits, for comparison
#' plot(pr)
#' head(as.data.frame(pr))
#'
#' \donttest{
#' # Every parameter, on this machine's cores
#' # future::plan(future::multisession, workers = 2)
#' confint(fit, method = "profile")
#'
#' # The joint profile of two rates, as contours
#' pr2 <- profile(fit, c("birth", "death"), joint = TRUE, points = 4)
#' plot(pr2)
#' }
#' @method profile lna_fit
#' @importFrom stats confint profile
#' @export
profile.lna_fit <- function(fitted, which = NULL, joint = FALSE, level = 0.99, points = 10,
                            range = NULL, max_points = NULL, ...) {
  check_no_dots("profile", ...)
  if (!inherits(fitted, "lna_fit"))
    tovi_stop("argument", "'fitted' must be a fit made by lna_fit()", arg = "fitted")
  if (!is.logical(joint) || length(joint) != 1L || is.na(joint))
    tovi_stop("argument", "'joint' must be TRUE or FALSE", arg = "joint")
  names <- names(coef(fitted))
  if (is.null(which)) {
    if (joint && length(names) != 2L)
      tovi_stop("argument",
                paste0("a joint profile needs 'which' to name two of the free parameters (",
                       paste(names, collapse = ", "), ")"), arg = "which")
    which <- names
  } else {
    which <- free_parameter_names(names, which, "which")
  }
  if (anyDuplicated(which))
    tovi_stop("argument", paste0("'which' gives ", which[anyDuplicated(which)], " more than once"),
              arg = "which")
  if (joint && length(which) != 2L)
    tovi_stop("argument",
              paste0("a joint profile takes two parameters in 'which', not ", length(which)),
              arg = "which")
  level <- check_level(level)
  cut <- stats::qchisq(level, if (joint) 2L else 1L)
  points <- check_count(points, "points", 1L)
  range <- if (is.null(range)) 1.2 * sqrt(cut) else check_positive(range, "range")
  if (joint && !is.null(max_points))
    tovi_stop("argument",
              paste0("'max_points' applies to single profiles; a joint grid has 2 * points + 1 ",
                     "values of each parameter"), arg = "max_points")
  max_points <- if (is.null(max_points)) 4L * points else
    check_count(max_points, "max_points", points)

  step <- range * profile_scale(fitted)[which] / points
  if (joint)
    return(joint_profile(fitted, which, step, points, level))

  tasks <- unlist(lapply(which, function(name)
    list(list(name = name, side = -1L, step = step[[name]]),
         list(name = name, side = 1L, step = step[[name]]))), recursive = FALSE)
  walks <- map_tasks(tasks, profile_walk, fit = fitted, cut = cut,
                     max_points = max_points, budget = max_points + 1L)
  profiles <- ends <- list()
  for (i in seq_along(which)) {
    down <- walks[[2L * i - 1L]]
    up <- walks[[2L * i]]
    profiles[[which[i]]] <- profile_frame(fitted, which[i], c(rev(down$points), up$points))
    ends[[which[i]]] <- data.frame(side = c("lower", "upper"), end = c(down$end, up$end),
                                   at = to_natural(c(down$last, up$last),
                                                   fit_scales(fitted$problem, which[i])),
                                   message = c(down$message, up$message))
  }
  warn_above_maximum(fitted, unlist(lapply(profiles, `[[`, "loglik")))
  se <- stats::setNames(sqrt(diag(fitted$vcov)), names(coef(fitted)))[which]
  structure(list(profiles = profiles, ends = ends, estimate = coef(fitted), se = se,
                 loglik = fitted$loglik, level = level,
                 scales = fit_scales(fitted$problem, names(coef(fitted)))),
            class = "profile.lna_fit")
}

# The scale of each free parameter's grid on the log scale: its Wald
# standard error, or where the Hessian gives none, the conditional standard
# error from the Hessian's diagonal; at most 1, as a standard error of
# hundreds (a rate the data do not determine) would otherwise send the grid
# to values that underflow.
profile_scale <- function(fit) {
  names <- names(coef(fit))
  se <- stats::setNames(sqrt(diag(fit$vcov)), names)
  curvature <- stats::setNames(diag(fit$hessian), names)
  bad <- !is.finite(se) | se <= 0
  se[bad] <- ifelse(is.finite(curvature[bad]) & curvature[bad] > 0,
                    1 / sqrt(abs(curvature[bad])), 1)
  pmin(se, 1)
}

# One side of a single profile: from the estimate (side -1 includes the
# estimate itself) outwards in steps of task$step on the log scale, until the
# deviance reaches the cut, max_points steps are taken, or the likelihood
# cannot be evaluated. Each point starts from its neighbour's optimum.
profile_walk <- function(task, tick, fit, cut, max_points) {
  estimate <- working_estimate(fit)
  centre <- estimate[[task$name]]
  start <- estimate
  points <- list()
  end <- "cap"
  message <- NA_character_
  last <- centre
  for (k in seq.int(if (task$side < 0L) 0L else 1L, max_points)) {
    last <- centre + task$side * k * task$step
    point <- refit_held(fit, stats::setNames(last, task$name), start)
    tick()
    if (is.na(point$loglik)) {
      end <- "failed"
      message <- if (is.null(point$message)) "the likelihood is not finite" else
        trimws(point$message)
      break
    }
    points[[length(points) + 1L]] <- point[c("loglik", "par", "convergence")]
    start <- point$par
    if (2 * (fit$loglik - point$loglik) >= cut) {
      end <- "crossed"
      break
    }
  }
  list(points = points, end = end, message = message, last = last)
}

# The table of one profile from its points, which come in order of the held
# value.
profile_frame <- function(fit, name, points) {
  par <- do.call(rbind, lapply(points, `[[`, "par"))
  loglik <- vapply(points, `[[`, 0, "loglik")
  deviance <- 2 * (fit$loglik - loglik)
  scales <- fit_scales(fit$problem, colnames(par))
  offset <- par[, name] - working_estimate(fit)[[name]]
  data.frame(parameter = rep(name, length(points)),
             value = to_natural(par[, name], scales[name]),
             loglik = loglik, deviance = deviance, z = sign(offset) * sqrt(pmax(deviance, 0)),
             converged = vapply(points, function(p) p$convergence == 0L, NA),
             to_natural(par, scales), row.names = NULL)
}

# The estimates of a fit on the scales it works on (log, logit for a
# probability), and the scales of a profile's parameters (all log for a
# profile made before probabilities had a scale of their own).
working_estimate <- function(fit) {
  to_working(coef(fit), fit_scales(fit$problem, names(coef(fit))))
}
profile_scales <- function(profile, names) {
  scales <- profile$scales
  if (is.null(scales)) scales <- stats::setNames(rep("log", length(names)), names)
  scales[names]
}

warn_above_maximum <- function(fit, loglik) {
  excess <- max(loglik, -Inf, na.rm = TRUE) - fit$loglik
  # Far above the optimiser's own resolution (reltol times the objective),
  # and far below anything a plot or a limit would show.
  if (excess > 1e-4)
    tovi_warn("convergence",
              sprintf(paste("the profile reaches a log-likelihood %s above the fit's maximum;",
                            "the fit had not converged, so refit from the profile's best point"),
                      format(excess, digits = 3)))
}

# The joint profile of two parameters over a grid of 2 points + 1 values of
# each, one row of the grid (a value of the first) per task.
joint_profile <- function(fit, which, step, points, level) {
  rows <- map_tasks(as.list(-points:points), profile_row, fit = fit,
                    which = which, step = step, points = points, budget = 2L * points + 1L)
  cells <- unlist(rows, recursive = FALSE)
  par <- do.call(rbind, lapply(cells, `[[`, "par"))
  loglik <- vapply(cells, `[[`, 0, "loglik")
  scales <- fit_scales(fit$problem, colnames(par))
  grid <- data.frame(loglik = loglik, deviance = 2 * (fit$loglik - loglik),
                     converged = vapply(cells, function(p) p$convergence == 0L, NA),
                     to_natural(par, scales), row.names = NULL)
  warn_above_maximum(fit, loglik)
  estimate <- working_estimate(fit)[which]
  n <- 2L * points + 1L
  structure(list(which = which,
                 x = to_natural(estimate[[1]] + (-points:points) * step[[1]], scales[which[1]]),
                 y = to_natural(estimate[[2]] + (-points:points) * step[[2]], scales[which[2]]),
                 # Rows of the grid are values of the first parameter.
                 deviance = matrix(grid$deviance, n, n, byrow = TRUE),
                 grid = grid, estimate = coef(fit), loglik = fit$loglik,
                 level = level),
            class = "profile2.lna_fit")
}

# One row of a joint grid: the first parameter at its offset i, the second
# walking outwards from its estimate on both sides.
profile_row <- function(i, tick, fit, which, step, points) {
  estimate <- working_estimate(fit)
  at <- function(j, start) {
    cell <- refit_held(fit, estimate[which] + c(i, j) * step, start)
    tick()
    cell[c("loglik", "par", "convergence")]
  }
  centre <- at(0L, estimate)
  walk <- function(direction) {
    start <- centre$par
    cells <- vector("list", points)
    for (j in seq_len(points)) {
      cells[[j]] <- at(direction * j, start)
      if (!is.na(cells[[j]]$loglik)) start <- cells[[j]]$par
    }
    cells
  }
  c(rev(walk(-1L)), list(centre), walk(1L))
}

#' Limits and plots of profile likelihoods
#'
#' `confint()` gives the limits where each profile crosses the chi-squared
#' cut at `level` (one degree of freedom), found by root finding on an
#' interpolating spline of the signed root of the deviance, which is close
#' to linear in the log-parameter. A side of a profile that does not reach
#' the cut within its grid gives `NA` with a warning that says why. `plot()`
#' draws the deviance of each profile against the parameter (on a log axis)
#' with the cut and the limits, and the quadratic deviance that the Wald
#' limits assume; for a joint profile, contours of the deviance at the
#' chi-squared cuts with two degrees of freedom. Base graphics only.
#'
#' @param object,x A profile made by [profile.lna_fit()].
#' @param parm,which Parameters: names or indices of the profiled ones; all
#'   by default.
#' @param level The confidence level of the limits, or of the cut drawn.
#' @param wald Whether `plot()` also draws the Wald quadratic.
#' @param levels Confidence levels of the contours of a joint profile.
#' @param row.names,optional Not used.
#' @param ... For `plot()`, graphical parameters passed to [plot()];
#'   otherwise not used.
#' @return `confint()` a matrix of limits on the natural scale, one row per
#'   parameter; `as.data.frame()` the profile points as one table; `plot()`
#'   the profile, invisibly.
#' @seealso [profile.lna_fit()]
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' fit <- lna_fit(lv, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
#'                system_size = 200)
#' pr <- profile(fit, "birth", points = 4)
#' confint(pr, level = 0.9)
#' plot(pr, level = 0.9)
#' @name profile-methods
NULL

#' @rdname profile-methods
#' @method confint profile.lna_fit
#' @export
confint.profile.lna_fit <- function(object, parm, level = 0.95, ...) {
  check_no_dots("confint", ...)
  names <- names(object$profiles)
  parm <- if (missing(parm)) names else
    free_parameter_names(names, parm, "parm", "profiled parameters")
  level <- check_level(level)
  cut <- stats::qchisq(level, 1)
  limits <- matrix(NA_real_, length(parm), 2L, dimnames = list(parm, limit_labels(level)))
  for (name in parm) {
    frame <- object$profiles[[name]]
    scale <- profile_scales(object, name)
    beta <- to_working(frame$value, scale)
    centre <- to_working(object$estimate[[name]], scale)
    z <- if (nrow(frame) > 1L) stats::splinefun(beta, frame$z, method = "fmm")
    for (side in c(-1L, 1L)) {
      # The points of this side, outwards from the estimate.
      outward <- if (side < 0L) rev(which(beta <= centre)) else which(beta >= centre)
      k <- which(frame$deviance[outward] >= cut)[1]
      if (!is.na(k) && k > 1L) {
        bracket <- sort(beta[outward[c(k - 1L, k)]])
        limits[name, (side + 3L) / 2L] <- to_natural(stats::uniroot(
          function(b) side * z(b) - sqrt(cut), bracket, tol = 1e-10)$root, scale)
      } else {
        tovi_warn("convergence", uncrossed_message(object, name, side, level, cut), arg = "level")
      }
    }
  }
  limits
}

uncrossed_message <- function(object, name, side, level, cut) {
  end <- object$ends[[name]][if (side < 0L) 1L else 2L, ]
  reason <- switch(end$end,
    crossed = sprintf("the profile was made to the %s %% level; profile with a higher 'level'",
                      format(100 * object$level)),
    cap = sprintf("it is still below the cut at %s after 'max_points' steps",
                  format(end$at, digits = 4)),
    failed = sprintf("the likelihood cannot be evaluated at %s: %s", format(end$at, digits = 4),
                     end$message))
  sprintf("the profile of %s does not reach the %s %% cut (deviance %s) %s the estimate (%s); its %s limit is NA",
          name, format(100 * level), format(cut, digits = 4),
          if (side < 0L) "below" else "above", reason, if (side < 0L) "lower" else "upper")
}

#' @rdname profile-methods
#' @method plot profile.lna_fit
#' @export
plot.profile.lna_fit <- function(x, which, level = 0.95, wald = TRUE, ...) {
  names <- names(x$profiles)
  which <- if (missing(which)) names else
    free_parameter_names(names, which, "which", "profiled parameters")
  level <- check_level(level)
  if (!is.logical(wald) || length(wald) != 1L || is.na(wald))
    tovi_stop("argument", "'wald' must be TRUE or FALSE", arg = "wald")
  cut <- stats::qchisq(level, 1)
  limits <- suppressWarnings(stats::confint(x, which, level = level))
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(which)))
  on.exit(graphics::par(old))
  for (name in which) {
    frame <- x$profiles[[name]]
    graphics::plot(frame$value, frame$deviance, log = "x", type = "b", pch = 20,
                   ylim = c(0, max(c(frame$deviance, cut), na.rm = TRUE)), xlab = name,
                   ylab = "deviance", ...)
    graphics::abline(h = cut, lty = 2, col = "grey40")
    graphics::mtext(paste(format(100 * level), "%"), side = 4, at = cut, las = 1, line = 0.3,
                    cex = 0.7)
    graphics::abline(v = limits[name, is.finite(limits[name, ])], lty = 3)
    if (wald && is.finite(x$se[[name]])) {
      values <- exp(seq(log(min(frame$value)), log(max(frame$value)), length.out = 101))
      scale <- profile_scales(x, name)
      graphics::lines(values, ((to_working(values, scale) - to_working(x$estimate[[name]], scale)) /
                                 x$se[[name]])^2,
                      col = "grey60", lty = 3)
    }
  }
  invisible(x)
}

#' @rdname profile-methods
#' @method as.data.frame profile.lna_fit
#' @export
as.data.frame.profile.lna_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  frame <- do.call(rbind, x$profiles)
  rownames(frame) <- NULL
  frame
}

#' @method print profile.lna_fit
#' @export
print.profile.lna_fit <- function(x, ...) {
  cat(sprintf(paste("Profile likelihoods of %d parameter%s, each point a fit of the other free",
                    "parameters; grid to the %s %% cut\n\n"),
              length(x$profiles), if (length(x$profiles) == 1L) "" else "s",
              format(100 * x$level)))
  table <- t(vapply(names(x$profiles), function(name) {
    frame <- x$profiles[[name]]
    c(Estimate = x$estimate[[name]], From = min(frame$value), To = max(frame$value),
      Points = nrow(frame), "Max deviance" = max(frame$deviance))
  }, double(5)))
  print(table, ...)
  for (name in names(x$ends)) {
    ends <- x$ends[[name]]
    for (i in which(ends$end != "crossed"))
      cat(sprintf("The %s side of %s ends before the cut: %s\n", ends$side[i], name,
                  if (ends$end[i] == "cap") "'max_points' steps taken" else ends$message[i]))
  }
  invisible(x)
}

#' @rdname profile-methods
#' @method plot profile2.lna_fit
#' @export
plot.profile2.lna_fit <- function(x, levels = c(0.5, 0.9, 0.95, 0.99), ...) {
  if (!is.numeric(levels) || length(levels) == 0L || any(!(levels > 0 & levels < 1)))
    tovi_stop("argument", "'levels' must be numbers between 0 and 1", arg = "levels")
  graphics::plot(range(x$x), range(x$y), type = "n", log = "xy", xlab = x$which[1],
                 ylab = x$which[2], ...)
  graphics::contour(x$x, x$y, x$deviance, levels = stats::qchisq(levels, 2),
                    labels = paste(format(100 * levels), "%"), add = TRUE)
  graphics::points(x$estimate[[x$which[1]]], x$estimate[[x$which[2]]], pch = 3)
  invisible(x)
}

#' @rdname profile-methods
#' @method as.data.frame profile2.lna_fit
#' @export
as.data.frame.profile2.lna_fit <- function(x, row.names = NULL, optional = FALSE, ...) x$grid

#' @method print profile2.lna_fit
#' @export
print.profile2.lna_fit <- function(x, ...) {
  cat(sprintf(paste("Joint profile likelihood of %s and %s on a %d x %d grid, each point a fit of",
                    "the other free parameters\n"),
              x$which[1], x$which[2], length(x$x), length(x$y)))
  cat(sprintf("%s from %s to %s, %s from %s to %s; deviance up to %s\n", x$which[1],
              format(min(x$x), digits = 4), format(max(x$x), digits = 4), x$which[2],
              format(min(x$y), digits = 4), format(max(x$y), digits = 4),
              format(max(x$deviance, na.rm = TRUE), digits = 4)))
  invisible(x)
}

check_no_dots <- function(fun, ...) {
  if (...length()) {
    given <- names(list(...))
    if (is.null(given)) given <- rep("", ...length())
    given[given == ""] <- "(unnamed)"
    tovi_stop("argument", sprintf("%s() has no argument %s", fun, paste(given, collapse = ", ")),
              arg = "...")
  }
}

check_count <- function(x, what, lower) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < lower ||
      x > 10000)
    tovi_stop("argument",
              sprintf("'%s' must be a whole number from %d to 10000", what, as.integer(lower)),
              arg = what)
  as.integer(x)
}

check_positive <- function(x, what) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0)
    tovi_stop("argument", sprintf("'%s' must be a positive number", what), arg = what)
  as.double(x)
}
