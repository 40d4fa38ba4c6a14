# Bayesian inference on the LNA likelihood: the posterior density of the
# free parameters on an unbounded scale, the chains of an adaptive
# random-walk Metropolis sampler (adaptMCMC), and the
# "lna_posterior" object with its draws.

#' Posterior draws of a model's parameters under the LNA likelihood
#'
#' Samples the posterior distribution of the free parameters of a model
#' given data, from the LNA likelihood of [lna_loglik()] (every `method`,
#' observation model and series layout that [lna_fit()] takes) and a prior
#' for each free parameter ([priors]). The draws are a
#' [posterior::draws_array], so [posterior::summarise_draws()], R-hat, bulk
#' and tail effective sample sizes and the plots of `bayesplot` work on
#' them unchanged (`posterior::as_draws(x)`).
#'
#' @section Sampler:
#' Each chain is a random-walk Metropolis sampler run by
#' [adaptMCMC::MCMC()] on the unbounded scale of the parameters (the
#' logarithm, or the logit within a bounded prior support; see [priors]).
#' Its proposals are multivariate t, and during the warmup its robust
#' adaptive Metropolis (Vihola, 2012) tunes their covariance towards an
#' acceptance rate of 0.234, the optimum for random-walk proposals in
#' several dimensions; after the warmup the proposal stays fixed, and the
#' warmup's draws are discarded. With `start` an [lna_fit()], the first
#' proposal covariance is \eqn{2.38^2 / d} times the fit's covariance of the
#' log-estimates (\eqn{d} parameters), and the chains start from points
#' drawn from the normal approximation of the posterior that it gives;
#' otherwise they start from `start` with a small random offset on the
#' unbounded scale (or from draws of the priors when `start` is `NULL`).
#'
#' This engine was chosen by measurement among four candidates from CRAN,
#' on effective samples per second (the smallest bulk ESS over the
#' parameters, from `posterior`) in one run, 4 chains of 1000 warmup and
#' 2000 kept iterations each, on a Lotka-Volterra model, a partially
#' observed gene network and an SIR epidemic with measurement noise. Against
#' `adaptMCMC`, random-walk Metropolis by `mcmc::metrop` tuned in stages of
#' the warmup gave 0.24 to 0.56 times as many effective samples per second
#' (each of its runs starts with a full garbage collection), the
#' differential-evolution sampler DEzs of `BayesianTools` 0.23 to 0.91
#' times as many at a worse R-hat, and the no-U-turn sampler of
#' `LaplacesDemon` with its own finite-difference gradients 0.02 to 0.07
#' times as many. No CRAN engine that takes a user's gradient (which the
#' sensitivities of the LNA could feed) could be installed. The figures are
#' in the package's `bench/posterior/README.md`.
#'
#' @section Rejected points:
#' A point where the likelihood cannot be evaluated (the solver fails, the
#' LNA covariance is singular, the log-likelihood is `-Inf` or `NaN`) has
#' posterior density 0: the sampler rejects it and stays quietly where it
#' is. Their number is in `rejected` and shown by `print()`.
#'
#' @section Random numbers and parallel chains:
#' The chains run through `future.apply` when it is installed, so
#' [future::plan()] decides where; progress goes through `progressr`. One
#' seed per chain and the chains' starting points are drawn from R's random
#' number generator in the calling process, so [set.seed()] fixes the draws
#' and they are the same under every plan.
#'
#' @section Diagnostics:
#' After sampling, a warning of class `"tovi_warning_sampler"` gives the
#' parameters whose R-hat is above 1.01 or whose bulk or tail effective
#' sample size is below `control$min_ess`, with the numbers; sample longer
#' or start from a fit.
#'
#' @inheritParams lna_fit
#' @param prior A named list with a prior ([priors]) for each free
#'   parameter: every rate constant not in `fixed`, and the parameters that
#'   `noise` and `initial` name. There is no default prior; the error names
#'   the parameters without one. The prior of a reporting probability
#'   ([obs_binomial()]) must lie within 0 and 1.
#' @param start Where the chains start: an [lna_fit()] of the same model
#'   (its estimates and covariance also set the first proposal), a vector of
#'   the free parameters' values (named, or in the model's order), or `NULL`
#'   for draws from the priors.
#' @param chains The number of chains.
#' @param iter Iterations of each chain after the warmup.
#' @param warmup Iterations of each chain spent tuning the proposal, whose
#'   draws are discarded.
#' @param thin Every `thin`-th iteration after the warmup is kept.
#' @param control A list of settings:
#'   \describe{
#'     \item{`min_ess`}{the bulk and tail effective sample size below which
#'       `lna_posterior()` warns (default `100 * chains`).}
#'     \item{`max_rhat`}{the R-hat above which it warns (default 1.01).}
#'     \item{`scale`}{the standard deviation on the unbounded scale of the
#'       first proposal and of the starts' offsets around a `start` vector
#'       (default 0.1); with a fit as `start` its covariance is used.}
#'     \item{`rtol`, `atol`}{the solver's tolerances (default 1e-6).}
#'   }
#' @param trace 0 prints nothing; 1 shows each chain's acceptance rate when
#'   it ends, 2 also the library's console output.
#' @return An object of class `"lna_posterior"`: a list with `draws` (a
#'   [posterior::draws_array] of the free parameters on their natural
#'   scale), `fixed`, `prior`, `acceptance` (each chain's acceptance rate
#'   after the warmup), `rejected` (each chain's count of points where the
#'   likelihood could not be evaluated), `summary` (the table of
#'   `summary()`), the sampler settings (`chains`, `iter`, `warmup`, `thin`,
#'   `seeds`), and the call, data, model and likelihood problem.
#' @seealso [priors], [summary.lna_posterior()], [derived_draws()],
#'   [predict.lna_posterior()], [lna_fit()]
#' @examples
#' sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> 0")
#' epidemic <- simulate(sir, seed = 1, times = seq(0, 10, by = 0.5),
#'                      parameters = c(infection = 1.5, recovery = 0.5),
#'                      initial = c(S = 990, I = 10), system_size = 1000)
#' prior <- list(infection = prior_lognormal(0, 1), recovery = prior_gamma(2, 4))
#' fit <- lna_fit(sir, epidemic, start = c(infection = 1, recovery = 1),
#'                system_size = 1000)
#' set.seed(1)
#' post <- lna_posterior(sir, epidemic, prior, start = fit, system_size = 1000,
#'                       chains = 2, iter = 500, warmup = 300)
#' post
#' summary(post)
#' posterior::summarise_draws(posterior::as_draws(post))
#' # R0 = infection / recovery, with its posterior summary
#' summary(derived_draws(post, R0 = ~ infection / recovery))
#' @export
lna_posterior <- function(model, data, prior, start = NULL, fixed = NULL, method = "restarting",
                          system_size = 1, observe = NULL, noise = NULL, initial = NULL,
                          chains = 4, iter = 1000, warmup = iter, thin = 1, control = list(),
                          trace = 0, inputs = NULL, events = NULL) {
  call <- match.call()
  model <- check_model(model)
  trace <- check_trace(trace)
  chains <- sampler_count(chains, "chains", 1)
  iter <- sampler_count(iter, "iter", 1)
  warmup <- sampler_count(warmup, "warmup", 0)
  thin <- sampler_count(thin, "thin", 1)
  if (thin > iter)
    tovi_stop("argument", sprintf("'thin' (%d) must be at most 'iter' (%d)", thin, iter),
              arg = "thin")
  settings <- posterior_control(control, chains)
  problem <- prepare_likelihood(model, data, method, system_size, observe, noise, initial,
                                settings$rtol, settings$atol, inputs, events)
  fixed <- fixed_parameters(problem$names, fixed)
  free <- setdiff(problem$names, names(fixed))
  if (length(free) == 0L)
    tovi_stop("argument", "'fixed' holds every parameter; nothing is left to sample", arg = "fixed")
  if (missing(prior))
    tovi_stop("argument", sprintf("'prior' must give a prior for each free parameter: %s",
                       paste(free, collapse = ", ")), arg = "prior")
  priors <- check_priors(prior, free, problem$noise$probabilities)
  target <- posterior_target(problem, free, fixed, priors, max(0L, trace - 1L))

  # Everything random is drawn here, in the calling process: the starts and
  # one seed per chain, so that every future plan gives the same draws.
  opening <- chain_starts(start, target, chains, settings$scale, model)
  seeds <- sample.int(.Machine$integer.max, chains)
  runs <- map_tasks(seq_len(chains), function(chain, tick) {
    run_chain(target, opening$points[chain, ], opening$proposal, seeds[[chain]], warmup,
              iter, thin, tick, if (trace > 0L) chain else 0L)
  }, budget = chain_steps)

  values <- array(NA_real_, c(iter %/% thin, chains, length(free)),
                  dimnames = list(NULL, NULL, free))
  for (chain in seq_len(chains))
    values[, chain, ] <- runs[[chain]]$draws
  draws <- posterior::as_draws_array(values)
  result <- structure(list(
    draws = draws, fixed = fixed, prior = priors,
    acceptance = vapply(runs, `[[`, 0, "acceptance"),
    rejected = vapply(runs, `[[`, 0, "rejected"),
    chains = chains, iter = iter, warmup = warmup, thin = thin, seeds = seeds,
    settings = settings, method = method, system_size = problem$system_size,
    model = model, data = data, problem = problem, call = call
  ), class = "lna_posterior")
  result$summary <- posterior_table(result$draws)
  problems <- sampler_problems(result$summary, settings)
  if (length(problems))
    tovi_warn("sampler", paste(problems, collapse = "; "))
  result
}

posterior_control <- function(control, chains) {
  if (!is.list(control) || (length(control) && is.null(names(control))))
    tovi_stop("argument", "'control' must be a named list", arg = "control")
  defaults <- list(min_ess = 100 * chains, max_rhat = 1.01, scale = 0.1, rtol = 1e-6,
                   atol = 1e-6)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown))
    tovi_stop("argument",
              sprintf("'control' takes %s; not %s", paste(names(defaults), collapse = ", "),
                       paste(unknown, collapse = ", ")), arg = "control")
  settings <- utils::modifyList(defaults, control)
  for (name in c("min_ess", "max_rhat", "scale")) {
    x <- settings[[name]]
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0 ||
        (name == "max_rhat" && x < 1))
      tovi_stop("argument", sprintf("control$%s must be a positive number%s", name,
                         if (name == "max_rhat") " of at least 1" else ""), arg = "control")
  }
  settings$rtol <- check_tolerance(settings$rtol, "control$rtol")
  settings$atol <- check_tolerance(settings$atol, "control$atol")
  settings
}

sampler_count <- function(x, what, minimum) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < minimum || x != round(x) ||
      x > .Machine$integer.max)
    tovi_stop("argument", sprintf("'%s' must be a whole number of at least %d", what, minimum),
              arg = what)
  as.integer(x)
}

# The log posterior density of the free parameters on the sampler's
# unbounded scale z (up to a constant), and the maps between scales. A
# point where the likelihood cannot be evaluated is -Inf: an error of
# evaluate_likelihood(), a value of -Inf or NaN, and the warnings such
# points raise are all a rejection, counted in state$rejected and never
# shown.
posterior_target <- function(problem, free, fixed, priors, trace) {
  transform <- prior_transform(priors)
  theta <- stats::setNames(double(length(problem$names)), problem$names)
  theta[names(fixed)] <- fixed
  state <- new.env(parent = emptyenv())
  state$rejected <- 0L
  loglik_at <- function(x) {
    theta[free] <- x
    value <- tryCatch(
      withCallingHandlers(evaluate_likelihood(problem, theta, trace),
                          warning = function(w) invokeRestart("muffleWarning")),
      error = function(e) NaN)
    if (!is.numeric(value) || length(value) != 1L || is.na(value) || value == Inf) -Inf else value
  }
  logdensity <- function(z) {
    x <- transform$to_natural(z)
    # The maps saturate far out (exp() overflows, plogis() reaches 0 or 1):
    # such a z has no point of the support.
    if (any(!is.finite(x)) || any(x <= transform$lower) || any(x >= transform$upper))
      return(-Inf)
    prior <- prior_logdensity(priors, x)
    if (prior == -Inf) return(-Inf)
    loglik <- loglik_at(x)
    if (loglik == -Inf) {
      state$rejected <- state$rejected + 1L
      return(-Inf)
    }
    loglik + prior + transform$log_jacobian(z)
  }
  list(logdensity = logdensity, loglik = loglik_at, transform = transform, free = free,
       fixed = fixed, priors = priors, state = state, problem = problem)
}

# The chains' starting points on the unbounded scale (one row each) and the
# first proposal covariance there. Points are drawn until the density is
# finite at them; a start where it never is, is an error.
chain_starts <- function(start, target, chains, scale, model) {
  free <- target$free
  d <- length(free)
  transform <- target$transform
  if (inherits(start, "lna_fit")) {
    missing <- setdiff(free, c(names(start$coefficients), names(start$fixed)))
    if (!identical(start$model$source, model$source) || length(missing))
      tovi_stop("argument", paste("'start' is a fit of another model or of other parameters;",
                       "it must be an lna_fit() of this model that estimates",
                       paste(free, collapse = ", ")), arg = "start")
    values <- c(start$coefficients, start$fixed)[free]
    centre <- transform$to_unbounded(values)
    covariance <- matrix(0, d, d, dimnames = list(free, free))
    estimated <- intersect(free, names(start$coefficients))
    fit_cov <- start$vcov[estimated, estimated, drop = FALSE]
    diag(covariance) <- scale^2
    if (all(is.finite(fit_cov))) {
      # The fit's covariance is on its own scales (the logit of a
      # probability): d log x / d working is 1, or 1 - x for a logit.
      working <- ifelse(fit_scales(start$problem, estimated) == "logit",
                        1 - values[estimated], 1)
      slope <- transform$slope_from_log(values[estimated]) * working
      covariance[estimated, estimated] <- fit_cov * outer(slope, slope)
    }
    spread <- covariance
  } else if (is.null(start)) {
    no_random <- free[vapply(target$priors, function(p) is.null(p$random), TRUE)]
    if (length(no_random))
      tovi_stop("argument",
                sprintf("'start' is NULL, but the prior of %s cannot be drawn from (it has no 'random'); give 'start'",
                         paste(no_random, collapse = ", ")), arg = "start")
    centre <- NULL
    covariance <- diag(scale^2, d)
  } else {
    values <- start_values(start, free, names(target$fixed))
    centre <- transform$to_unbounded(values)
    if (any(!is.finite(centre)))
      tovi_stop("argument", sprintf("'start' must lie inside the priors' supports; %s %s not",
                         paste(free[!is.finite(centre)], collapse = ", "),
                         if (sum(!is.finite(centre)) == 1L) "is" else "are"), arg = "start")
    covariance <- diag(scale^2, d)
    spread <- covariance
  }
  dimnames(covariance) <- list(free, free)
  draw <- function() {
    if (is.null(centre))
      return(transform$to_unbounded(vapply(target$priors, function(p) p$random(1L), 0)))
    centre + as.vector(t(chol_or_diagonal(spread)) %*% stats::rnorm(d))
  }
  points <- matrix(NA_real_, chains, d, dimnames = list(NULL, free))
  for (chain in seq_len(chains)) {
    for (attempt in seq_len(50L)) {
      z <- draw()
      if (is.finite(target$logdensity(z))) break
      z <- NULL
    }
    if (is.null(z) && !is.null(centre) && is.finite(target$logdensity(centre)))
      z <- centre
    if (is.null(z))
      tovi_stop("argument", paste("the posterior density is 0 at every starting point tried",
                       if (is.null(centre)) "(draws of the priors)" else "around 'start'",
                       "; the likelihood cannot be evaluated there or the priors exclude it"),
                arg = "start")
    points[chain, ] <- z
  }
  target$state$rejected <- 0L
  list(points = points, proposal = covariance)
}

chol_or_diagonal <- function(covariance) {
  factor <- tryCatch(chol(covariance), error = function(e) NULL)
  if (is.null(factor) || any(!is.finite(factor)))
    factor <- diag(sqrt(pmax(diag(covariance), 1e-12)), nrow(covariance))
  factor
}

# Progress steps of a chain, which is one run of the engine: a tick every
# tenth of its evaluations.
chain_steps <- 10L

# Seeds R's generator for one chain and returns the function that puts the
# generator back as it was (or without a seed, where it had none).
seed_chain <- function(seed) {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  saved <- if (had_seed) get(".Random.seed", envir = globalenv())
  set.seed(seed)
  function() {
    if (had_seed) assign(".Random.seed", saved, envir = globalenv())
    else rm(".Random.seed", envir = globalenv())
  }
}

# One chain: warmup + iter iterations of adaptMCMC::MCMC(), whose robust
# adaptive Metropolis tunes the proposal towards acceptance 0.234 during
# the warmup only, so that the kept draws come from one fixed kernel; every
# thin-th after the warmup is kept. R's generator is seeded with the
# chain's seed and put back as it was afterwards, so the calling session's
# stream does not move whatever the plan.
run_chain <- function(target, z0, covariance, seed, warmup, iter, thin, tick, announce) {
  restore_generator <- seed_chain(seed)
  on.exit(restore_generator())
  d <- length(z0)
  total <- warmup + iter
  evaluations <- 0L
  every <- max(1L, ceiling(total / chain_steps))
  ticked <- 0L
  counted_density <- function(z) {
    evaluations <<- evaluations + 1L
    if (evaluations %% every == 0L && ticked < chain_steps) {
      ticked <<- ticked + 1L
      tick()
    }
    target$logdensity(z)
  }
  # The engine writes a line of its own on every run, which is not the
  # user's to see; what else reached the console (the library's output
  # under trace = 2) is passed on.
  output <- utils::capture.output(
    run <- adaptMCMC::MCMC(counted_density, n = total + 1L, init = z0,
                           scale = 2.38^2 / d * covariance,
                           adapt = if (warmup > 0L) warmup else FALSE, acc.rate = 0.234,
                           showProgressBar = FALSE))
  output <- grep("^ *generate [0-9]+ samples *$", output, invert = TRUE, value = TRUE)
  if (length(output)) writeLines(output)
  sampling <- run$samples[(warmup + 1L):(total + 1L), , drop = FALSE]
  kept <- sampling[1L + seq(thin, iter, by = thin), , drop = FALSE]
  acceptance <- mean(rowSums(diff(sampling) != 0) > 0)
  if (announce > 0L)
    cat(sprintf("chain %d: acceptance %.2f after the warmup\n", announce, acceptance))
  natural <- t(apply(kept, 1L, target$transform$to_natural))
  if (d == 1L) natural <- t(natural)
  list(draws = natural, acceptance = acceptance, rejected = target$state$rejected)
}

# mean, sd, quantiles, R-hat and bulk and tail ESS of each variable.
posterior_table <- function(draws) {
  table <- posterior::summarise_draws(
    draws, mean = mean, sd = stats::sd,
    ~ posterior::quantile2(.x, probs = c(0.025, 0.5, 0.975)),
    rhat = posterior::rhat, ess_bulk = posterior::ess_bulk, ess_tail = posterior::ess_tail)
  table <- as.data.frame(table)
  rownames(table) <- table$variable
  table$variable <- NULL
  table
}

sampler_problems <- function(table, settings) {
  problems <- character()
  high <- which(!(table$rhat <= settings$max_rhat))
  if (length(high))
    problems <- c(problems, sprintf("R-hat above %g for %s", settings$max_rhat,
                                    paste(sprintf("%s (%.3f)", rownames(table)[high],
                                                  table$rhat[high]), collapse = ", ")))
  low <- which(!(pmin(table$ess_bulk, table$ess_tail) >= settings$min_ess))
  if (length(low))
    problems <- c(problems, sprintf("effective sample size below %g for %s", settings$min_ess,
                                    paste(sprintf("%s (bulk %.0f, tail %.0f)", rownames(table)[low],
                                                  table$ess_bulk[low], table$ess_tail[low]),
                                          collapse = ", ")))
  if (length(problems))
    problems[[1]] <- paste0("the chains may not have converged: ", problems[[1]])
  problems
}
