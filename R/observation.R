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
filter_initial <- function(model, P, sigma, first, initial = NULL, parameters = NULL) {
  prior <- initial_prior(model, initial, parameters)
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
filter_run <- function(model, one, parameters, P, sigma, initial, variant, system_size,
                       rtol, atol, keep = FALSE, values = parameters) {
  start <- filter_initial(model, P, sigma, one$values[, 1], initial, values)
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
  observations <- one$values
  totals <- numeric()
  if (has_laws(model)) {
    totals <- conservation_totals(model, start$mean)
    observations <- observations - observation_offset(model, P, totals)
  }
  result <- .Call(C_tovi_filter, model_symbols(model)$lna$address,
                  as.double(with_totals(model, unname(parameters), totals, system_size)),
                  length(state), system_size, rtol, atol, filter_variant_code(variant),
                  one$time, observations, unname(reduced_observation(model, P)),
                  as.double(sigma), unname(start$mean[state]),
                  unname(start$cov[state, state, drop = FALSE]), keep)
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
                          values = parameters) {
  checked <- check_filter_inputs(model, P, sigma, parameters, system_size, rtol, atol)
  all_series <- filter_series(series, checked$P)
  initials <- initial_per_series(initial, length(all_series))
  total <- 0
  for (i in seq_along(all_series)) {
    total <- total + filter_run(checked$model, all_series[[i]], checked$parameters, checked$P,
                                checked$sigma, initials[[i]], variant, checked$system_size,
                                checked$rtol, checked$atol, values = values)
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
# (filtered, smoothed; sd matrices are times x species).
filter_smooth <- function(model, series, parameters, P, sigma = rep(0, nrow(P)), initial = NULL,
                          variant = "restarting", system_size = 1, rtol = 1e-6, atol = 1e-6,
                          values = parameters) {
  checked <- check_filter_inputs(model, P, sigma, parameters, system_size, rtol, atol)
  all_series <- filter_series(series, checked$P)
  if (length(all_series) != 1L)
    tovi_stop("argument", "'series' must hold one series", arg = "series")
  one <- all_series[[1]]
  run <- filter_run(checked$model, one, checked$parameters, checked$P, checked$sigma, initial,
                    variant, checked$system_size, checked$rtol, checked$atol, keep = TRUE,
                    values = values)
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
