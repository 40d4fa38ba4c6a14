# Prior distributions of the free parameters of lna_posterior(): one small
# constructor per distribution, each giving its log-density on the natural
# scale, its support and (where it has one) a way to draw from it.

#' Prior distributions for lna_posterior()
#'
#' Each free parameter of [lna_posterior()] needs a prior, given on the
#' natural scale of the parameter (a rate constant, a noise standard
#' deviation, an initial mean). These constructors make one each:
#'
#' \describe{
#'   \item{`prior_lognormal(meanlog, sdlog)`}{log-normal: the logarithm of
#'     the parameter is normal. The usual prior of a rate constant known to
#'     an order of magnitude.}
#'   \item{`prior_gamma(shape, rate)`}{gamma, with mean `shape / rate`.}
#'   \item{`prior_uniform(lower, upper)`}{uniform on the interval from
#'     `lower` to `upper` (at least 0).}
#'   \item{`prior_halfnormal(sd)`}{the normal of mean 0 and standard
#'     deviation `sd`, folded onto the positive half-line: a weakly
#'     informative prior of a noise standard deviation.}
#'   \item{`prior_exponential(rate)`}{exponential, with mean `1 / rate`.}
#'   \item{`prior_beta(shape1, shape2)`}{beta on the interval from 0 to 1,
#'     for a parameter that is a probability.}
#'   \item{`prior_density(logdensity, lower, upper, random)`}{any prior:
#'     `logdensity(x)` returns the log-density at a value `x` of the support
#'     from `lower` to `upper` (up to a constant); `random(n)`, if given,
#'     draws `n` values from it (needed only by simulation-based studies).}
#' }
#'
#' The sampler of [lna_posterior()] works on an unbounded scale: the
#' logarithm of a parameter whose support is the positive half-line, the
#' logit of its position in a bounded interval. The log-density of the
#' posterior there carries the Jacobian of that change, so the priors stay
#' the densities written here.
#'
#' @param meanlog,sdlog Mean and standard deviation of the logarithm.
#' @param shape,rate Shape and rate of the gamma distribution.
#' @param lower,upper The ends of the support; `lower` at least 0, `upper`
#'   above it (may be `Inf` for `prior_density()`).
#' @param sd Standard deviation of the unfolded normal.
#' @param shape1,shape2 The shapes of the beta distribution.
#' @param logdensity A function of one number returning the log-density
#'   there (`-Inf` where it is 0).
#' @param random `NULL`, or a function of `n` returning `n` draws.
#' @param x A prior.
#' @param ... Not used.
#' @return An object of class `"tovi_prior"`: a list with the
#'   distribution's `name`, its `parameters`, the support (`lower`,
#'   `upper`), and the functions `logdensity` and `random`.
#' @seealso [lna_posterior()]
#' @examples
#' prior <- list(infection = prior_lognormal(log(1), 1),
#'               recovery = prior_gamma(2, 4),
#'               sd = prior_halfnormal(5))
#' prior
#' prior$recovery$logdensity(0.5) == dgamma(0.5, 2, 4, log = TRUE)
#'
#' # A prior of one's own: log-uniform from 0.01 to 100
#' prior_density(function(x) -log(x), lower = 0.01, upper = 100,
#'               random = function(n) exp(runif(n, log(0.01), log(100))))
#' @name priors
NULL

#' @rdname priors
#' @export
prior_lognormal <- function(meanlog, sdlog) {
  check_prior_numbers(meanlog = meanlog, sdlog = sdlog, positive = "sdlog")
  new_tovi_prior("lognormal", list(meanlog = meanlog, sdlog = sdlog), 0, Inf,
                 function(x) stats::dlnorm(x, meanlog, sdlog, log = TRUE),
                 function(n) stats::rlnorm(n, meanlog, sdlog))
}

#' @rdname priors
#' @export
prior_gamma <- function(shape, rate) {
  check_prior_numbers(shape = shape, rate = rate, positive = c("shape", "rate"))
  new_tovi_prior("gamma", list(shape = shape, rate = rate), 0, Inf,
                 function(x) stats::dgamma(x, shape, rate, log = TRUE),
                 function(n) stats::rgamma(n, shape, rate))
}

#' @rdname priors
#' @export
prior_uniform <- function(lower, upper) {
  check_prior_numbers(lower = lower, upper = upper)
  check_support(lower, upper, finite = TRUE)
  new_tovi_prior("uniform", list(lower = lower, upper = upper), lower, upper,
                 function(x) stats::dunif(x, lower, upper, log = TRUE),
                 function(n) stats::runif(n, lower, upper))
}

#' @rdname priors
#' @export
prior_halfnormal <- function(sd) {
  check_prior_numbers(sd = sd, positive = "sd")
  new_tovi_prior("halfnormal", list(sd = sd), 0, Inf,
                 function(x) ifelse(x >= 0, log(2) + stats::dnorm(x, 0, sd, log = TRUE), -Inf),
                 function(n) abs(stats::rnorm(n, 0, sd)))
}

#' @rdname priors
#' @export
prior_exponential <- function(rate) {
  check_prior_numbers(rate = rate, positive = "rate")
  new_tovi_prior("exponential", list(rate = rate), 0, Inf,
                 function(x) stats::dexp(x, rate, log = TRUE),
                 function(n) stats::rexp(n, rate))
}

#' @rdname priors
#' @export
prior_beta <- function(shape1, shape2) {
  check_prior_numbers(shape1 = shape1, shape2 = shape2, positive = c("shape1", "shape2"))
  new_tovi_prior("beta", list(shape1 = shape1, shape2 = shape2), 0, 1,
                 function(x) stats::dbeta(x, shape1, shape2, log = TRUE),
                 function(n) stats::rbeta(n, shape1, shape2))
}

#' @rdname priors
#' @export
prior_density <- function(logdensity, lower = 0, upper = Inf, random = NULL) {
  if (!is.function(logdensity))
    tovi_stop("argument", "'logdensity' must be a function of one value returning its log-density",
              arg = "logdensity")
  if (!is.null(random) && !is.function(random))
    tovi_stop("argument", "'random' must be NULL or a function of n returning n draws",
              arg = "random")
  check_prior_numbers(lower = lower, upper = upper, infinite = "upper")
  check_support(lower, upper, finite = FALSE)
  user_density <- function(x) {
    value <- logdensity(x)
    if (!is.numeric(value) || length(value) != 1L || is.na(value) || value == Inf)
      tovi_stop("argument",
                sprintf("the prior's 'logdensity' must return one number below Inf; at %s it gave %s",
                         format(x), paste(format(value), collapse = " ")), arg = "logdensity")
    value
  }
  new_tovi_prior("density", list(), lower, upper, user_density, random)
}

new_tovi_prior <- function(name, parameters, lower, upper, logdensity, random) {
  structure(list(name = name, parameters = parameters, lower = as.double(lower),
                 upper = as.double(upper), logdensity = logdensity, random = random),
            class = "tovi_prior")
}

#' @rdname priors
#' @export
format.tovi_prior <- function(x, ...) {
  if (x$name == "density")
    return(sprintf("density of one's own on [%s, %s]", format(x$lower), format(x$upper)))
  sprintf("%s(%s)", x$name, paste(names(x$parameters), vapply(x$parameters, format, ""),
                                  sep = " = ", collapse = ", "))
}

#' @rdname priors
#' @export
print.tovi_prior <- function(x, ...) {
  cat("tovi prior:", format(x), "\n")
  invisible(x)
}

# Every argument of a constructor a finite number (upper may be Inf where
# named in `infinite`), those named in `positive` above 0.
check_prior_numbers <- function(..., positive = character(), infinite = character()) {
  values <- list(...)
  for (name in names(values)) {
    x <- values[[name]]
    if (!is.numeric(x) || length(x) != 1L || is.na(x) ||
        (!is.finite(x) && !(name %in% infinite && x == Inf)))
      tovi_stop("argument", sprintf("'%s' must be one finite number", name), arg = name)
    if (name %in% positive && x <= 0)
      tovi_stop("argument", sprintf("'%s' must be above 0, not %s", name, format(x)), arg = name)
  }
}

# Parameters of a reaction network are never negative, so a support starts
# at 0 or above.
check_support <- function(lower, upper, finite) {
  if (lower < 0)
    tovi_stop("argument",
              sprintf("'lower' must be at least 0 (parameters are never negative), not %s",
                       format(lower)), arg = "lower")
  if (!(upper > lower))
    tovi_stop("argument",
              sprintf("'upper' (%s) must be above 'lower' (%s)", format(upper), format(lower)),
              arg = "upper")
  if (finite && !is.finite(upper))
    tovi_stop("argument", "'upper' must be finite", arg = "upper")
}

# The priors of the free parameters, checked: a named list with one
# "tovi_prior" for each, in the order of `free`. The error names every free
# parameter without one, since none has a default. The priors of the
# parameters named in `probabilities` (reporting probabilities of
# obs_binomial()) must lie within 0 and 1.
check_priors <- function(prior, free, probabilities = character()) {
  if (inherits(prior, "tovi_prior") && length(free) == 1L)
    prior <- stats::setNames(list(prior), free)
  if (!is.list(prior) || inherits(prior, "tovi_prior") ||
      (length(prior) && (is.null(names(prior)) || any(names(prior) == ""))))
    tovi_stop("argument",
              paste("'prior' must be a list of priors (prior_lognormal(), prior_gamma(), ...)",
                     "named by the free parameters:", paste(free, collapse = ", ")), arg = "prior")
  not_priors <- names(prior)[!vapply(prior, inherits, TRUE, "tovi_prior")]
  if (length(not_priors))
    tovi_stop("argument",
              sprintf(paste("'prior' holds %s for %s; each entry must be made by prior_lognormal(),",
                            "prior_gamma(), prior_uniform(), prior_halfnormal(), prior_exponential(),",
                            "prior_beta() or prior_density()"),
                      "something other than a prior", paste(not_priors, collapse = ", ")),
              arg = "prior")
  if (anyDuplicated(names(prior)))
    tovi_stop("argument",
              sprintf("'prior' gives %s more than once", names(prior)[anyDuplicated(names(prior))]),
              arg = "prior")
  missing <- setdiff(free, names(prior))
  if (length(missing))
    tovi_stop("argument", sprintf("'prior' has no prior for %s %s; every free parameter needs one",
                       if (length(missing) == 1L) "the free parameter" else "the free parameters",
                       paste(missing, collapse = ", ")), arg = "prior")
  unknown <- setdiff(names(prior), free)
  if (length(unknown))
    tovi_stop("argument", sprintf("'prior' names %s, which %s not a free parameter (%s)",
                       paste(unknown, collapse = ", "), if (length(unknown) == 1L) "is" else "are",
                       paste(free, collapse = ", ")), arg = "prior")
  beyond <- intersect(probabilities, free)
  beyond <- beyond[vapply(prior[beyond], function(p) p$upper > 1, TRUE)]
  if (length(beyond))
    tovi_stop("argument",
              sprintf(paste("'prior' of the reporting probability %s must lie within 0 and 1",
                            "(prior_beta(), prior_uniform(0, 1)), not %s"),
                      beyond[1], format(prior[[beyond[1]]])), arg = "prior")
  prior[free]
}

# The unbounded coordinates of the sampler, parameter by parameter: the
# logarithm on a half-line from `lower`, the logit of the position in a
# bounded interval. to_natural() maps back, log_jacobian() is the log of
# |d natural / d unbounded|, which the posterior density there carries.
prior_transform <- function(priors) {
  lower <- vapply(priors, `[[`, 0, "lower")
  upper <- vapply(priors, `[[`, 0, "upper")
  bounded <- is.finite(upper)
  width <- ifelse(bounded, upper - lower, 1)
  list(
    to_natural = function(z) {
      x <- lower + exp(z)
      x[bounded] <- lower[bounded] + width[bounded] * stats::plogis(z[bounded])
      x
    },
    # NaN outside the support.
    to_unbounded = function(x) {
      z <- rep(NaN, length(x))
      inside <- x > lower & x < upper
      open <- inside & !bounded
      z[open] <- log(x[open] - lower[open])
      closed <- inside & bounded
      z[closed] <- stats::qlogis((x[closed] - lower[closed]) / width[closed])
      stats::setNames(z, names(x))
    },
    log_jacobian = function(z) {
      j <- z
      j[bounded] <- log(width[bounded]) + stats::plogis(z[bounded], log.p = TRUE) +
        stats::plogis(z[bounded], lower.tail = FALSE, log.p = TRUE)
      sum(j)
    },
    # d unbounded / d log(natural), for carrying a covariance of
    # log-estimates over to the unbounded scale.
    slope_from_log = function(x) {
      s <- x / (x - lower)
      s[bounded] <- (x[bounded] * width[bounded]) /
        ((x[bounded] - lower[bounded]) * (upper[bounded] - x[bounded]))
      s
    })
}

# The sum of the priors' log-densities at natural-scale values x.
prior_logdensity <- function(priors, x) {
  total <- 0
  for (i in seq_along(priors)) {
    total <- total + priors[[i]]$logdensity(x[[i]])
    if (is.na(total) || total == -Inf) return(-Inf)
  }
  total
}
