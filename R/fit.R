# Maximum-likelihood fits of a model's rate constants: the objective on the
# log scale, the optimisers, the Hessian, and the "lna_fit" object.

# The scale each free parameter is fitted on: the logit of a reporting
# probability (obs_binomial()), the logarithm of every other parameter.
fit_scales <- function(problem, free) {
  stats::setNames(ifelse(free %in% problem$noise$probabilities, "logit", "log"), free)
}

# Values (a vector, or a matrix with one column per parameter) to the fit's
# scales and back, and d natural / d working at working values.
to_working <- function(x, scales) {
  apply_scales(x, scales, log, stats::qlogis)
}
to_natural <- function(z, scales) {
  apply_scales(z, scales, exp, stats::plogis)
}
natural_slope <- function(z, scales) {
  apply_scales(z, scales, exp, function(v) stats::plogis(v) * stats::plogis(v, lower.tail = FALSE))
}
apply_scales <- function(v, scales, on_log, on_logit) {
  logit <- unname(scales == "logit")
  out <- on_log(v)
  if (!any(logit)) return(out)
  if (is.matrix(v)) out[, logit] <- on_logit(v[, logit]) else out[logit] <- on_logit(v[logit])
  out
}

# The objective of a fit: minus the log-likelihood as a function of the
# log-parameters that are free, with the others held at their fixed values.
# A point where the likelihood cannot be evaluated (the solver fails, the
# LNA covariance is singular) is +Inf, so the optimisers back off from it;
# the last such message is kept for the report.
#
# With a `region` (a list of centre, bound and trust, on the log scale) a
# trial point more than `bound` from the centre in any coordinate, or more
# than `trust` from the best point evaluated so far, is refused: it is +Inf
# without being integrated. Points that far out are where the solver spends
# its time (rates of 1e5 and beyond make the LNA stiff), and none of them
# can be the end of a run that its line search would accept: the optimiser
# backs off to a point it may evaluate.
fit_objective <- function(problem, free, fixed, settings, trace, region = NULL) {
  scales <- fit_scales(problem, free)
  state <- new.env(parent = emptyenv())
  state$evaluations <- 0L
  state$refused <- 0L
  # Seconds spent in evaluations that gave a value, for the benchmarks'
  # account of what a run costs beyond them.
  state$good_seconds <- 0
  # Solver steps of the evaluations that gave a value and of those that did
  # not, how many did not, and the steps of one point at the last good
  # evaluation, to which the budget of the next is tied.
  state$good_steps <- 0
  state$failed_steps <- 0
  state$failed <- 0L
  state$reference_steps <- NULL
  account <- new.env(parent = emptyenv())
  state$last_error <- NULL
  state$rate_law <- NULL
  state$best_beta <- NULL
  state$best_value <- Inf
  theta <- stats::setNames(double(length(problem$names)), problem$names)
  theta[names(fixed)] <- fixed
  # The optimisers ask again for points they have just seen (the start, the
  # end point), so the last evaluation is remembered.
  state$last_beta <- NULL
  state$last_value <- NULL
  outside <- function(beta) {
    !is.null(region) &&
      (any(abs(beta - region$centre) > region$bound) ||
         (!is.null(state$best_beta) && any(abs(beta - state$best_beta) > region$trust)))
  }
  # Minus the log-likelihood of an evaluation, +Inf where it has none.
  objective_of <- function(loglik) if (is.finite(loglik)) -loglik else Inf
  remember_best <- function(beta, value) {
    if (value < state$best_value) {
      state$best_value <- value
      state$best_beta <- beta
    }
  }
  # Runs one evaluation: errors and failed points (the -Inf with a warning
  # of class tovi_warning_evaluation that replaces some errors) are kept as
  # the last error and become `failed`; the solver's warnings at trial
  # points are kept and reported only for the point the fit ends at.
  guarded <- function(expression, failed) {
    withCallingHandlers(
      tryCatch(expression, error = function(e) {
        state$last_error <- conditionMessage(e)
        # Kept for the start of a run and for the estimates, where it is an
        # error of the fit.
        state$rate_law <- if (inherits(e, "tovi_error_rate_law")) e
        failed
      }),
      tovi_warning_evaluation = function(w) {
        state$last_error <- conditionMessage(w)
        invokeRestart("muffleWarning")
      },
      tovi_solver_warning = function(w) {
        state$warning <- conditionMessage(w)
        invokeRestart("muffleWarning")
      },
      # A point where the likelihood cannot be evaluated is +Inf here.
      tovi_warning_evaluation = function(w) {
        state$last_error <- conditionMessage(w)
        invokeRestart("muffleWarning")
      })
  }
  # The step budget of a trial point: a multiple of what a point of the
  # last good evaluation took (none before the first, or with an infinite
  # control$step_budget). A point over it is one that cannot be evaluated.
  budget <- function() {
    if (is.null(state$reference_steps) || !isTRUE(is.finite(settings$step_budget))) return(NULL)
    ceiling(settings$step_budget * max(state$reference_steps, 1))
  }
  # The steps of the evaluation just made, by whether its points gave values.
  count_steps <- function(values) {
    if (is.null(account$status)) return(invisible())
    good <- is.finite(as.double(values))
    steps <- account$steps
    share <- if (length(good)) steps / length(good) else 0
    state$good_steps <- state$good_steps + share * sum(good)
    state$failed_steps <- state$failed_steps + share * sum(!good)
    state$failed <- state$failed + sum(!good)
    if (any(good)) state$reference_steps <- share
    account$status <- NULL
    invisible()
  }
  value <- function(beta) {
    if (identical(beta, state$last_beta))
      return(state$last_value)
    if (outside(beta)) {
      state$refused <- state$refused + 1L
      return(Inf)
    }
    theta[free] <- to_natural(beta, scales)
    state$evaluations <- state$evaluations + 1L
    state$warning <- NULL
    began <- proc.time()[["elapsed"]]
    loglik <- guarded(evaluate_likelihood(problem, theta, trace, budget(), account), NaN)
    count_steps(loglik)
    if (is.finite(loglik))
      state$good_seconds <- state$good_seconds + (proc.time()[["elapsed"]] - began)
    state$last_beta <- beta
    state$last_value <- objective_of(loglik)
    remember_best(beta, state$last_value)
    state$last_value
  }
  # The objective at every row of betas, in one evaluation of the problem
  # (on the library's threads); the last point is remembered as value()
  # remembers it.
  values <- function(betas) {
    count <- nrow(betas)
    result <- rep(Inf, count)
    inside <- which(!vapply(seq_len(count), function(i) outside(betas[i, ]), NA))
    state$refused <- state$refused + (count - length(inside))
    if (length(inside)) {
      thetas <- matrix(theta, length(inside), length(theta), byrow = TRUE,
                       dimnames = list(NULL, names(theta)))
      thetas[, free] <- to_natural(betas[inside, , drop = FALSE], scales)
      state$evaluations <- state$evaluations + length(inside)
      state$warning <- NULL
      began <- proc.time()[["elapsed"]]
      logliks <- guarded(evaluate_points(problem, thetas, trace, budget(), account),
                         rep(NaN, length(inside)))
      count_steps(logliks)
      # The points run together; their time is shared out by count.
      state$good_seconds <- state$good_seconds + (proc.time()[["elapsed"]] - began) *
        mean(is.finite(as.double(logliks)))
      errors <- attr(logliks, "errors")
      if (!is.null(errors) && any(!is.na(errors)))
        state$last_error <- errors[[max(which(!is.na(errors)))]]
      result[inside] <- vapply(as.double(logliks), objective_of, 0)
      for (i in inside) remember_best(betas[i, ], result[[i]])
    }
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
    if (identical(settings$gradient, "sensitivities") && !outside(beta)) {
      theta[free] <- to_natural(beta, scales)
      state$evaluations <- state$evaluations + 1L
      result <- tryCatch(
        suppressWarnings(likelihood_gradient(problem, theta, trace)),
        error = function(e) NULL)
      if (!is.null(result) && all(is.finite(result$gradient)))
        return(-unname(result$gradient[free]) * natural_slope(beta, scales))
    }
    h <- settings$gradient_step
    p <- length(beta)
    betas <- matrix(beta, 2L * p, p, byrow = TRUE, dimnames = list(NULL, names(beta)))
    for (i in seq_len(p)) {
      betas[2L * i - 1L, i] <- beta[[i]] + h
      betas[2L * i, i] <- beta[[i]] - h
    }
    f <- values(betas)
    up <- f[2L * seq_len(p) - 1L]
    down <- f[2L * seq_len(p)]
    result <- (up - down) / (2 * h)
    # A side that cannot be evaluated (beyond the edge of the region, or
    # where the solver fails) leaves the one-sided difference of the other.
    one_sided <- !is.finite(result)
    if (any(one_sided)) {
      f0 <- value(beta)
      result[one_sided] <- ifelse(is.finite(up[one_sided]), (up[one_sided] - f0) / h,
                                  (f0 - down[one_sided]) / h)
    }
    result
  }
  list(value = value, values = values, gradient = gradient, state = state)
}

# Central second differences of f at x with step h, on the log scale:
# 1 + 2 p + 2 p (p - 1) evaluations. With many (a function of a matrix of
# points, one per row, giving their values), every point but x itself is
# evaluated in one call of it. The points x +- h e_i of the diagonal also
# give the central-difference gradient, attribute "gradient".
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
  g <- double(p)
  k <- 0L
  for (i in seq_len(p)) {
    H[i, i] <- (fs[[k + 1L]] - 2 * f0 + fs[[k + 2L]]) / h^2
    g[i] <- (fs[[k + 1L]] - fs[[k + 2L]]) / (2 * h)
    k <- k + 2L
    for (j in seq_len(i - 1L)) {
      H[i, j] <- H[j, i] <- (fs[[k + 1L]] - fs[[k + 2L]] - fs[[k + 3L]] + fs[[k + 4L]]) /
        (4 * h^2)
      k <- k + 4L
    }
  }
  attr(H, "gradient") <- g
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
#' free parameter), within a trust region that bounds every step (see
#' "Global search"); the simplex is Nelder-Mead with an initial step of its
#' own. The covariance of the log-estimates is the inverse of a
#' central-difference Hessian of minus the log-likelihood at the optimum, and
#' the default confidence limits are Wald limits on the log scale,
#' transformed back. A reporting probability of [obs_binomial()] is fitted on
#' the logit scale instead, so its limits stay within 0 and 1 (its `start`
#' must lie strictly between them), and its row and column of [vcov()] are
#' of its logit.
#'
#' @section Global search:
#' By default a fit is a global search: 10 local runs, from `start` and from
#' 9 points of a Latin hypercube on the log scale in the box within a factor
#' of \eqn{e^3} (`control$spread`) of `start` on every parameter. The
#' estimates are the end of the run with the highest log-likelihood;
#' `print()` and `summary()` say how many starts reached it (to within
#' `control$optimum_tol`, 0.01, in log-likelihood) and how many runs
#' converged. A fit whose best optimum was reached from a single start of
#' several warns that a better one may exist. The runs are spread over the
#' workers of [future::plan()]; their starts are drawn from R's random
#' number generator in the calling process, so [set.seed()] fixes them under
#' every plan.
#'
#' Every run searches within a factor of \eqn{e^{20}} (`control$bound`) of
#' `start` on every parameter, and no trial point moves a log-parameter by
#' more than 3 (`control$trust`) from the best point the run has evaluated:
#' points beyond are refused without integrating (counted in `refused` of
#' `runs`), as such rates make the LNA stiff and cost far more than the
#' points a run ends at.
#'
#' Every run ends with the Hessian at its end point; where a Newton step on
#' it would gain more than `control$gradient_tol` in log-likelihood (the
#' optimiser's relative tolerance allows that on large data sets), up to two
#' such steps finish the run. A run is called converged only if the
#' optimiser says so, the Hessian at its end is positive definite, a Newton
#' step from there would gain less than `control$gradient_tol` (0.01) in
#' log-likelihood, and no log-parameter is within 1 of the edge of the
#' search region. A fit whose best run did not converge says why when
#' printed and raises a warning of class `"tovi_warning_convergence"`; its
#' limits come from that run's Hessian all the same.
#'
#' @section Rate laws that fail:
#' A rate law that is negative or not finite at a state the LNA reaches
#' (see [reaction()]) leaves the log-likelihood at that point without a
#' value: a trial point of a run, a point of a gradient or of a Hessian, or
#' a start drawn for the global search that has it is rejected like any
#' other point that cannot be evaluated, and the optimiser backs off. Only
#' at `start` itself (the first row of a matrix `multistart`) and at the
#' estimates is it an error, of class `tovi_error_rate_law`, that names the
#' reaction, the time and the rate.
#'
#' Where the data count every species exactly, the points of each gradient
#' and those of the Hessian are evaluated together, spread with the series
#' of the data over the library's worker threads (see [tovi_threads]); the
#' estimates do not depend on the number of threads.
#'
#' @inheritParams lna_loglik
#' @param start Starting values of the free parameters (the rate constants,
#'   and the parameters that `noise` and `initial` name), positive: named, in
#'   any order, or in the model's order. The centre of the global search.
#'   For a model read by [read_sbml()] the file's values are the default,
#'   which given values override by name.
#' @param fixed A named vector of parameters held at given values.
#' @param optimiser `"bfgs"` (quasi-Newton) or `"simplex"` (Nelder-Mead).
#' @param multistart The number of starts (default 10): `start` itself and
#'   `multistart - 1` points of a Latin hypercube around it (see "Global
#'   search"); 1 for a single local run from `start`; or a matrix of starting
#'   points (natural scale, one per row, within the search region). `runs`
#'   in the result lists every run's end.
#' @param control A list of settings:
#'   \describe{
#'     \item{`maxiter`}{iterations of BFGS, or evaluations of the simplex
#'       (default 1000 and 5000).}
#'     \item{`reltol`}{relative convergence tolerance on the objective
#'       (default 1e-10).}
#'     \item{`step`}{initial step of the simplex on the log scale (default
#'       0.2).}
#'     \item{`spread`}{half-width on the log scale of the box around `start`
#'       from which further starts are drawn (default 3).}
#'     \item{`bound`}{half-width on the log scale of the search region
#'       around `start` (default 20).}
#'     \item{`trust`}{the largest move on the log scale of a trial point
#'       from the best point of its run so far (default 3).}
#'     \item{`optimum_tol`}{how close in log-likelihood a run's end must be
#'       to the best to count as reaching it (default 0.01).}
#'     \item{`gradient_tol`}{the largest gain in log-likelihood that a Newton
#'       step from a converged run's end may promise (default 0.01, as
#'       `optimum_tol`: a run that close to its optimum has reached it; on
#'       10,000 rows the solver's tolerance makes gains of 1e-3 noise).}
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
#'     \item{`step_budget`}{the solver steps a trial point may take, as a
#'       multiple of the steps of the run's last evaluation that gave a
#'       value (default 4; `Inf` for no budget beyond the solver's own limit
#'       of 8500 steps per integration). A point that needs more is treated
#'       as one where the likelihood cannot be evaluated: far from the
#'       optimum the LNA can become stiff enough to cost hundreds of times
#'       a good evaluation, and the optimiser backs off from such points
#'       anyway. The steps of every run's good and failed evaluations are in
#'       `search`.}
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
#'   `iterations` and `evaluations`), `search` (the number of `starts`, how
#'   many `reached` the best optimum, which run was `best`, how many
#'   `converged`, the `tolerance`, and each run's `seconds`, of which
#'   `good_seconds` went to evaluations that gave a value, and the solver
#'   steps of its evaluations that gave a value, `good_steps`, and of those
#'   that did not, `failed_steps`, with their number, `failed`), `runs` (a data
#'   frame of every run's end point, log-likelihood, convergence,
#'   evaluations, refused trial points, message and whether it reached the
#'   best), and the call, data, model and settings.
#'   A fit that did not converge, whose Hessian is not positive definite, or
#'   whose best optimum only one of several starts reached, says so when
#'   printed and raises a warning.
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
                    optimiser = c("bfgs", "simplex"), multistart = 10, control = list(),
                    trace = 0, inputs = NULL, events = NULL) {
  call <- match.call()
  model <- check_model(model)
  optimiser <- tovi_match_arg(optimiser)
  trace <- check_trace(trace)
  settings <- fit_control(control, optimiser)
  problem <- prepare_likelihood(model, data, method, system_size, observe, noise, initial,
                                settings$rtol, settings$atol, inputs, events)

  if (settings$gradient == "sensitivities") check_sensitivities(problem)
  fixed <- fixed_parameters(problem$names, fixed)
  free <- setdiff(problem$names, names(fixed))
  if (length(free) == 0L)
    tovi_stop("argument", "'fixed' holds every parameter; nothing is left to fit", arg = "fixed")
  start <- start_values(model_default(model, "parameters", start, what = "start"), free,
                        names(fixed))

  scales <- fit_scales(problem, free)
  probability <- names(scales)[scales == "logit"]
  if (any(start[probability] <= 0 | start[probability] >= 1))
    tovi_stop("argument",
              sprintf("'start' of the reporting probability %s must lie strictly between 0 and 1",
                      probability[start[probability] <= 0 | start[probability] >= 1][1]),
              arg = "start")
  centre <- to_working(start, scales)
  starts <- multistart_points(multistart, centre, free, settings, scales)
  region <- list(centre = centre, bound = settings$bound, trust = settings$trust)
  native_trace <- max(0L, trace - 1L)
  runs <- map_tasks(seq_len(nrow(starts)), function(i, tick) {
    objective <- fit_objective(problem, free, fixed, settings, native_trace, region)
    run <- run_from(objective, starts[i, ], optimiser, settings, trace, region)
    tick()
    run
  }, budget = 1L)
  values <- vapply(runs, function(run) run$value, 0)
  # A rate law that fails at 'start' is the model's error, not a start to
  # leave out.
  if (!is.null(runs[[1]]$rate_law))
    stop(runs[[1]]$rate_law)
  if (!any(is.finite(values)))
    tovi_stop("evaluation",
              paste0("the log-likelihood cannot be evaluated at ",
                     if (nrow(starts) == 1L) "'start'" else "any of the starting points",
                     if (!is.null(runs[[1]]$last_error)) paste0(": ", runs[[1]]$last_error)),
              arg = "start")
  best <- which.min(values)
  run <- runs[[best]]
  # The run's end is evaluated again here, for the solver's warnings there
  # (the runs may have been on other processes).
  objective <- fit_objective(problem, free, fixed, settings, native_trace)
  beta <- stats::setNames(run$par, free)
  minimum <- objective$value(beta)
  if (!is.null(objective$state$rate_law))
    stop(objective$state$rate_law)
  if (!is.null(objective$state$warning))
    tovi_warn("solver", paste0("at the estimates, ", objective$state$warning))
  H <- run$hessian
  dimnames(H) <- list(free, free)
  covariance <- tryCatch(chol2inv(chol(H)), error = function(e) NULL)
  positive_definite <- !is.null(covariance) && all(is.finite(covariance))
  if (!positive_definite)
    covariance <- matrix(NA_real_, length(free), length(free))
  dimnames(covariance) <- list(free, free)
  table <- run_table(runs, free, scales)
  reached <- table$loglik >= -minimum - settings$optimum_tol
  reached[is.na(reached)] <- FALSE

  fit <- structure(list(
    coefficients = to_natural(beta, scales),
    fixed = fixed,
    vcov = covariance,
    hessian = H,
    gradient = stats::setNames(run$gradient, free),
    positive_definite = positive_definite,
    loglik = -minimum,
    convergence = list(code = run$convergence, message = run$message,
                       converged = run$converged, iterations = run$iterations,
                       evaluations = sum(table$evaluations) + objective$state$evaluations),
    search = list(starts = nrow(starts), reached = sum(reached), best = best,
                  converged = sum(table$converged), tolerance = settings$optimum_tol,
                  seconds = vapply(runs, function(r) r$seconds, 0),
                  good_seconds = vapply(runs, function(r) r$good_seconds, 0),
                  good_steps = vapply(runs, function(r) r$good_steps, 0),
                  failed_steps = vapply(runs, function(r) r$failed_steps, 0),
                  failed = vapply(runs, function(r) r$failed, 0L)),
    runs = cbind(table, reached = reached),
    nobs = scored_observations(problem),
    method = method, system_size = problem$system_size, optimiser = optimiser,
    settings = settings, model = model, data = data, problem = problem, call = call
  ), class = "lna_fit")
  for (problem in fit_problems(fit))
    tovi_warn("convergence", problem)
  fit
}

# One optimisation from the log-parameters beta0: the optimiser's run with
# its minimum, the Hessian and gradient at its end, whether it converged
# (with the reason where it did not) and the evaluations it took. A start
# where the likelihood cannot be evaluated is a run that ends where it
# began, at +Inf.
run_from <- function(objective, beta0, optimiser, settings, trace, region) {
  began <- proc.time()[["elapsed"]]
  p <- length(beta0)
  if (!is.finite(objective$value(beta0)))
    return(list(par = beta0, value = Inf, convergence = NA_integer_, converged = FALSE,
                message = "the log-likelihood cannot be evaluated at this start",
                hessian = matrix(NA_real_, p, p), gradient = rep(NA_real_, p),
                iterations = 0L, evaluations = objective$state$evaluations,
                refused = objective$state$refused, last_error = objective$state$last_error,
                rate_law = objective$state$rate_law,
                seconds = proc.time()[["elapsed"]] - began,
                good_seconds = objective$state$good_seconds,
                good_steps = objective$state$good_steps,
                failed_steps = objective$state$failed_steps, failed = objective$state$failed))
  run <- at_end(objective, optimise(objective, beta0, optimiser, settings, trace), settings)
  # The optimiser stops on its relative tolerance, which where minus the
  # log-likelihood is in the tens of thousands (thousands of rows) can leave
  # a gain of more than gradient_tol; Newton steps on the Hessian that every
  # run needs anyway finish the work.
  for (k in seq_len(2L)) {
    newton <- newton_step(run$hessian, run$gradient)
    if (is.null(newton) || newton$gain <= settings$gradient_tol) break
    trial <- run$par - newton$step * min(1, settings$trust / max(abs(newton$step)))
    if (!(objective$value(trial) < run$value)) break
    run$par <- trial
    run <- at_end(objective, run, settings)
  }
  problems <- run_problems(run, region, settings)
  run$converged <- length(problems) == 0L
  if (length(problems)) run$message <- paste(problems, collapse = "; ")
  run$evaluations <- objective$state$evaluations
  run$refused <- objective$state$refused
  run$seconds <- proc.time()[["elapsed"]] - began
  run$good_seconds <- objective$state$good_seconds
  run$good_steps <- objective$state$good_steps
  run$failed_steps <- objective$state$failed_steps
  run$failed <- objective$state$failed
  run
}

# A run with its end's value, and the Hessian and gradient there.
at_end <- function(objective, run, settings) {
  run$value <- objective$value(run$par)
  H <- numerical_hessian(objective$value, run$par, settings$hessian_step, run$value,
                         many = objective$values)
  run$gradient <- attr(H, "gradient")
  attr(H, "gradient") <- NULL
  run$hessian <- H
  run
}

# The Newton step -H^-1 g (as the step to subtract) and what it would gain
# in log-likelihood under the quadratic model, 0.5 g' H^-1 g; NULL where H
# is not positive definite.
newton_step <- function(H, g) {
  factor <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(factor) || !all(is.finite(factor)) || !all(is.finite(g))) return(NULL)
  half <- backsolve(factor, g, transpose = TRUE)
  list(step = backsolve(factor, half), gain = 0.5 * sum(half^2))
}

# Why a run's end is not an optimum: the optimiser did not say it converged;
# the Hessian there is not positive definite; its gradient is not small,
# measured by what a Newton step would still gain, 0.5 g' H^-1 g (which
# does not depend on the parameters' scale); or a log-rate is within 1 of
# the edge of the search region, where the fit cannot tell an optimum from
# a rate running off towards 0 or infinity.
run_problems <- function(run, region, settings) {
  problems <- character()
  if (!identical(run$convergence, 0L)) problems <- run$message
  newton <- newton_step(run$hessian, run$gradient)
  if (is.null(newton)) {
    problems <- c(problems, "the Hessian at its end is not positive definite")
  } else if (newton$gain > settings$gradient_tol) {
    problems <- c(problems, sprintf(
      "the gradient at its end is not small (a Newton step would gain %s in log-likelihood)",
      format(newton$gain, digits = 3)))
  }
  edge <- abs(run$par - region$centre) > region$bound - 1
  if (any(edge))
    problems <- c(problems, sprintf(
      "%s %s at the edge of the search region (a factor of e^%g from 'start')",
      paste(names(run$par)[edge], collapse = ", "), if (sum(edge) == 1L) "is" else "are",
      region$bound))
  problems
}

# The starting points of a fit on the log scale, one row each: the start
# itself, then multistart - 1 points of a Latin hypercube in the box of
# half-width settings$spread around it, which puts one start in each of
# multistart - 1 equal slices of every coordinate's range. They come from
# R's generator in this process, so set.seed() fixes them and every future
# plan fits from the same points. A matrix of starts (natural scale) is
# taken as it is.
multistart_points <- function(multistart, beta0, free, settings, scales = fit_scales(NULL, free)) {
  if (is.matrix(multistart)) {
    if (!is.numeric(multistart) || nrow(multistart) < 1L)
      tovi_stop("argument", "a matrix 'multistart' must hold one positive starting point per row",
                arg = "multistart")
    if (!is.null(colnames(multistart))) {
      if (!setequal(colnames(multistart), free) || anyDuplicated(colnames(multistart)))
        tovi_stop("argument", paste0("the columns of 'multistart' must name the free parameters: ",
                                   paste(free, collapse = ", ")), arg = "multistart")
      multistart <- multistart[, free, drop = FALSE]
    } else if (ncol(multistart) != length(free)) {
      tovi_stop("argument", sprintf("'multistart' must have one column per free parameter (%d)",
                                  length(free)), arg = "multistart")
    }
    if (any(!is.finite(multistart) | multistart <= 0))
      tovi_stop("argument", "the starting points in 'multistart' must be finite and positive",
                arg = "multistart")
    points <- to_working(multistart, scales)
    outside <- abs(sweep(points, 2L, beta0)) > settings$bound
    if (any(outside))
      tovi_stop("argument", sprintf(paste("the starting points in 'multistart' must lie within a",
                                        "factor of e^%g of 'start' (control$bound)"),
                                  settings$bound), arg = "multistart")
  } else {
    if (!is.numeric(multistart) || length(multistart) != 1L || !is.finite(multistart) ||
        multistart < 1 || multistart != round(multistart) || multistart > 1e6)
      tovi_stop("argument", paste("'multistart' must be a whole number of starts (at least 1)",
                                "or a matrix of starts"), arg = "multistart")
    extra <- as.integer(multistart) - 1L
    points <- matrix(beta0, extra + 1L, length(beta0), byrow = TRUE)
    if (extra > 0L) {
      p <- length(beta0)
      slices <- vapply(seq_len(p), function(j) sample.int(extra), integer(extra))
      unit <- (matrix(slices, extra, p) - matrix(stats::runif(extra * p), extra, p)) / extra
      points[-1, ] <- points[-1, , drop = FALSE] + settings$spread * (2 * unit - 1)
    }
  }
  dimnames(points) <- list(NULL, free)
  points
}

run_table <- function(runs, free, scales) {
  ends <- do.call(rbind, lapply(runs, function(run) run$par))
  colnames(ends) <- free
  ends <- to_natural(ends, scales)
  data.frame(run = seq_along(runs), ends, loglik = -vapply(runs, function(r) r$value, 0),
             converged = vapply(runs, function(r) isTRUE(r$converged), TRUE),
             evaluations = vapply(runs, function(r) r$evaluations, 0L),
             refused = vapply(runs, function(r) r$refused, 0L),
             message = vapply(runs, function(r) r$message, ""), check.names = FALSE)
}

# The optimiser's run from beta0: end point, convergence code and message,
# and iterations.
optimise <- function(objective, beta0, optimiser, settings, trace) {
  if (optimiser == "bfgs") {
    # BFGS starts with the identity as its inverse Hessian, so its first
    # trial step is as long as the gradient, which far from the optimum (minus
    # the log-likelihood in the thousands) would throw rates out by many
    # orders of magnitude. The objective's trust region (fit_objective())
    # refuses such points without integrating, and the line search backs off
    # by a factor of 5 a time until its step is within the region: so the
    # first step is bounded in length, and the objective keeps its own scale.
    # (Scaling the objective by its gradient at the start bounds that step
    # too, but BFGS resets its inverse Hessian to the identity whenever a
    # line search stalls, and near the optimum the scaled identity makes
    # steps so short that a gene-expression fit took six times the
    # evaluations.)
    run <- stats::optim(beta0, objective$value, objective$gradient, method = "BFGS",
                        control = list(maxit = settings$maxiter, reltol = settings$reltol,
                                       trace = as.integer(trace > 0L), REPORT = 1L))
    iterations <- run$counts[["gradient"]]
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
  list(par = stats::setNames(run$par, names(beta0)), convergence = as.integer(run$convergence),
       message = message, iterations = as.integer(iterations))
}

# The fit's likelihood maximised again over its free parameters with some of
# them held as well: `held` gives log-values of free parameters by name, and
# the rest start from their entries of `start` (log-values of every free
# parameter, named). The fit's fixed values, optimiser and settings apply,
# and trial points are kept within the fit's trust region around the best
# point so far, and within its search region around the start.
# Returns the maximised log-likelihood (NA, with the reason in `message`,
# where it cannot be evaluated at the start), the log-values of every free
# parameter at the optimum and the optimiser's convergence code.
refit_held <- function(fit, held, start) {
  names <- names(fit$coefficients)
  free <- setdiff(names, names(held))
  settings <- fit$settings
  beta <- start[free]
  region <- list(centre = beta, bound = settings$bound, trust = settings$trust)
  objective <- fit_objective(fit$problem, free,
                             c(fit$fixed, to_natural(held, fit_scales(fit$problem, names(held)))),
                             settings,
                             trace = 0L, region = region)
  minimum <- objective$value(beta)
  convergence <- 0L
  if (is.finite(minimum) && length(free)) {
    run <- optimise(objective, beta, fit$optimiser, settings, trace = 0L)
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

# What is wrong with a fit, one sentence each: the run the estimates come
# from did not converge, the Hessian there is not positive definite, or the
# best optimum was reached from a single start of several.
fit_problems <- function(fit) {
  problems <- character()
  if (!fit$convergence$converged)
    problems <- c(problems, sprintf("the fit did not converge: %s after %d iterations",
                                    fit$convergence$message, fit$convergence$iterations))
  if (!fit$positive_definite)
    problems <- c(problems, paste("the Hessian at the estimates is not positive definite;",
                                  "standard errors and Wald limits are not available"))
  search <- fit$search
  if (!is.null(search) && search$starts > 1L && search$reached < 2L)
    problems <- c(problems, sprintf(paste(
      "the best optimum was reached from only one of %d starts; a better one may exist",
      "(try more starts with 'multistart', or a wider control$spread)"), search$starts))
  problems
}

fixed_parameters <- function(names, fixed) {
  if (is.null(fixed) || length(fixed) == 0L)
    return(stats::setNames(double(), character()))
  if (!is.numeric(fixed) || is.null(names(fixed)) || anyNA(names(fixed)) || any(names(fixed) == ""))
    tovi_stop("argument", "'fixed' must be a named numeric vector of parameters to hold",
              arg = "fixed")
  unknown <- setdiff(names(fixed), names)
  if (length(unknown))
    tovi_stop("argument",
              paste0("'fixed' names ", paste(unknown, collapse = ", "), ", which ",
                     if (length(unknown) == 1L) "is not a parameter" else "are not parameters",
                     " of the model"), arg = "fixed")
  if (anyDuplicated(names(fixed)))
    tovi_stop("argument",
              paste0("'fixed' gives ", names(fixed)[anyDuplicated(names(fixed))],
                     " more than once"),
              arg = "fixed")
  if (any(!is.finite(fixed) | fixed < 0))
    tovi_stop("argument", "'fixed' must hold finite, non-negative values", arg = "fixed")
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
    tovi_stop("argument",
              paste0("control$gradient = \"sensitivities\" needs every species counted exactly ",
                     "and the \"restarting\" or \"molecules\" method"), arg = "control")
  symbols <- model_symbols(problem$model)
  if (is.null(symbols$jacobian) || is.null(symbols$parameters))
    tovi_stop("model",
              paste0("control$gradient = \"sensitivities\" needs a model that defines ",
                     "tovi_lna_jacobian and tovi_lna_parameters, as the models of reactions() do"),
              arg = "model")
  invisible(problem)
}

fit_control <- function(control, optimiser) {
  if (!is.list(control))
    tovi_stop("argument", "'control' must be a list", arg = "control")
  defaults <- list(maxiter = if (optimiser == "simplex") 5000L else 1000L, reltol = 1e-10,
                   step = 0.2, spread = 3, bound = 20, trust = 3, optimum_tol = 0.01,
                   gradient_tol = 0.01, gradient = "differences", gradient_step = 1e-4,
                   hessian_step = 0.01, rtol = 1e-8, atol = 1e-8, step_budget = 4)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown) || (length(control) && is.null(names(control))))
    tovi_stop("argument",
              paste0("'control' takes ", paste(names(defaults), collapse = ", "),
                     if (length(unknown)) paste0("; not ", paste(unknown, collapse = ", "))),
              arg = "control")
  settings <- utils::modifyList(defaults, control)
  if (is.numeric(settings$spread) && is.numeric(settings$bound) &&
      length(settings$spread) == 1L && length(settings$bound) == 1L &&
      isTRUE(settings$spread > settings$bound))
    tovi_stop("argument", "control$spread must not exceed control$bound", arg = "control")
  positive <- function(name, upper = Inf) {
    x <- settings[[name]]
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0 || x > upper)
      tovi_stop("argument", sprintf("control$%s must be a positive number%s", name,
                                    if (is.finite(upper)) sprintf(" of at most %g", upper) else ""),
                arg = "control")
    as.double(x)
  }
  maxiter <- settings$maxiter
  if (!is.numeric(maxiter) || length(maxiter) != 1L || !is.finite(maxiter) || maxiter < 1 ||
      maxiter != round(maxiter) || maxiter > .Machine$integer.max)
    tovi_stop("argument", "control$maxiter must be a whole number of at least 1", arg = "control")
  if (!is.character(settings$gradient) || length(settings$gradient) != 1L ||
      !settings$gradient %in% c("differences", "sensitivities"))
    tovi_stop("argument", "control$gradient must be \"differences\" or \"sensitivities\"",
              arg = "control")
  list(maxiter = as.integer(maxiter), reltol = positive("reltol", 1),
       gradient = settings$gradient,
       step = positive("step", 10), spread = positive("spread", 10),
       bound = positive("bound", 700), trust = positive("trust", 700),
       optimum_tol = positive("optimum_tol"), gradient_tol = positive("gradient_tol"),
       gradient_step = positive("gradient_step", 1),
       hessian_step = positive("hessian_step", 1),
       rtol = check_tolerance(settings$rtol, "control$rtol"),
       atol = check_tolerance(settings$atol, "control$atol"),
       step_budget = step_budget(settings$step_budget))
}

# control$step_budget: a multiple of at least 1, or Inf for none.
step_budget <- function(x) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 1)
    tovi_stop("argument", "control$step_budget must be a number of at least 1, or Inf",
              arg = "control")
  as.double(x)
}

# The number of scored observations: every observed value of every row but
# the first of each series. A counted dependent species of a conservation
# law follows from the independent ones and adds none.
scored_observations <- function(problem) {
  columns <- if (problem$kind == "counts") state_species(problem$model) else rownames(problem$P)
  # Column by column, and without a copy of a column that has no missing
  # value (counted data have none).
  scored <- function(values)
    if (anyNA(values)) sum(!is.na(values[-1L])) else length(values) - 1L
  sum(vapply(problem$series, function(one)
    sum(vapply(columns, function(column) scored(one$counts[, column]), 0L)), 0L))
}
