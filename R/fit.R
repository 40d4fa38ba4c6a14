# Maximum-likelihood fits of a model's rate constants: the objective on the
# log scale, the optimisers, the Hessian, and the "lna_fit" object.

# The objective of a fit: minus the log-likelihood as a function of the
# log-parameters that are free, with the others held at their fixed values.
# A point where the likelihood cannot be evaluated (the solver fails, the
# LNA covariance is singular) is +Inf, so the optimisers back off from it;
# the last such message is kept for the report.
fit_objective <- function(problem, free, fixed, settings, trace) {
  state <- new.env(parent = emptyenv())
  state$evaluations <- 0L
  state$last_error <- NULL
  theta <- stats::setNames(double(length(problem$names)), problem$names)
  theta[names(fixed)] <- fixed
  # The optimisers ask again for points they have just seen (the start, the
  # end point), so the last evaluation is remembered.
  state$last_beta <- NULL
  state$last_value <- NULL
  # Minus the log-likelihood of an evaluation, +Inf where it has none.
  objective_of <- function(loglik) if (is.finite(loglik)) -loglik else Inf
  value <- function(beta) {
    if (identical(beta, state$last_beta))
      return(state$last_value)
    theta[free] <- exp(beta)
    state$evaluations <- state$evaluations + 1L
    state$warning <- NULL
    loglik <- withCallingHandlers(
      tryCatch(
        evaluate_likelihood(problem, theta, trace),
        error = function(e) {
          state$last_error <- conditionMessage(e)
          NaN
        }),
      # Trial points of an optimiser may trouble the solver; what it said is
      # kept, and reported only for the point the fit ends at.
      tovi_solver_warning = function(w) {
        state$warning <- conditionMessage(w)
        invokeRestart("muffleWarning")
      },
      # A point where the likelihood cannot be evaluated is +Inf here.
      tovi_warning_evaluation = function(w) {
        state$last_error <- conditionMessage(w)
        invokeRestart("muffleWarning")
      })
    state$last_beta <- beta
    state$last_value <- objective_of(loglik)
    state$last_value
  }
  # The objective at every row of betas, in one evaluation of the problem
  # (on the library's threads); the last point is remembered as value()
  # remembers it.
  values <- function(betas) {
    count <- nrow(betas)
    thetas <- matrix(theta, count, length(theta), byrow = TRUE,
                     dimnames = list(NULL, names(theta)))
    thetas[, free] <- exp(betas)
    state$evaluations <- state$evaluations + as.integer(count)
    state$warning <- NULL
    logliks <- withCallingHandlers(
      tryCatch(
        evaluate_points(problem, thetas, trace),
        error = function(e) {
          state$last_error <- conditionMessage(e)
          rep(NaN, count)
        }),
      tovi_solver_warning = function(w) {
        state$warning <- conditionMessage(w)
        invokeRestart("muffleWarning")
      })
    errors <- attr(logliks, "errors")
    if (!is.null(errors) && any(!is.na(errors)))
      state$last_error <- errors[[max(which(!is.na(errors)))]]
    result <- vapply(as.double(logliks), objective_of, 0)
    if (count) {
      state$last_beta <- stats::setNames(betas[count, ], colnames(betas))
      state$last_value <- result[[count]]
    }
    result
  }
  # Central differences, the two points of each parameter side by side; or
  # the derivatives by forward sensitivities, on the log scale, falling back
  # on differences where those cannot be had.
  gradient <- function(beta) {
    if (identical(settings$gradient, "sensitivities")) {
      theta[free] <- exp(beta)
      state$evaluations <- state$evaluations + 1L
      result <- tryCatch(
        suppressWarnings(likelihood_gradient(problem, theta, trace)),
        error = function(e) NULL)
      if (!is.null(result) && all(is.finite(result$gradient)))
        return(-unname(result$gradient[free]) * exp(beta))
    }
    h <- settings$gradient_step
    p <- length(beta)
    betas <- matrix(beta, 2L * p, p, byrow = TRUE, dimnames = list(NULL, names(beta)))
    for (i in seq_len(p)) {
      betas[2L * i - 1L, i] <- beta[[i]] + h
      betas[2L * i, i] <- beta[[i]] - h
    }
    f <- values(betas)
    (f[2L * seq_len(p) - 1L] - f[2L * seq_len(p)]) / (2 * h)
  }
  list(value = value, values = values, gradient = gradient, state = state)
}

# Central second differences of f at x with step h, on the log scale:
# 1 + 2 p + 2 p (p - 1) evaluations. With many (a function of a matrix of
# points, one per row, giving their values), every point but x itself is
# evaluated in one call of it.
numerical_hessian <- function(f, x, h, f0 = f(x), many = NULL) {
  p <- length(x)
  shifts <- list()
  shift <- function(i, j, si, sj) {
    y <- x
    y[i] <- y[i] + si * h
    y[j] <- y[j] + sj * h
    y
  }
  for (i in seq_len(p)) {
    shifts[[length(shifts) + 1L]] <- shift(i, i, 0.5, 0.5)
    shifts[[length(shifts) + 1L]] <- shift(i, i, -0.5, -0.5)
    for (j in seq_len(i - 1L)) {
      shifts[[length(shifts) + 1L]] <- shift(i, j, 1, 1)
      shifts[[length(shifts) + 1L]] <- shift(i, j, 1, -1)
      shifts[[length(shifts) + 1L]] <- shift(i, j, -1, 1)
      shifts[[length(shifts) + 1L]] <- shift(i, j, -1, -1)
    }
  }
  fs <- if (is.null(many)) vapply(shifts, f, 0) else
    many(matrix(unlist(shifts), length(shifts), p, byrow = TRUE,
                dimnames = list(NULL, names(x))))
  H <- matrix(0, p, p)
  k <- 0L
  for (i in seq_len(p)) {
    H[i, i] <- (fs[[k + 1L]] - 2 * f0 + fs[[k + 2L]]) / h^2
    k <- k + 2L
    for (j in seq_len(i - 1L)) {
      H[i, j] <- H[j, i] <- (fs[[k + 1L]] - fs[[k + 2L]] - fs[[k + 3L]] + fs[[k + 4L]]) /
        (4 * h^2)
      k <- k + 4L
    }
  }
  H
}

#' Maximum-likelihood fit of a model's rate constants
#'
#' Maximises the LNA log-likelihood ([lna_loglik()]) over the logarithms of
#' the rate constants and returns a fit object that works with the verbs of
#' [stats]: [coef()], [vcov()], [confint()], [logLik()], [AIC()], [BIC()],
#' [nobs()], [summary()] and [update()].
#'
#' The optimisation runs on the log scale, where rate constants are
#' unbounded. BFGS uses central-difference gradients (two evaluations per
#' free parameter); the simplex is Nelder-Mead with an initial step of its
#' own. The covariance of the log-estimates is the inverse of a
#' central-difference Hessian of minus the log-likelihood at the optimum, and
#' the default confidence limits are Wald limits on the log scale,
#' transformed back.
#'
#' Where the data count every species exactly, the points of each gradient
#' and those of the Hessian are evaluated together, spread with the series
#' of the data over the library's worker threads (see [tovi_threads]); the
#' estimates do not depend on the number of threads.
#'
#' @inheritParams lna_loglik
#' @param start Starting values of the free parameters (the rate constants,
#'   and the parameters that `noise` and `initial` name), positive: named, in
#'   any order, or in the model's order. For a model read by [read_sbml()]
#'   the file's values are the default, which given values override by name.
#' @param fixed A named vector of parameters held at given values.
#' @param optimiser `"bfgs"` (quasi-Newton) or `"simplex"` (Nelder-Mead).
#' @param multistart The number of starts: `start` itself and
#'   `multistart - 1` points drawn around it on the log scale (normal with
#'   standard deviation `control$spread`, from R's random number generator,
#'   so `set.seed()` fixes them); or a matrix of starting points, one per
#'   row. The best end point is kept; `runs` in the result lists them all.
#'   The runs are spread over the workers of [future::plan()].
#' @param control A list of settings:
#'   \describe{
#'     \item{`maxiter`}{iterations of BFGS, or evaluations of the simplex
#'       (default 1000 and 5000).}
#'     \item{`reltol`}{relative convergence tolerance on the objective
#'       (default 1e-10).}
#'     \item{`step`}{initial step of the simplex on the log scale (default
#'       0.2).}
#'     \item{`spread`}{standard deviation of the random starts on the log
#'       scale (default 1).}
#'     \item{`gradient`}{how BFGS takes its gradient: `"differences"`
#'       (central differences, the default: their 2p points run on the
#'       threads of [tovi_threads]) or `"sensitivities"` (forward
#'       sensitivities of the LNA, one integration of the state and its
#'       derivatives per interval; for data that count every species
#'       exactly under the `"restarting"` or `"molecules"` method). Measured
#'       on networks of 2 to 32 species at one thread, sensitivities cost
#'       1.7 to 3.4 times as much as differences, whose points also run side
#'       by side on the threads.}
#'     \item{`gradient_step`}{step of the central-difference gradient on the
#'       log scale (default 1e-4).}
#'     \item{`hessian_step`}{step of the Hessian on the log scale (default
#'       0.01).}
#'     \item{`rtol`, `atol`}{the solver's tolerances during the fit (default
#'       1e-8, so that finite differences see a smooth objective); `atol` is
#'       on the count scale, as in [lna_trajectory()].}
#'   }
#' @param trace 0 prints nothing; 1 shows the optimiser's progress, 2 also
#'   the library's console output.
#' @return An object of class `"lna_fit"`: a list with the estimates
#'   (`coefficients`, natural scale), the fixed values (`fixed`), the
#'   covariance of the log-estimates (`vcov`), the maximised log-likelihood
#'   (`loglik`), `convergence` (a list with `code`, `message`, `converged`,
#'   `iterations` and `evaluations`), `runs` (a data frame of every start's
#'   end point, log-likelihood, convergence and evaluations), and the call,
#'   data, model and settings.
#'   A fit that did not converge, or whose Hessian is not positive definite,
#'   says so when printed and raises a warning.
#' @seealso [lna_loglik()], [confint.lna_fit()]
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' fit <- lna_fit(lv, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
#'                system_size = 200)
#' fit
#' summary(fit)
#' confint(fit)
#' AIC(fit)
#'
#' # Hold the death rate at its simulated value
#' update(fit, fixed = c(death = 0.3), start = c(birth = 0.4, predation = 0.4))
#' @export
lna_fit <- function(model, data, start, fixed = NULL, method = "restarting", system_size = 1,
                    observe = NULL, noise = NULL, initial = NULL,
                    optimiser = c("bfgs", "simplex"), multistart = 1, control = list(),
                    trace = 0) {
  call <- match.call()
  model <- check_model(model)
  optimiser <- match.arg(optimiser)
  trace <- check_trace(trace)
  settings <- fit_control(control, optimiser)
  problem <- prepare_likelihood(model, data, method, system_size, observe, noise, initial,
                                settings$rtol, settings$atol)

  if (settings$gradient == "sensitivities") check_sensitivities(problem)
  fixed <- fixed_parameters(problem$names, fixed)
  free <- setdiff(problem$names, names(fixed))
  if (length(free) == 0L)
    stop("'fixed' holds every parameter; nothing is left to fit", call. = FALSE)
  start <- start_values(model_default(model, "parameters", start, what = "start"), free,
                        names(fixed))

  starts <- multistart_points(multistart, log(start), free, settings$spread)
  native_trace <- max(0L, trace - 1L)
  runs <- map_tasks(seq_len(nrow(starts)), function(i, tick) {
    objective <- fit_objective(problem, free, fixed, settings, native_trace)
    run <- run_from(objective, starts[i, ], optimiser, settings, trace)
    tick()
    run
  }, budget = 1L)
  values <- vapply(runs, function(run) run$value, 0)
  if (!any(is.finite(values)))
    stop("the log-likelihood cannot be evaluated at ",
         if (nrow(starts) == 1L) "'start'" else "any of the starting points",
         if (!is.null(runs[[1]]$last_error)) paste0(": ", runs[[1]]$last_error), call. = FALSE)
  run <- runs[[which.min(values)]]
  objective <- fit_objective(problem, free, fixed, settings, native_trace)

  beta <- stats::setNames(run$par, free)
  minimum <- objective$value(beta)
  if (!is.null(objective$state$warning))
    warning("at the estimates, ", objective$state$warning, call. = FALSE)
  H <- numerical_hessian(objective$value, beta, settings$hessian_step, minimum,
                         many = objective$values)
  dimnames(H) <- list(free, free)
  covariance <- tryCatch(chol2inv(chol(H)), error = function(e) NULL)
  positive_definite <- !is.null(covariance) && all(is.finite(covariance))
  if (!positive_definite)
    covariance <- matrix(NA_real_, length(free), length(free))
  dimnames(covariance) <- list(free, free)

  fit <- structure(list(
    coefficients = exp(beta),
    fixed = fixed,
    vcov = covariance,
    hessian = H,
    positive_definite = positive_definite,
    loglik = -minimum,
    convergence = list(code = run$convergence, message = run$message,
                       converged = run$convergence == 0L, iterations = run$iterations,
                       evaluations = sum(vapply(runs, function(r) r$evaluations, 0L)) +
                         objective$state$evaluations),
    runs = run_table(runs, starts, free),
    nobs = sum(vapply(problem$series, function(one)
      sum(!is.na(one$counts[-1, , drop = FALSE])), 0L)),
    method = method, system_size = problem$system_size, optimiser = optimiser,
    settings = settings, model = model, data = data, problem = problem, call = call
  ), class = "lna_fit")
  for (problem in fit_problems(fit))
    warning(problem, call. = FALSE)
  fit
}

# One optimisation from the log-parameters beta0: the optimiser's run with
# its minimum and the evaluations it took. A start where the likelihood
# cannot be evaluated is a run that ends where it began, at +Inf.
run_from <- function(objective, beta0, optimiser, settings, trace) {
  if (!is.finite(objective$value(beta0)))
    return(list(par = beta0, value = Inf, convergence = NA_integer_,
                message = "the log-likelihood cannot be evaluated at this start",
                iterations = 0L, evaluations = objective$state$evaluations,
                last_error = objective$state$last_error))
  run <- optimise(objective, beta0, optimiser, settings, trace)
  run$value <- objective$value(run$par)
  run$evaluations <- objective$state$evaluations
  run
}

# The starting points of a fit on the log scale, one row each: the start
# itself, then multistart - 1 points drawn around it with standard deviation
# spread, from R's generator in this process, so every future plan fits from
# the same points. A matrix of starts (natural scale) is taken as it is.
multistart_points <- function(multistart, beta0, free, spread) {
  if (is.matrix(multistart)) {
    if (!is.numeric(multistart) || nrow(multistart) < 1L)
      stop("a matrix 'multistart' must hold one positive starting point per row", call. = FALSE)
    if (!is.null(colnames(multistart))) {
      if (!setequal(colnames(multistart), free) || anyDuplicated(colnames(multistart)))
        stop("the columns of 'multistart' must name the free parameters: ",
             paste(free, collapse = ", "), call. = FALSE)
      multistart <- multistart[, free, drop = FALSE]
    } else if (ncol(multistart) != length(free)) {
      stop("'multistart' must have one column per free parameter (", length(free), ")",
           call. = FALSE)
    }
    if (any(!is.finite(multistart) | multistart <= 0))
      stop("the starting points in 'multistart' must be finite and positive", call. = FALSE)
    points <- log(multistart)
  } else {
    if (!is.numeric(multistart) || length(multistart) != 1L || !is.finite(multistart) ||
        multistart < 1 || multistart != round(multistart) || multistart > 1e6)
      stop("'multistart' must be a whole number of starts (at least 1) or a matrix of starts",
           call. = FALSE)
    extra <- as.integer(multistart) - 1L
    points <- matrix(beta0, extra + 1L, length(beta0), byrow = TRUE)
    if (extra > 0L)
      points[-1, ] <- points[-1, ] + stats::rnorm(extra * length(beta0), 0, spread)
  }
  dimnames(points) <- list(NULL, free)
  points
}

run_table <- function(runs, starts, free) {
  ends <- exp(do.call(rbind, lapply(runs, function(run) run$par)))
  colnames(ends) <- free
  data.frame(run = seq_along(runs), ends, loglik = -vapply(runs, function(r) r$value, 0),
             converged = vapply(runs, function(r) identical(r$convergence, 0L), TRUE),
             evaluations = vapply(runs, function(r) r$evaluations, 0L), check.names = FALSE)
}

# The optimiser's run from beta0: end point, convergence code and message,
# and iterations.
optimise <- function(objective, beta0, optimiser, settings, trace) {
  if (optimiser == "bfgs") {
    bfgs <- function(scale, from = beta0) {
      stats::optim(from, objective$value, objective$gradient, method = "BFGS",
                   control = list(maxit = settings$maxiter, reltol = settings$reltol,
                                  fnscale = scale, trace = as.integer(trace > 0L),
                                  REPORT = 1L))
    }
    run <- bfgs(1)
    iterations <- run$counts[["gradient"]]
    # BFGS starts with the identity as its inverse Hessian, so its first step
    # is as long as the gradient. Far from the optimum, where minus the
    # log-likelihood is in the thousands, that step can throw a rate out by
    # many orders of magnitude into a spurious optimum at the edge. A run
    # that moved a rate that far is repeated with the objective scaled by
    # its value at the start, which makes the gradient, and so the first
    # step, of order one, and then polished unscaled; the better end point
    # is kept.
    if (any(abs(run$par - beta0) > 20)) {
      rescue <- bfgs(max(1, abs(objective$value(beta0))))
      polish <- bfgs(1, rescue$par)
      iterations <- iterations + rescue$counts[["gradient"]] + polish$counts[["gradient"]]
      if (polish$value <= run$value) run <- polish
    }
  } else {
    # Nelder-Mead builds its first simplex with a step of 0.1 from a point
    # at the origin; scaling the coordinates makes that step settings$step.
    scale <- 10 * settings$step
    run <- stats::optim(rep(0, length(beta0)), function(z) objective$value(beta0 + scale * z),
                        method = "Nelder-Mead",
                        control = list(maxit = settings$maxiter, reltol = settings$reltol,
                                       trace = as.integer(trace > 0L)))
    run$par <- beta0 + scale * run$par
    iterations <- run$counts[["function"]]
  }
  message <- switch(as.character(run$convergence),
                    "0" = "converged",
                    "1" = "the iteration limit was reached",
                    "10" = "the simplex degenerated",
                    if (is.null(run$message)) "the optimiser stopped" else run$message)
  list(par = run$par, convergence = as.integer(run$convergence), message = message,
       iterations = as.integer(iterations))
}

# The fit's likelihood maximised again over its free parameters with some of
# them held as well: `held` gives log-values of free parameters by name, and
# the rest start from their entries of `start` (log-values of every free
# parameter, named). The fit's fixed values, optimiser and settings apply.
# Returns the maximised log-likelihood (NA, with the reason in `message`,
# where it cannot be evaluated at the start), the log-values of every free
# parameter at the optimum and the optimiser's convergence code.
refit_held <- function(fit, held, start) {
  names <- names(fit$coefficients)
  free <- setdiff(names, names(held))
  objective <- fit_objective(fit$problem, free, c(fit$fixed, exp(held)), fit$settings,
                             trace = 0L)
  beta <- start[free]
  minimum <- objective$value(beta)
  convergence <- 0L
  if (is.finite(minimum) && length(free)) {
    run <- optimise(objective, beta, fit$optimiser, fit$settings, trace = 0L)
    beta <- stats::setNames(run$par, free)
    minimum <- objective$value(beta)
    convergence <- run$convergence
  }
  par <- start[names]
  par[free] <- beta
  par[names(held)] <- held
  list(loglik = if (is.finite(minimum)) -minimum else NA_real_, par = par,
       convergence = convergence, message = objective$state$last_error)
}

fit_problems <- function(fit) {
  problems <- character()
  if (!fit$convergence$converged)
    problems <- c(problems, sprintf("the fit did not converge: %s after %d iterations",
                                    fit$convergence$message, fit$convergence$iterations))
  if (!fit$positive_definite)
    problems <- c(problems, paste("the Hessian at the estimates is not positive definite;",
                                  "standard errors and Wald limits are not available"))
  problems
}

fixed_parameters <- function(names, fixed) {
  if (is.null(fixed) || length(fixed) == 0L)
    return(stats::setNames(double(), character()))
  if (!is.numeric(fixed) || is.null(names(fixed)) || anyNA(names(fixed)) || any(names(fixed) == ""))
    stop("'fixed' must be a named numeric vector of parameters to hold", call. = FALSE)
  unknown <- setdiff(names(fixed), names)
  if (length(unknown))
    stop("'fixed' names ", paste(unknown, collapse = ", "), ", which ",
         if (length(unknown) == 1L) "is not a parameter" else "are not parameters",
         " of the model", call. = FALSE)
  if (anyDuplicated(names(fixed)))
    stop("'fixed' gives ", names(fixed)[anyDuplicated(names(fixed))], " more than once",
         call. = FALSE)
  if (any(!is.finite(fixed) | fixed < 0))
    stop("'fixed' must hold finite, non-negative values", call. = FALSE)
  stats::setNames(as.double(fixed), names(fixed))
}

start_values <- function(start, free, fixed_names) {
  if (!is.null(names(start)))
    start <- start[!names(start) %in% fixed_names]
  parameter_values(start, free, "start", positive = TRUE)
}

# Refuses a fit whose gradient cannot come from sensitivities.
check_sensitivities <- function(problem) {
  if (!identical(problem$kind, "counts") || !problem$method %in% c("restarting", "molecules"))
    stop("control$gradient = \"sensitivities\" needs every species counted exactly and the ",
         "\"restarting\" or \"molecules\" method", call. = FALSE)
  symbols <- model_symbols(problem$model)
  if (is.null(symbols$jacobian) || is.null(symbols$parameters))
    stop("control$gradient = \"sensitivities\" needs a model that defines tovi_lna_jacobian ",
         "and tovi_lna_parameters, as the models of reactions() do", call. = FALSE)
  invisible(problem)
}

fit_control <- function(control, optimiser) {
  if (!is.list(control))
    stop("'control' must be a list", call. = FALSE)
  defaults <- list(maxiter = if (optimiser == "simplex") 5000L else 1000L, reltol = 1e-10,
                   step = 0.2, spread = 1, gradient = "differences", gradient_step = 1e-4,
                   hessian_step = 0.01, rtol = 1e-8, atol = 1e-8)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown) || (length(control) && is.null(names(control))))
    stop("'control' takes ", paste(names(defaults), collapse = ", "),
         if (length(unknown)) paste0("; not ", paste(unknown, collapse = ", ")), call. = FALSE)
  settings <- utils::modifyList(defaults, control)
  positive <- function(name, upper = Inf) {
    x <- settings[[name]]
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0 || x > upper)
      stop(sprintf("control$%s must be a positive number%s", name,
                   if (is.finite(upper)) sprintf(" of at most %g", upper) else ""), call. = FALSE)
    as.double(x)
  }
  maxiter <- settings$maxiter
  if (!is.numeric(maxiter) || length(maxiter) != 1L || !is.finite(maxiter) || maxiter < 1 ||
      maxiter != round(maxiter) || maxiter > .Machine$integer.max)
    stop("control$maxiter must be a whole number of at least 1", call. = FALSE)
  if (!is.character(settings$gradient) || length(settings$gradient) != 1L ||
      !settings$gradient %in% c("differences", "sensitivities"))
    stop("control$gradient must be \"differences\" or \"sensitivities\"", call. = FALSE)
  list(maxiter = as.integer(maxiter), reltol = positive("reltol", 1),
       gradient = settings$gradient,
       step = positive("step", 10), spread = positive("spread", 10), gradient_step = positive("gradient_step", 1),
       hessian_step = positive("hessian_step", 1),
       rtol = check_tolerance(settings$rtol, "control$rtol"),
       atol = check_tolerance(settings$atol, "control$atol"))
}
