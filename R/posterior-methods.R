# Methods of "lna_posterior": printing and summaries, the draws in the
# layouts of the posterior package, derived quantities, plots, and the
# posterior predictive series.

#' Summaries and draws of an LNA posterior
#'
#' `print()` and `summary()` show, for each free parameter, the posterior
#' mean, standard deviation, median and 95 % interval with R-hat and the
#' bulk and tail effective sample sizes (all from the `posterior` package);
#' `as.data.frame()` gives one row per draw, with `.chain`, `.iteration`
#' and `.draw`; `posterior::as_draws()` (and `as_draws_array()`,
#' `as_draws_df()`, `as_draws_matrix()`) give the draws to the `posterior`
#' and `bayesplot` packages.
#'
#' @param x,object A posterior made by [lna_posterior()].
#' @param digits Significant digits of the printed table.
#' @param row.names,optional Not used (for the generic).
#' @param ... Not used.
#' @return `summary()`: an object of class `"summary.lna_posterior"`, whose
#'   `table` is a data frame with one row per parameter. `as.data.frame()`:
#'   a data frame. The `as_draws` methods: `posterior` draws objects.
#' @examples
#' birth_death <- reactions(immigration = "0 -> A", death = "A -> 0")
#' counts <- simulate(birth_death, seed = 1, times = 0:20,
#'                    parameters = c(immigration = 10, death = 0.5),
#'                    initial = c(A = 20))
#' set.seed(2)
#' post <- lna_posterior(birth_death, counts,
#'                       prior = list(immigration = prior_gamma(2, 0.2),
#'                                    death = prior_lognormal(log(0.5), 1)),
#'                       start = c(immigration = 10, death = 0.5),
#'                       chains = 2, iter = 400, warmup = 300)
#' summary(post)
#' head(as.data.frame(post))
#' posterior::rhat(posterior::extract_variable_matrix(posterior::as_draws(post), "death"))
#' @name lna_posterior-methods
NULL

#' @rdname lna_posterior-methods
#' @export
print.lna_posterior <- function(x, digits = 4, ...) {
  cat(sprintf("LNA posterior (%s method): %d chain%s of %d draw%s after a warmup of %d%s\n",
              x$method, x$chains, if (x$chains == 1L) "" else "s",
              posterior::niterations(x$draws), if (posterior::niterations(x$draws) == 1L) "" else "s",
              x$warmup, if (x$thin > 1L) sprintf(", keeping every %d-th", x$thin) else ""))
  cat("Sampler: adaptive random-walk Metropolis (adaptMCMC); acceptance",
      paste(sprintf("%.2f", x$acceptance), collapse = ", "), "\n")
  if (sum(x$rejected))
    cat(sprintf("Points where the likelihood could not be evaluated (rejected): %s\n",
                paste(x$rejected, collapse = ", ")))
  if (length(x$fixed))
    cat("Fixed:", paste(names(x$fixed), format(x$fixed, digits = digits), sep = " = ",
                        collapse = ", "), "\n")
  cat("\n")
  print(signif(as.matrix(x$summary), digits))
  problems <- sampler_problems(x$summary, x$settings)
  if (length(problems))
    cat("\nWarning:", paste(problems, collapse = "; "), "\n")
  invisible(x)
}

#' @rdname lna_posterior-methods
#' @export
summary.lna_posterior <- function(object, ...) {
  structure(list(table = object$summary,
                 prior = vapply(object$prior, format, ""),
                 fixed = object$fixed, chains = object$chains,
                 draws = posterior::ndraws(object$draws),
                 problems = sampler_problems(object$summary, object$settings)),
            class = "summary.lna_posterior")
}

#' @rdname lna_posterior-methods
#' @export
print.summary.lna_posterior <- function(x, digits = 4, ...) {
  cat(sprintf("Posterior of %d draws from %d chain%s\n\n", x$draws, x$chains,
              if (x$chains == 1L) "" else "s"))
  print(signif(as.matrix(x$table), digits))
  cat("\nPriors:\n")
  cat(paste0("  ", names(x$prior), ": ", x$prior, collapse = "\n"), "\n")
  if (length(x$fixed))
    cat("Fixed:", paste(names(x$fixed), format(x$fixed, digits = digits), sep = " = ",
                        collapse = ", "), "\n")
  if (length(x$problems))
    cat("\nWarning:", paste(x$problems, collapse = "; "), "\n")
  invisible(x)
}

#' @rdname lna_posterior-methods
#' @export
as.data.frame.lna_posterior <- function(x, row.names = NULL, optional = FALSE, ...) {
  as.data.frame(posterior::as_draws_df(x$draws))
}

#' @rdname lna_posterior-methods
#' @exportS3Method posterior::as_draws lna_posterior
as_draws.lna_posterior <- function(x, ...) x$draws

#' @rdname lna_posterior-methods
#' @exportS3Method posterior::as_draws_array lna_posterior
as_draws_array.lna_posterior <- function(x, ...) x$draws

#' @rdname lna_posterior-methods
#' @exportS3Method posterior::as_draws_df lna_posterior
as_draws_df.lna_posterior <- function(x, ...) posterior::as_draws_df(x$draws)

#' @rdname lna_posterior-methods
#' @exportS3Method posterior::as_draws_matrix lna_posterior
as_draws_matrix.lna_posterior <- function(x, ...) posterior::as_draws_matrix(x$draws)

#' Posterior draws of derived quantities
#'
#' Evaluates functions of the parameters at every posterior draw, such as
#' the basic reproduction number \eqn{R_0} = infection / recovery of an
#' epidemic, and returns their draws in the layout of the parameters' own,
#' so that `summary()` ([posterior::summarise_draws()]), R-hat and ESS
#' apply to them as they are.
#'
#' @param object A posterior made by [lna_posterior()].
#' @param ... Named quantities: each a one-sided formula of the parameters'
#'   names (`R0 = ~ infection / recovery`), evaluated on the vectors of all
#'   draws at once, or a function of the named vector of one draw's
#'   parameters (fixed ones included) returning one number.
#' @return A [posterior::draws_array] with one variable per quantity.
#' @seealso [lna_posterior()]
#' @examples
#' sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> 0")
#' epidemic <- simulate(sir, seed = 1, times = seq(0, 10, by = 0.5),
#'                      parameters = c(infection = 1.5, recovery = 0.5),
#'                      initial = c(S = 990, I = 10), system_size = 1000)
#' set.seed(1)
#' post <- lna_posterior(sir, epidemic,
#'                       prior = list(infection = prior_lognormal(0, 1),
#'                                    recovery = prior_gamma(2, 4)),
#'                       start = c(infection = 1.5, recovery = 0.5),
#'                       system_size = 1000, chains = 2, iter = 400, warmup = 300)
#' r0 <- derived_draws(post, R0 = ~ infection / recovery,
#'                     generation = function(p) 1 / p[["recovery"]])
#' summary(r0)
#' mean(r0[, , "R0"] > 1)
#' @export
derived_draws <- function(object, ...) {
  if (!inherits(object, "lna_posterior"))
    tovi_stop("argument", "'object' must be a posterior made by lna_posterior()", arg = "object")
  quantities <- list(...)
  labels <- names(quantities)
  if (!length(quantities) || is.null(labels) || any(labels == "") || anyDuplicated(labels))
    tovi_stop("argument", "give each derived quantity as a named argument: a formula or a function",
              arg = "...")
  draws <- object$draws
  values <- posterior::as_draws_matrix(draws)
  parameters <- cbind(unclass(values)[, posterior::variables(draws), drop = FALSE],
                      matrix(object$fixed, nrow(values), length(object$fixed), byrow = TRUE,
                             dimnames = list(NULL, names(object$fixed))))
  count <- nrow(parameters)
  columns <- lapply(labels, function(label) {
    quantity <- quantities[[label]]
    result <- if (inherits(quantity, "formula") && length(quantity) == 2L) {
      environment <- environment(quantity)
      if (is.null(environment)) environment <- parent.frame(2L)
      eval(quantity[[2L]], as.data.frame(parameters), environment)
    } else if (is.function(quantity)) {
      vapply(seq_len(count), function(i) {
        one <- quantity(parameters[i, ])
        if (!is.numeric(one) || length(one) != 1L)
          tovi_stop("argument",
                    sprintf("the function of derived quantity '%s' must return one number",
                             label), arg = label)
        as.double(one)
      }, 0)
    } else {
      tovi_stop("argument",
                sprintf("derived quantity '%s' must be a one-sided formula or a function", label),
                arg = label)
    }
    if (!is.numeric(result) || !(length(result) %in% c(1L, count)))
      tovi_stop("argument", sprintf("derived quantity '%s' must give one number per draw", label),
                arg = label)
    rep_len(as.double(result), count)
  })
  iterations <- posterior::niterations(draws)
  chains <- posterior::nchains(draws)
  # Draws of a draws_matrix run chain by chain, iterations within.
  values <- array(unlist(columns), c(iterations, chains, length(labels)),
                  dimnames = list(NULL, NULL, labels))
  posterior::as_draws_array(values)
}

#' Plot an LNA posterior
#'
#' Draws, for each parameter, the trace of every chain and the marginal
#' posterior density of each chain (base graphics), one row per parameter.
#'
#' @param x A posterior made by [lna_posterior()].
#' @param variables The parameters to show (by default all).
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' birth_death <- reactions(immigration = "0 -> A", death = "A -> 0")
#' counts <- simulate(birth_death, seed = 1, times = 0:20,
#'                    parameters = c(immigration = 10, death = 0.5),
#'                    initial = c(A = 20))
#' set.seed(2)
#' post <- lna_posterior(birth_death, counts,
#'                       prior = list(immigration = prior_gamma(2, 0.2),
#'                                    death = prior_lognormal(log(0.5), 1)),
#'                       start = c(immigration = 10, death = 0.5),
#'                       chains = 2, iter = 400, warmup = 300)
#' plot(post)
#' @export
plot.lna_posterior <- function(x, variables = NULL, ...) {
  available <- posterior::variables(x$draws)
  if (is.null(variables)) variables <- available
  unknown <- setdiff(variables, available)
  if (!is.character(variables) || length(unknown))
    tovi_stop("argument", sprintf("'variables' must name sampled parameters (%s)",
                       paste(available, collapse = ", ")), arg = "variables")
  values <- posterior::as_draws_array(x$draws)
  chains <- posterior::nchains(values)
  colours <- grDevices::hcl.colors(max(2L, chains), "Dark 3")
  old <- graphics::par(mfrow = c(length(variables), 2L), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  for (v in variables) {
    chain_values <- unclass(values)[, , v, drop = TRUE]
    if (chains == 1L) chain_values <- matrix(chain_values, ncol = 1L)
    graphics::matplot(chain_values, type = "l", lty = 1, col = colours[seq_len(chains)],
                      xlab = "iteration", ylab = v, main = paste("trace of", v), ...)
    densities <- lapply(seq_len(chains), function(k) stats::density(chain_values[, k]))
    graphics::plot(NULL, xlim = range(vapply(densities, function(d) range(d$x), double(2))),
                   ylim = c(0, max(vapply(densities, function(d) max(d$y), 0))),
                   xlab = v, ylab = "density", main = paste("posterior of", v), ...)
    for (k in seq_len(chains))
      graphics::lines(densities[[k]], col = colours[k], lwd = 2)
  }
  invisible(x)
}

#' Posterior predictive series
#'
#' `simulate()` draws data sets like the posterior's data: each from a
#' posterior draw of the parameters picked at random, simulated as
#' [simulate.lna_fit()] simulates from a fit (each series again from its
#' first observed state at its own times, observed as the data are, with
#' measurement noise drawn from that draw's noise). `predict()` summarises
#' `ndraws` of them: the posterior predictive mean and interval of every
#' observed quantity at every time.
#'
#' @param object A posterior made by [lna_posterior()].
#' @param nsim The number of data sets.
#' @param seed `NULL` or a number, as in [stats::simulate()].
#' @param method `"gillespie"` (exact paths) or `"lna"` (LNA paths).
#' @param ndraws The number of simulated data sets behind `predict()`.
#' @param level The probability of the predictive interval.
#' @param ... Further arguments for [simulate.tovi_model()], such as
#'   `max_events`.
#' @return `simulate()`: a list of `nsim` data frames with the columns of
#'   the posterior's data; attribute `"draws"` gives the index of the draw
#'   (as in `as.data.frame()`) behind each, `"seed"` follows
#'   [stats::simulate()]. `predict()`: a data frame with one row per time
#'   and observed quantity: `series`, `time`, `species` (the quantity),
#'   `observed`, `mean`, `lower` and `upper`.
#' @examples
#' birth_death <- reactions(immigration = "0 -> A", death = "A -> 0")
#' counts <- simulate(birth_death, seed = 1, times = 0:20,
#'                    parameters = c(immigration = 10, death = 0.5),
#'                    initial = c(A = 20))
#' set.seed(2)
#' post <- lna_posterior(birth_death, counts,
#'                       prior = list(immigration = prior_gamma(2, 0.2),
#'                                    death = prior_lognormal(log(0.5), 1)),
#'                       start = c(immigration = 10, death = 0.5),
#'                       chains = 2, iter = 400, warmup = 300)
#' band <- predict(post, ndraws = 50, seed = 3)
#' head(band)
#' mean(band$observed >= band$lower & band$observed <= band$upper)
#' @name lna_posterior-predictions
NULL

#' @rdname lna_posterior-predictions
#' @export
simulate.lna_posterior <- function(object, nsim = 1, seed = NULL,
                                   method = c("gillespie", "lna"), ...) {
  method <- tovi_match_arg(method)
  nsim <- sampler_count(nsim, "nsim", 1)
  seed_state <- simulation_seed(seed)
  if (!is.null(seed_state$restore))
    on.exit(assign(".Random.seed", seed_state$restore, envir = globalenv()))
  values <- unclass(posterior::as_draws_matrix(object$draws))
  total <- nrow(values)
  picked <- sample.int(total, nsim, replace = nsim > total)
  sets <- lapply(picked, function(i) {
    # One draw as a fit of its parameters: the simulation of a fit's data
    # is the same for it.
    at_draw <- list(problem = object$problem, model = object$model, data = object$data,
                    fixed = object$fixed,
                    coefficients = values[i, posterior::variables(object$draws)])
    simulate.lna_fit(at_draw, nsim = 1L, method = method, ...)[[1]]
  })
  attr(sets, "draws") <- picked
  attr(sets, "seed") <- seed_state$attribute
  sets
}

#' @rdname lna_posterior-predictions
#' @export
predict.lna_posterior <- function(object, ndraws = 100, level = 0.95, method = c("lna", "gillespie"),
                                  seed = NULL, ...) {
  method <- tovi_match_arg(method)
  ndraws <- sampler_count(ndraws, "ndraws", 1)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    tovi_stop("argument", "'level' must be a number between 0 and 1", arg = "level")
  sets <- simulate(object, nsim = ndraws, seed = seed, method = method, ...)
  problem <- object$problem
  quantities <- rownames(problem$P)
  observed <- do.call(rbind, lapply(problem$series, `[[`, "counts"))
  times <- unlist(lapply(problem$series, `[[`, "times"))
  series <- unlist(lapply(problem$series, function(one) rep(one$name, length(one$times))))
  tails <- c((1 - level) / 2, 1 - (1 - level) / 2)
  do.call(rbind, lapply(quantities, function(q) {
    simulated <- vapply(sets, function(set) as.double(set[[q]]), double(length(times)))
    simulated <- matrix(simulated, nrow = length(times))
    bounds <- apply(simulated, 1L, stats::quantile, probs = tails, na.rm = TRUE, names = FALSE)
    data.frame(series = series, time = times, species = q, observed = observed[, q],
               mean = rowMeans(simulated, na.rm = TRUE), lower = bounds[1, ],
               upper = bounds[2, ], stringsAsFactors = FALSE)
  }))
}
