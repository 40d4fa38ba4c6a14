# The observation model: counts X seen through y = P X + e, e ~ N(0,
# diag(sigma^2)), P selecting species or forming linear combinations of them,
# scored and conditioned on by the native LNA filter. Internal functions; the
# user-level arguments (observe, noise, initial) are resolved into P, sigma
# and initial states here.

filter_variants <- c("restarting" = 1L, "non-restarting" = 4L)

filter_variant_code <- function(variant) {
  filter_variants[[tovi_match_arg(variant, names(filter_variants), "variant")]]
}

# The q x n observation matrix of `observe`: a character vector whose entries
# are species names or linear combinations of species ("A + 2 * B", "A - B"),
# named by the data column they are matched to (a species entry may go
# unnamed and is then named by itself).
observation_matrix <- function(model, observe = model$species) {
  if (!is.character(observe) || length(observe) < 1L || anyNA(observe))
    tovi_stop("argument", "'observe' must name species or give linear combinations of species",
              arg = "observe")
  labels <- names(observe)
  if (is.null(labels)) labels <- rep("", length(observe))
  unnamed <- labels == ""
  if (any(unnamed & !observe %in% model$species))
    tovi_stop("argument",
              sprintf("'observe': the combination %s needs a name (the data column it is matched to)",
                      observe[unnamed & !observe %in% model$species][1]), arg = "observe")
  labels[unnamed] <- observe[unnamed]
  if (anyDuplicated(labels))
    tovi_stop("argument", sprintf("'observe' names %s twice", labels[anyDuplicated(labels)]),
              arg = "observe")
  n <- length(model$species)
  rows <- lapply(seq_along(observe), function(i) {
    expression <- tryCatch(str2lang(observe[[i]]), error = function(e)
      tovi_stop("argument", sprintf("'observe': cannot read %s", observe[[i]]), arg = "observe"))
    coefficients <- linear_coefficients(expression, model$species, observe[[i]])
    if (all(coefficients == 0))
      tovi_stop("argument", sprintf("'observe': %s involves no species", observe[[i]]),
                arg = "observe")
    coefficients
  })
  matrix(unlist(rows), length(observe), n, byrow = TRUE,
         dimnames = list(labels, model$species))
}

# Coefficients of a linear expression in the species: sums, differences and
# products with numbers only.
linear_coefficients <- function(e, species, text) {
  refuse <- function() tovi_stop("argument",
                                 sprintf("'observe': %s is not a linear combination of species",
                                         text),
                                 arg = "observe")
  zero <- stats::setNames(numeric(length(species)), species)
  walk <- function(e) {
    if (is.numeric(e) && length(e) == 1L) return(list(constant = e, terms = zero))
    if (is.symbol(e)) {
      name <- as.character(e)
      if (!name %in% species)
        tovi_stop("argument",
                  sprintf("'observe': %s in %s is not a species of the model (%s)", name, text,
                          paste(species, collapse = ", ")), arg = "observe")
      return(list(constant = 0, terms = replace(zero, name, 1)))
    }
    if (!is.call(e)) refuse()
    head <- as.character(e[[1]])
    parts <- lapply(as.list(e)[-1], walk)
    if (head == "(" && length(parts) == 1L) return(parts[[1]])
    if (head %in% c("+", "-") && length(parts) == 1L)
      return(if (head == "-") lapply(parts[[1]], `-`) else parts[[1]])
    if (head %in% c("+", "-") && length(parts) == 2L) {
      sign <- if (head == "-") -1 else 1
      return(list(constant = parts[[1]]$constant + sign * parts[[2]]$constant,
                  terms = parts[[1]]$terms + sign * parts[[2]]$terms))
    }
    if (head == "*" && length(parts) == 2L) {
      constant <- vapply(parts, function(p) all(p$terms == 0), logical(1))
      if (!any(constant)) refuse()
      k <- parts[[which(constant)[1]]]$constant
      other <- parts[[if (constant[1]) 2L else 1L]]
      return(list(constant = k * other$constant, terms = k * other$terms))
    }
    refuse()
  }
  result <- walk(e)
  if (result$constant != 0) refuse()
  result$terms
}

# The error of a `noise` that names quantities that are not observed.
refuse_unobserved_noise <- function(unknown, quantities) {
  tovi_stop("argument",
            sprintf("'noise' names %s, which %s not observed (%s)", paste(unknown, collapse = ", "),
                    if (length(unknown) == 1L) "is" else "are", paste(quantities, collapse = ", ")),
            arg = "noise")
}

# sigma, one standard deviation per row of P: a number for all, or named by
# the observed quantities (those not named have none).
observation_noise <- function(P, noise = 0) {
  quantities <- rownames(P)
  if (!is.numeric(noise) || anyNA(noise) || any(!is.finite(noise) | noise < 0))
    tovi_stop("argument", "'noise' must hold finite standard deviations of at least 0",
              arg = "noise")
  if (is.null(names(noise))) {
    if (length(noise) == 1L) return(rep(as.double(noise), length(quantities)))
    if (length(noise) == length(quantities)) return(as.double(noise))
    tovi_stop("argument", sprintf("'noise' has %d values for %d observed quantities", length(noise),
                                  length(quantities)), arg = "noise")
  }
  unknown <- setdiff(names(noise), quantities)
  if (length(unknown))
    refuse_unobserved_noise(unknown, quantities)
  sigma <- stats::setNames(numeric(length(quantities)), quantities)
  sigma[names(noise)] <- noise
  unname(sigma)
}

# An `initial` entry as a mean over some species and its covariance:
# NULL (nothing given), a named vector of counts, or a list with `mean` (named
# counts, or names of entries of `parameters` to take the counts from) and
# an optional `variance` (named variances, or a covariance matrix with the
# species as dimnames).
initial_prior <- function(model, initial, parameters = NULL) {
  if (is.null(initial)) return(list(mean = numeric(), cov = matrix(0, 0, 0)))
  entry <- if (is.list(initial)) initial else list(mean = initial)
  if (!all(names(entry) %in% c("mean", "variance")))
    tovi_stop("argument",
              "'initial' must be counts named by species, or a list of 'mean' and 'variance'",
              arg = "initial")
  mean <- entry$mean
  if (is.character(mean)) {
    unknown <- setdiff(mean, names(parameters))
    if (length(unknown))
      tovi_stop("argument",
                sprintf("'initial' takes %s from parameters that are not given", paste(unknown, collapse = ", ")),
                arg = "initial")
    mean <- stats::setNames(as.double(parameters[mean]), names(entry$mean))
  }
  if (!is.numeric(mean) || is.null(names(mean)) || any(names(mean) == "") ||
      !all(names(mean) %in% model$species) || anyDuplicated(names(mean)))
    tovi_stop("argument", sprintf("'initial' must give counts named by species of the model (%s)",
                                  paste(model$species, collapse = ", ")), arg = "initial")
  if (any(!is.finite(mean) | mean < 0))
    tovi_stop("argument", "'initial' must give finite counts of at least 0", arg = "initial")
  k <- names(mean)
  cov <- matrix(0, length(k), length(k), dimnames = list(k, k))
  variance <- entry$variance
  if (!is.null(variance)) {
    if (is.matrix(variance)) {
      if (!setequal(rownames(variance), k) || !setequal(colnames(variance), k))
        tovi_stop("argument",
                  "'initial': the variance matrix must have the species of the mean as dimnames",
                  arg = "initial")
      cov[] <- variance[k, k]
    } else {
      if (!is.numeric(variance) || is.null(names(variance)) || !all(names(variance) %in% k))
        tovi_stop("argument", "'initial': variances must be named by species of the mean",
                  arg = "initial")
      diag(cov)[match(names(variance), k)] <- variance
    }
    if (any(!is.finite(cov)) || any(diag(cov) < 0) || !isSymmetric(unname(cov)))
      tovi_stop("argument", "'initial': the variance must be finite, symmetric and non-negative",
                arg = "initial")
  }
  list(mean = stats::setNames(as.double(mean), k), cov = cov)
}

# The state at the first time of a series: its mean and covariance in
# species order, and the log-density of the first row where it carries
# information beyond what fixes the state.
#
# Species that `initial` leaves open have a flat prior and are fixed by the
# first row: with A and B the columns of P for the open and the given
# species (observed rows only), y = A X_O + B X_K + e. A must have full
# column rank. With N an orthonormal basis of the complement of A's range,
# N'y = N'(B X_K + e) observes the proper prior of w = (X_K, e) exactly
# (scored and conditioned on by the filter's own update), and then
# X_O = A^+ (y - B X_K - e) follows from w. So an observed species that
# `initial` leaves open takes its observed value, with the noise variance as
# its variance; a species that `initial` gives is scored against the row.
#
# With observation laws (law, see observation_law()) the first row is
# scored as the filter scores the others, y = a P X + e with the noise's
# variance at the level the row shows, max(y / a, 0): there is no
# prediction yet to take it from.
filter_initial <- function(model, P, sigma, first, initial = NULL, parameters = NULL,
                           law = NULL) {
  # Incidence has no interval before the first row: its values there are
  # not scored, and its counters start at 0 (see R/incidence.R).
  first[incidence_rows(model, P)] <- NA
  if (!is.null(law)) {
    matched <- matched_observation(P, sigma, law, first / law[1, ])
    P <- matched$P
    sigma <- matched$sigma
  }
  prior <- initial_prior(model, initial, parameters)
  counters <- setdiff(counter_species(model), names(prior$mean))
  if (length(counters)) {
    given <- c(names(prior$mean), counters)
    cov <- matrix(0, length(given), length(given), dimnames = list(given, given))
    cov[names(prior$mean), names(prior$mean)] <- prior$cov
    prior <- list(mean = c(prior$mean, stats::setNames(numeric(length(counters)), counters)),
                  cov = cov)
  }
  species <- model$species
  given <- names(prior$mean)
  open <- setdiff(species, given)
  seen <- which(!is.na(first))
  A <- P[seen, open, drop = FALSE]
  B <- P[seen, given, drop = FALSE]
  y <- as.double(first[seen])
  r <- length(seen)
  o <- length(open)
  unseen <- open[colSums(abs(A)) == 0]
  if (length(unseen))
    tovi_stop("data",
              sprintf(paste("species %s %s not observed, so the first row of a series does not",
                            "determine %s; give %s counts with 'initial'"),
                      paste(unseen, collapse = ", "), if (length(unseen) == 1L) "is" else "are",
                      if (length(unseen) == 1L) "it" else "them",
                      if (length(unseen) == 1L) "its" else "their"), arg = "data")
  if (o > 0L && (r < o || qr(A)$rank < o)) {
    tovi_stop("argument",
              sprintf(paste("'initial' leaves %s open, and the first row's observations do not fix",
                            "%s; give counts for the species the first row does not determine"),
                      paste(open, collapse = ", "), if (o == 1L) "it" else "them all"),
              arg = "initial")
  }

  kw <- length(given) + r
  w_mean <- c(prior$mean, numeric(r))
  w_cov <- matrix(0, kw, kw)
  w_cov[seq_along(given), seq_along(given)] <- prior$cov
  if (r > 0L) diag(w_cov)[length(given) + seq_len(r)] <- sigma[seen]^2
  loglik <- 0
  if (r > o) {
    N <- if (o == 0L) diag(r) else qr.Q(qr(A), complete = TRUE)[, (o + 1L):r, drop = FALSE]
    H <- t(N) %*% cbind(B, diag(r))
    step <- .Call(C_tovi_condition, as.double(w_mean), w_cov, H, numeric(r - o),
                  as.double(crossprod(N, y)))
    loglik <- step$loglik
    if (loglik == -Inf)
      return(list(mean = rep(NaN, length(species)), cov = matrix(NaN, length(species), length(species)),
                  loglik = -Inf))
    w_mean <- step$mean
    w_cov <- step$cov
  }
  M <- matrix(0, length(species), kw)
  offset <- numeric(length(species))
  M[match(given, species), seq_along(given)] <- diag(length(given))
  if (o > 0L) {
    left <- solve(crossprod(A), t(A))
    M[match(open, species), ] <- -left %*% cbind(B, diag(r))
    offset[match(open, species)] <- left %*% y
  }
  mean <- drop(M %*% w_mean) + offset
  cov <- M %*% w_cov %*% t(M)
  cov <- (cov + t(cov)) / 2
  list(mean = stats::setNames(mean, species),
       cov = matrix(cov, length(species), dimnames = list(species, species)), loglik = loglik)
}

# Series of a data frame (or a list of data frames) with a `time` column,
# one column per row of P (NA where missing) and an optional `series`
# column: a list of times and q x T observation matrices.
filter_series <- function(series, P) {
  frames <- if (is.data.frame(series)) {
    if ("series" %in% names(series)) split(series, factor(series$series, unique(series$series)))
    else list(series)
  } else if (is.list(series) && all(vapply(series, is.data.frame, logical(1)))) series
  else tovi_stop("argument", "'series' must be a data frame or a list of data frames",
                 arg = "series")
  quantities <- rownames(P)
  lapply(seq_along(frames), function(i) {
    frame <- frames[[i]]
    missing <- setdiff(c("time", quantities), names(frame))
    if (length(missing))
      tovi_stop("data", sprintf("series %d has no column %s", i, paste(missing, collapse = ", ")),
                arg = "data")
    times <- as.double(frame$time)
    if (length(times) < 2L || any(!is.finite(times)) || any(diff(times) <= 0))
      tovi_stop("data", sprintf("series %d needs at least two increasing, finite times", i),
                arg = "data")
    values <- t(as.matrix(frame[, quantities, drop = FALSE]))
    if (!is.numeric(values) || any(is.infinite(values)))
      tovi_stop("data",
                sprintf("series %d: the observed columns must be numeric, NA where missing", i),
                arg = "data")
    storage.mode(values) <- "double"
    list(time = times, values = unname(values))
  })
}

# The entries of `initial` for each of count series: one for all, or
# a list of one per series.
initial_per_series <- function(initial, count) {
  is_spec <- is.null(initial) || is.numeric(initial) ||
    (is.list(initial) && "mean" %in% names(initial))
  if (is_spec) return(rep(list(initial), count))
  if (!is.list(initial) || length(initial) != count)
    tovi_stop("argument",
              sprintf("'initial' must be one entry or a list of %d, one per series", count),
              arg = "initial")
  initial
}

# One native filter run on one series; keep = TRUE also returns the moments.
# pieces are the series' schedule (series_schedule() at its times: inputs,
# events and the counters' resets), NULL for a model without inputs, run
# without events (its counters' resets are then made here).
filter_run <- function(model, one, parameters, P, sigma, initial, variant, system_size,
                       rtol, atol, keep = FALSE, values = parameters, law = NULL,
                       pieces = NULL) {
  if (length(model_inputs(model)) && is.null(pieces))
    tovi_stop("argument", "the model reads inputs; the filter needs their pieces",
              arg = "pieces")
  if (is.null(pieces)) pieces <- series_schedule(model, NULL, NULL, times = one$time)
  start <- filter_initial(model, P, sigma, one$values[, 1], initial, values, law)
  if (start$loglik == -Inf) {
    if (!keep) return(-Inf)
    n <- length(model$species)
    steps <- length(one$time)
    unknown <- function(...) array(NaN, c(...))
    return(list(loglik = -Inf, predicted_mean = unknown(n, steps),
                predicted_cov = unknown(n, n, steps), filtered_mean = unknown(n, steps),
                filtered_cov = unknown(n, n, steps), cross_cov = unknown(n, n, steps - 1L)))
  }
  # A model with conservation laws filters its independent species x: the
  # observations are y = P (M x + B T) + e, with the totals T of the start's
  # mean, and the moments of every species follow from those of x.
  state <- state_species(model)
  totals <- numeric()
  offset <- NULL
  if (has_laws(model)) {
    totals <- conservation_totals(model, start$mean)
    offset <- as.double(observation_offset(model, P, totals))
  }
  native <- native_pieces(pieces)
  result <- .Call(C_tovi_filter, model_symbols(model)$lna$address,
                  as.double(with_totals(model, unname(parameters), totals, system_size)),
                  length(state), system_size, rtol, atol, filter_variant_code(variant),
                  one$time, one$values, unname(reduced_observation(model, P)),
                  as.double(sigma), unname(start$mean[state]),
                  unname(start$cov[state, state, drop = FALSE]), keep, law, offset,
                  native[[1]], native[[2]], if (length(native) > 2L) native[[3L]])
  if (!keep) return(start$loglik + result)
  result$loglik <- start$loglik + result$loglik
  if (has_laws(model)) {
    for (moment in c("predicted", "filtered")) {
      full <- expand_moments(model, result[[paste0(moment, "_mean")]],
                             result[[paste0(moment, "_cov")]], totals)
      result[[paste0(moment, "_mean")]] <- unname(full$mean)
      result[[paste0(moment, "_cov")]] <- unname(full$cov)
    }
    result$cross_cov <- unname(expand_moments(model, start$mean[state], result$cross_cov)$cov)
  }
  result
}

check_filter_inputs <- function(model, P, sigma, parameters, system_size, rtol, atol) {
  model <- check_model(model)
  if (!is.matrix(P) || !is.numeric(P) || ncol(P) != length(model$species) || nrow(P) < 1L ||
      any(!is.finite(P)) || is.null(rownames(P)))
    tovi_stop("argument",
              sprintf("'P' must be a numeric matrix with named rows and one column per species (%d)",
                      length(model$species)), arg = "P")
  storage.mode(P) <- "double"
  if (!is.numeric(sigma) || length(sigma) != nrow(P) || any(!is.finite(sigma) | sigma < 0))
    tovi_stop("argument", "'sigma' must hold one standard deviation of at least 0 per row of 'P'",
              arg = "sigma")
  list(model = model, P = P, sigma = as.double(sigma),
       parameters = model_parameters(model, parameters),
       system_size = check_system_size(system_size),
       rtol = check_tolerance(rtol, "rtol"), atol = check_tolerance(atol, "atol"))
}

# The log-likelihood of one or more series under the observation model:
# each series starts from its own first row (filter_initial) and the filter
# scores the rest; the series add. `values` resolves parameter names in
# `initial` (the rates and any further parameters, by name).
filter_loglik <- function(model, series, parameters, P, sigma = rep(0, nrow(P)), initial = NULL,
                          variant = "restarting", system_size = 1, rtol = 1e-6, atol = 1e-6,
                          values = parameters, law = NULL) {
  checked <- check_filter_inputs(model, P, sigma, parameters, system_size, rtol, atol)
  all_series <- filter_series(series, checked$P)
  initials <- initial_per_series(initial, length(all_series))
  total <- 0
  for (i in seq_along(all_series)) {
    total <- total + filter_run(checked$model, all_series[[i]], checked$parameters, checked$P,
                                checked$sigma, initials[[i]], variant, checked$system_size,
                                checked$rtol, checked$atol, values = values, law = law)
    if (total == -Inf) break
  }
  total
}

# Moore-Penrose inverse of a symmetric positive semi-definite matrix, with
# the degenerate directions the filter also treats as zero.
psd_pseudo_inverse <- function(S) {
  e <- eigen((S + t(S)) / 2, symmetric = TRUE)
  keep <- e$values > 1e-10 * max(e$values, 1)
  if (!any(keep)) return(S * 0)
  v <- e$vectors[, keep, drop = FALSE]
  v %*% (t(v) / e$values[keep])
}

# Filtered and smoothed moments of one series (a data frame) by the
# Rauch-Tung-Striebel smoother over the interval solutions: with Sigma_k the
# filtered and Sigma_k+1|k the predicted covariance and C_k = Phi_k Sigma_k
# their cross-covariance, G_k = C_k' Sigma_k+1|k^+ and
#   mu_k|T = mu_k + G_k (mu_k+1|T - mu_k+1|k),
#   Sigma_k|T = Sigma_k + G_k (Sigma_k+1|T - Sigma_k+1|k) G_k'.
# Returns the times, the log-likelihood, and means, sds and covariances
# (filtered, smoothed; sd matrices are times x species). pieces: those of
# filter_run().
filter_smooth <- function(model, series, parameters, P, sigma = rep(0, nrow(P)), initial = NULL,
                          variant = "restarting", system_size = 1, rtol = 1e-6, atol = 1e-6,
                          values = parameters, law = NULL, pieces = NULL) {
  checked <- check_filter_inputs(model, P, sigma, parameters, system_size, rtol, atol)
  all_series <- filter_series(series, checked$P)
  if (length(all_series) != 1L)
    tovi_stop("argument", "'series' must hold one series", arg = "series")
  one <- all_series[[1]]
  run <- filter_run(checked$model, one, checked$parameters, checked$P, checked$sigma, initial,
                    variant, checked$system_size, checked$rtol, checked$atol, keep = TRUE,
                    values = values, law = law, pieces = pieces)
  species <- checked$model$species
  steps <- length(one$time)
  mean <- run$filtered_mean
  cov <- run$filtered_cov
  if (is.finite(run$loglik)) {
    for (k in (steps - 1L):1L) {
      gain <- t(run$cross_cov[, , k]) %*% psd_pseudo_inverse(run$predicted_cov[, , k + 1L])
      mean[, k] <- run$filtered_mean[, k] + gain %*% (mean[, k + 1L] - run$predicted_mean[, k + 1L])
      smoothed <- run$filtered_cov[, , k] +
        gain %*% (cov[, , k + 1L] - run$predicted_cov[, , k + 1L]) %*% t(gain)
      cov[, , k] <- (smoothed + t(smoothed)) / 2
    }
  }
  sds <- function(covs) matrix(sqrt(pmax(0, apply(covs, 3L, diag))), steps, byrow = TRUE,
                               dimnames = list(NULL, species))
  means <- function(m) matrix(t(m), steps, dimnames = list(NULL, species))
  list(time = one$time, loglik = run$loglik,
       filtered_mean = means(run$filtered_mean), filtered_sd = sds(run$filtered_cov),
       smoothed_mean = means(mean), smoothed_sd = sds(cov),
       filtered_cov = run$filtered_cov, smoothed_cov = cov)
}

#' Observation distributions of counts and levels
#'
#' How an observed quantity is measured, for the `noise` argument of
#' [lna_loglik()], [lna_fit()], [lna_posterior()] and [simulate.tovi_model()]:
#' per quantity a Gaussian standard deviation (a number or the name of a
#' parameter, as before, or `obs_normal()`), or one of the distributions
#' below, for instance
#' `noise = list(prey = obs_poisson(), predator = obs_nbinom("k"))`. One
#' distribution given alone applies to every observed quantity. Each
#' argument is a number or the name of a parameter to fit (or to take from
#' `parameters`).
#'
#' With \eqn{m} the level of the quantity (its row of the observation matrix
#' applied to the counts), the observation \eqn{y} has
#' \describe{
#'   \item{`obs_normal(sd)`}{mean \eqn{m}, variance \eqn{sd^2}: \eqn{y \sim
#'     N(m, sd^2)}.}
#'   \item{`obs_poisson()`}{mean \eqn{m}, variance \eqn{m}: \eqn{y \sim
#'     \mathrm{Poisson}(m)}.}
#'   \item{`obs_binomial(rho)`}{reporting of each counted unit with
#'     probability \eqn{\rho}: \eqn{y \sim \mathrm{Binomial}(m, \rho)}, mean
#'     \eqn{\rho m}, variance \eqn{\rho (1 - \rho) m}.}
#'   \item{`obs_nbinom(k)`}{negative binomial of mean \eqn{m} and size
#'     \eqn{k}: variance \eqn{m + m^2 / k}.}
#'   \item{`obs_proportional(cv, sd = 0)`}{a level measured with noise that
#'     grows with it: \eqn{y \sim N(m, sd^2 + cv^2 m^2)}, so `cv` alone is a
#'     constant coefficient of variation.}
#' }
#' A fitted `k`, `cv` or `sd` is fitted on the log scale, a fitted `rho` on
#' the logit scale (its Wald limits are formed there); a prior of `rho` in
#' [lna_posterior()] must lie within 0 and 1.
#'
#' @section The filter's approximation:
#' The LNA filter is Gaussian, and scores these observations by moment
#' matching at the predicted mean. With \eqn{N(\mu, \Sigma)} the one-step
#' prediction of the state at an observation time, \eqn{p_i} the row of the
#' observation matrix and \eqn{m_i = \max(p_i \mu, 0)} the predicted level,
#' quantity \eqn{i} is taken as \deqn{y_i = a_i p_i X + e_i, \quad e_i \sim
#' N(0, R_i(m_i)),} independent of the state, with \eqn{a_i = \rho} for
#' binomial reporting and 1 otherwise, and \deqn{R_i(m) = sd^2 + b_i m + c_i
#' m^2,} where \eqn{b_i = 1, c_i = 0} (Poisson), \eqn{b_i = \rho (1 - \rho),
#' c_i = 0} (binomial), \eqn{b_i = 1, c_i = 1 / k} (negative binomial),
#' \eqn{b_i = 0, c_i = cv^2} (proportional) and \eqn{sd = 0} but for the
#' Gaussian and proportional ones. The prediction of \eqn{y} then has mean
#' \eqn{a_i p_i \mu} and covariance \eqn{A P \Sigma P' A + \mathrm{diag}(R(m))},
#' and the usual Kalman update conditions the state on it. This matches the
#' first two moments of the observation only to first order: the exact
#' marginal variance adds \eqn{E[R_i(p_i X)] - R_i(m_i)}, which is
#' \eqn{c_i p_i \Sigma p_i'} for the quadratic laws and zero for the linear
#' ones; the skewness of small counts and their lattice are not seen, and
#' the quantities are taken as conditionally independent. It is good when
#' the counts are large and the predicted level is far from zero. At the
#' first time of a series, where no prediction exists, the variance is
#' evaluated at the level the observation shows, \eqn{\max(y_i / a_i, 0)}.
#'
#' [simulate.tovi_model()] with `noise` and `simulate()` of a fit draw the
#' observations from the exact distributions (`rbinom()` of the rounded
#' level, `rpois()`, `rnbinom()`, `rnorm()`), so that a study of coverage
#' tests the approximation honestly.
#'
#' @param sd A standard deviation (at least 0) or the name of a parameter.
#' @param rho The reporting probability (above 0, at most 1) or the name of
#'   a parameter.
#' @param k The negative binomial's size (above 0) or the name of a
#'   parameter.
#' @param cv The coefficient of variation (at least 0) or the name of a
#'   parameter.
#' @return An object of class `"tovi_observation"`: the distribution's
#'   `family` and its `parameters`.
#' @examples
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
#' lna_loglik(lv, counts, rates, system_size = 200, noise = obs_poisson())
#' lna_loglik(lv, counts, c(rates, k = 50), system_size = 200,
#'            noise = list(prey = obs_poisson(), predator = obs_nbinom("k")))
#' # Simulated under-reported counts of the predator
#' reported <- simulate(lv, times = 0:10, parameters = rates,
#'                      initial = c(prey = 100, predator = 100), system_size = 200,
#'                      seed = 1, observe = "predator", noise = obs_binomial(0.6))
#' head(reported)
#' @name observation_distributions
NULL

#' @rdname observation_distributions
#' @export
obs_normal <- function(sd) new_observation("normal", list(sd = sd))

#' @rdname observation_distributions
#' @export
obs_poisson <- function() new_observation("poisson", list())

#' @rdname observation_distributions
#' @export
obs_binomial <- function(rho) new_observation("binomial", list(rho = rho))

#' @rdname observation_distributions
#' @export
obs_nbinom <- function(k) new_observation("nbinom", list(k = k))

#' @rdname observation_distributions
#' @export
obs_proportional <- function(cv, sd = 0) new_observation("proportional", list(cv = cv, sd = sd))

#' @rdname observation_distributions
#' @param x An observation distribution.
#' @param ... Ignored.
#' @export
format.tovi_observation <- function(x, ...) {
  values <- vapply(x$parameters, function(v) if (is.character(v)) sprintf("\"%s\"", v) else
    format(v), "")
  sprintf("obs_%s(%s)", x$family, paste(names(values), values, sep = " = ", collapse = ", "))
}

#' @rdname observation_distributions
#' @export
print.tovi_observation <- function(x, ...) {
  cat("tovi observation distribution:", format(x), "\n")
  invisible(x)
}

# The admissible values of each distribution's parameters, checked where a
# number is given and again where a parameter's value is taken.
observation_ranges <- list(
  sd = list(ok = function(v) v >= 0 & is.finite(v), text = "a finite number of at least 0"),
  rho = list(ok = function(v) v > 0 & v <= 1, text = "a probability above 0 and at most 1"),
  k = list(ok = function(v) v > 0 & is.finite(v), text = "a finite number above 0"),
  cv = list(ok = function(v) v >= 0 & is.finite(v), text = "a finite number of at least 0"))

new_observation <- function(family, parameters) {
  for (name in names(parameters)) {
    v <- parameters[[name]]
    ok <- length(v) == 1L && ((is.character(v) && !is.na(v) && nzchar(v)) ||
                                (is.numeric(v) && !is.na(v) && observation_ranges[[name]]$ok(v)))
    if (!ok)
      tovi_stop("argument", sprintf("'%s' must be %s, or the name of a parameter", name,
                                    observation_ranges[[name]]$text), arg = name)
    if (is.numeric(v)) parameters[[name]] <- as.double(v)
  }
  structure(list(family = family, parameters = parameters), class = "tovi_observation")
}

# The observation law of each quantity as the filter takes it, a 3 x q
# matrix (scale a, linear b, quadratic c of the variance; see
# ?observation_distributions), from the families and the values of their
# shape parameters (rho, k or cv; NA for the others).
observation_law <- function(family, shape) {
  binomial <- family == "binomial"
  a <- ifelse(binomial, shape, 1)
  b <- ifelse(family %in% c("poisson", "nbinom"), 1, ifelse(binomial, shape * (1 - shape), 0))
  c <- ifelse(family == "nbinom", 1 / shape, ifelse(family == "proportional", shape^2, 0))
  rbind(as.double(a), as.double(b), as.double(c))
}

# The moment-matched Gaussian of each quantity at levels m: the rows of P
# scaled by a, and the standard deviations sqrt(sigma^2 + b m + c m^2) at
# max(m, 0). law NULL: P and sigma as they are.
matched_observation <- function(P, sigma, law, level) {
  if (is.null(law)) return(list(P = P, sigma = sigma))
  m <- pmax(level, 0)
  list(P = P * law[1, ], sigma = sqrt(sigma^2 + law[2, ] * m + law[3, ] * m^2))
}

# Observations drawn from the exact distributions at the levels (a rows x
# quantities matrix of P X): families and their values as the problem's
# noise gives them at a point (sigma and the shapes, one per quantity).
draw_observations <- function(levels, family, sigma, shape) {
  observed <- levels
  for (i in seq_len(ncol(levels))) {
    m <- levels[, i]
    rows <- length(m)
    observed[, i] <- switch(family[[i]],
      normal = if (sigma[[i]] > 0) m + stats::rnorm(rows, 0, sigma[[i]]) else m,
      poisson = stats::rpois(rows, pmax(m, 0)),
      binomial = stats::rbinom(rows, pmax(round(m), 0), shape[[i]]),
      nbinom = stats::rnbinom(rows, size = shape[[i]], mu = pmax(m, 0)),
      proportional = m + stats::rnorm(rows, 0, sqrt(sigma[[i]]^2 + shape[[i]]^2 * m^2)))
  }
  observed
}
