# Conservation laws of a reaction network and the reduction of its LNA to
# independent species.
#
# A law is an integer row vector c with c' S = 0 for the stoichiometry S
# (species x reactions): no reaction changes the total c' X, so the LNA
# covariance of all species is singular along every law. The LNA is
# therefore integrated for the independent species only; each dependent
# species follows from the totals T = C X and the independent counts:
#
#   C_dep X_dep = T - C_ind X_ind,   so   X = M X_ind + B T
#
# with M (species x independent) and B (species x laws). All of it is linear
# algebra on S, done once when the model is built.

# The integer basis of the left null space of S: a laws x species integer
# matrix, each row primitive (coprime entries) with a positive first
# non-zero entry, non-negative rows preferred where the basis allows.
conservation_laws <- function(S) {
  n <- nrow(S)
  A <- t(S)
  storage.mode(A) <- "double"
  # Fraction-free reduction of A to reduced row echelon form: each
  # elimination multiplies by the pivot instead of dividing, and each row is
  # divided by the gcd of its entries, so every value stays a small integer.
  pivots <- integer()
  row <- 1L
  for (column in seq_len(n)) {
    if (row > nrow(A)) break
    candidates <- which(A[seq_len(nrow(A)) >= row, column] != 0) + row - 1L
    if (!length(candidates)) next
    p <- candidates[1]
    A[c(row, p), ] <- A[c(p, row), ]
    for (other in seq_len(nrow(A))[-row]) {
      if (A[other, column] != 0) {
        A[other, ] <- A[row, column] * A[other, ] - A[other, column] * A[row, ]
        A[other, ] <- primitive(A[other, ])
      }
    }
    A[row, ] <- primitive(A[row, ])
    pivots <- c(pivots, column)
    row <- row + 1L
  }
  free <- setdiff(seq_len(n), pivots)
  laws <- matrix(0, length(free), n)
  for (f in seq_along(free)) {
    # x_free = scale, x_pivot = -A[r, free] scale / A[r, pivot], with scale
    # the product of the pivots so that every entry is whole.
    scale <- prod(abs(vapply(seq_along(pivots), function(r) A[r, pivots[r]], 0)))
    x <- numeric(n)
    x[free[f]] <- scale
    for (r in seq_along(pivots))
      x[pivots[r]] <- -A[r, free[f]] * scale / A[r, pivots[r]]
    laws[f, ] <- primitive(x)
  }
  laws <- prefer_nonnegative(laws)
  storage.mode(laws) <- "integer"
  dimnames(laws) <- list(law_names(laws, rownames(S)), rownames(S))
  laws
}

greatest_divisor <- function(a, b) {
  while (b != 0) {
    r <- a %% b
    a <- b
    b <- r
  }
  a
}

# x divided by the gcd of its entries, with a positive first non-zero entry.
primitive <- function(x) {
  nonzero <- x[x != 0]
  if (!length(nonzero)) return(x)
  g <- Reduce(greatest_divisor, abs(nonzero))
  x <- x / g
  if (nonzero[1] < 0) -x else x
}

# Adds small multiples of one law to another while that lowers the number
# of negative entries (then the sum of the absolute values): E + SE and
# S + SE + P rather than S - E + P.
prefer_nonnegative <- function(laws) {
  cost <- function(x) c(sum(x < 0), sum(abs(x)))
  better <- function(a, b) a[1] < b[1] || (a[1] == b[1] && a[2] < b[2])
  improved <- TRUE
  while (improved && nrow(laws) > 1L) {
    improved <- FALSE
    for (i in seq_len(nrow(laws))) {
      for (j in seq_len(nrow(laws))[-i]) {
        for (m in c(-2, -1, 1, 2)) {
          candidate <- primitive(laws[i, ] + m * laws[j, ])
          if (any(candidate != 0) && better(cost(candidate), cost(laws[i, ]))) {
            laws[i, ] <- candidate
            improved <- TRUE
          }
        }
      }
    }
  }
  laws
}

# "E + SE", "S + 2 C - D": a law written out in its species.
law_names <- function(laws, species) {
  vapply(seq_len(nrow(laws)), function(i) {
    used <- which(laws[i, ] != 0)
    parts <- vapply(used, function(j) {
      size <- abs(laws[i, j])
      if (size == 1) species[j] else paste(size, species[j])
    }, "")
    signs <- ifelse(laws[i, used] < 0, " - ", " + ")
    text <- paste0(signs, parts, collapse = "")
    sub("^ \\+ ", "", sub("^ - ", "-", text))
  }, "")
}

# One dependent species per law, such that the laws' block for them is
# invertible and well conditioned: elimination with pivots of the largest
# size, among them the species that enter the fewest laws (so that the block
# is close to the identity), then the one appearing last.
choose_dependent <- function(laws) {
  r <- nrow(laws)
  work <- laws
  storage.mode(work) <- "double"
  appears <- colSums(laws != 0)
  chosen <- integer()
  rows_left <- seq_len(r)
  for (step in seq_len(r)) {
    block <- abs(work[rows_left, , drop = FALSE])
    block[, chosen] <- 0
    largest <- max(block)
    cells <- which(block == largest, arr.ind = TRUE)
    order_key <- order(appears[cells[, 2]], -cells[, 2])
    cell <- cells[order_key[1], ]
    pivot_row <- rows_left[cell[[1]]]
    column <- cell[[2]]
    for (other in setdiff(rows_left, pivot_row))
      work[other, ] <- work[other, ] - work[other, column] / work[pivot_row, column] *
        work[pivot_row, ]
    chosen <- c(chosen, column)
    rows_left <- setdiff(rows_left, pivot_row)
  }
  sort(chosen)
}

# Everything a network's model keeps of its conservation: the laws, the
# independent and dependent species, X = M X_ind + B T, and the names of the
# totals as parameters of the reduced LNA equations (distinct from every
# name of the network). The counters of incidence quantities (species that
# only count firings, reset at every observation time) are in no law: a sum
# such as S + cases is constant only between resets, so the laws are those
# of the other species, and the counters stay independent.
network_conservation <- function(S, parameters, counters = character()) {
  species <- rownames(S)
  counted <- !species %in% counters
  found <- conservation_laws(S[counted, , drop = FALSE])
  laws <- matrix(0L, nrow(found), length(species), dimnames = list(rownames(found), species))
  laws[, counted] <- found
  dependent <- if (nrow(laws)) choose_dependent(laws) else integer()
  independent <- setdiff(seq_along(species), dependent)
  n <- length(species)
  M <- matrix(0, n, length(independent), dimnames = list(species, species[independent]))
  B <- matrix(0, n, nrow(laws), dimnames = list(species, rownames(laws)))
  M[cbind(independent, seq_along(independent))] <- 1
  if (nrow(laws)) {
    inverse <- solve(laws[, dependent, drop = FALSE])
    # Whole entries (all of them when the block is unimodular, as for laws
    # of 0s and 1s) are made exact, so that the generated rates carry exact
    # coefficients.
    whole <- abs(inverse - round(inverse)) < 1e-12
    inverse[whole] <- round(inverse[whole])
    M[dependent, ] <- -inverse %*% laws[, independent, drop = FALSE]
    B[dependent, ] <- inverse
  }
  totals <- character()
  for (i in seq_len(nrow(laws))) {
    name <- sprintf("total%d", i)
    while (name %in% c(species, parameters, totals)) name <- paste0(name, "_")
    totals <- c(totals, name)
  }
  list(laws = laws, independent = species[independent], dependent = species[dependent],
       map = M, offset = B, totals = totals)
}

# TRUE for a model whose LNA runs on fewer species than it has.
has_laws <- function(model) !is.null(model$conservation) && nrow(model$conservation$laws) > 0L

# The species of the LNA state: the independent ones.
state_species <- function(model) {
  if (is.null(model$conservation)) model$species else model$conservation$independent
}

# The macroscopic rates of the reduced LNA: every dependent species' name
# replaced by its expression in the totals and the independent species.
reduced_rates <- function(rates, conservation) {
  if (!length(conservation$dependent))
    return(rates)
  M <- conservation$map
  B <- conservation$offset
  replacement <- lapply(conservation$dependent, function(d) {
    terms <- c(stats::setNames(B[d, ], conservation$totals),
               stats::setNames(M[d, ], conservation$independent))
    terms <- terms[terms != 0]
    expression <- NULL
    for (name in names(terms)) {
      size <- abs(terms[[name]])
      term <- if (size == 1) as.symbol(name) else call("*", size, as.symbol(name))
      expression <- if (is.null(expression)) {
        if (terms[[name]] < 0) call("-", term) else term
      } else call(if (terms[[name]] < 0) "-" else "+", expression, term)
    }
    if (is.null(expression)) 0 else call("(", expression)
  })
  names(replacement) <- conservation$dependent
  lapply(rates, function(rate) do.call(substitute, list(rate, replacement)))
}

# The totals C X of counts X (a vector, or a matrix of one row per time).
conservation_totals <- function(model, counts) {
  laws <- model$conservation$laws
  if (is.matrix(counts)) counts[, colnames(laws), drop = FALSE] %*% t(laws)
  else stats::setNames(drop(laws %*% counts[colnames(laws)]), rownames(laws))
}

# The native parameters of the reduced LNA: the rates, then the totals on
# the scale of the state (concentrations, or counts with scale 1).
with_totals <- function(model, rates, totals, scale) {
  if (!has_laws(model)) return(rates)
  c(unname(rates), unname(totals) / scale)
}

# Moments of the independent species mapped to every species: means
# M mu + B T (mean: independent x times, or a vector) and covariances
# M V M' (cov: independent x independent x times, or a matrix). The map from
# the reduced LNA to what users see.
expand_moments <- function(model, mean, cov = NULL, totals = numeric()) {
  if (!has_laws(model))
    return(list(mean = mean, cov = cov))
  M <- model$conservation$map
  shift <- if (length(totals)) drop(model$conservation$offset %*% totals) else 0
  full_mean <- if (is.matrix(mean)) M %*% mean + shift else drop(M %*% mean) + shift
  full_cov <- NULL
  if (!is.null(cov)) {
    if (length(dim(cov)) == 3L) {
      full_cov <- array(0, c(nrow(M), nrow(M), dim(cov)[3]),
                        dimnames = list(model$species, model$species, NULL))
      for (k in seq_len(dim(cov)[3])) full_cov[, , k] <- M %*% cov[, , k] %*% t(M)
    } else {
      full_cov <- M %*% cov %*% t(M)
    }
  }
  list(mean = full_mean, cov = full_cov)
}

# Stops unless every row of counts (times x species, NA where a species is
# not counted) has the totals of the first row that counts all the species
# of a law, for the laws given by index; naming the law, the row (of the
# data) and the series.
check_conserved <- function(model, counts, rows, label, what = "data",
                            laws = seq_len(nrow(model$conservation$laws))) {
  if (!has_laws(model)) return(invisible())
  C <- model$conservation$laws
  for (law in laws) {
    used <- colnames(C)[C[law, ] != 0]
    complete <- which(rowSums(is.na(counts[, used, drop = FALSE])) == 0)
    if (length(complete) < 2L) next
    totals <- drop(counts[complete, used, drop = FALSE] %*% C[law, used])
    broken <- which(abs(totals - totals[1]) > 1e-9 * max(1, abs(totals[1])))
    if (!length(broken)) next
    at <- broken[1]
    tovi_stop("data", sprintf(paste("row %d of '%s'%s breaks the conservation law %s: it is %s",
                                    "there but %s at row %d; no reaction changes it"),
                              rows[complete[at]], what, label, rownames(C)[law],
                              format(totals[at]), format(totals[1]), rows[complete[1]]),
              arg = what)
  }
  invisible()
}

# The same for the series of a filter problem, for the laws whose species
# are all counted exactly (each a quantity of its own, without noise).
check_observed_laws <- function(model, P, noise, series, what = "data") {
  if (!has_laws(model)) return(invisible())
  exact <- apply(P, 1L, function(row) sum(row != 0) == 1L && sum(row) == 1) &
    noiseless_quantities(noise)
  counted <- stats::setNames(rep(NA_integer_, ncol(P)), colnames(P))
  for (q in which(exact)) counted[which(P[q, ] != 0)] <- q
  C <- model$conservation$laws
  laws <- which(apply(C, 1L, function(law) all(!is.na(counted[law != 0]))))
  if (!length(laws)) return(invisible())
  for (one in series) {
    counts <- matrix(NA_real_, nrow(one$counts), ncol(P), dimnames = list(NULL, colnames(P)))
    seen <- !is.na(counted)
    counts[, seen] <- one$counts[, counted[seen], drop = FALSE]
    check_conserved(model, counts, one$rows, one$label, what, laws)
  }
  invisible()
}

# Exactly counted series (of model_observations()) for a model with
# conservation laws: each row checked against the laws, and the totals taken
# from the first row, on the state's scale (counts / scale) as the series'
# constants. The LNA runs on the independent species among the counts.
counted_series <- function(model, series, scale, what = "data") {
  if (!has_laws(model)) return(series)
  lapply(series, function(one) {
    check_conserved(model, one$counts, one$rows, one$label, what)
    one$totals <- conservation_totals(model, one$counts[1, ])
    one$constants <- as.double(one$totals / scale)
    one
  })
}

# The observation matrix of the independent species, P M, and what the
# totals add to the observations, P B T: y = P X + e = P M X_ind + P B T + e.
reduced_observation <- function(model, P) {
  if (!has_laws(model)) return(P)
  P %*% model$conservation$map
}

observation_offset <- function(model, P, totals) {
  drop(P %*% model$conservation$offset %*% totals)
}
