# The exponential of a square matrix, for propagators of linear systems
# written out in tests (the master equation of a small network, the
# moments of a linear one).

# exp(M) by scaling and squaring a Taylor series: M / 2^s has norm below 1/2,
# where 30 terms are exact to rounding.
matrix_exponential <- function(M) {
  s <- max(0, ceiling(log2(max(colSums(abs(M))))) + 1)
  A <- M / 2^s
  E <- diag(nrow(M))
  term <- E
  for (j in 1:30) {
    term <- term %*% A / j
    E <- E + term
  }
  for (i in seq_len(s)) E <- E %*% E
  E
}

# The exact moments of a network whose propensities are affine in the
# counts, a(x) = a0 + L x (r reactions, S the n x r stoichiometry): with
# J = S L, the mean and covariance obey the linear system
#   dmu/dt = S a0 + J mu,  dSigma/dt = J Sigma + Sigma J' + S diag(a0 + L mu) S',
# which z = (mu, vec Sigma, 1) writes as dz/dt = G z. advance(mu, Sigma, s)
# propagates them over a time s by exp(G s); jacobian is J, whose
# exponential propagates the fluctuations.
affine_network_moments <- function(S, a0, L) {
  n <- nrow(S)
  J <- S %*% L
  mu_rows <- seq_len(n)
  sigma_rows <- n + seq_len(n * n)
  one <- n + n * n + 1L
  G <- matrix(0, one, one)
  G[mu_rows, mu_rows] <- J
  G[mu_rows, one] <- S %*% a0
  G[sigma_rows, sigma_rows] <- kronecker(diag(n), J) + kronecker(J, diag(n))
  G[sigma_rows, one] <- as.vector(S %*% diag(a0, ncol(S)) %*% t(S))
  for (j in mu_rows)
    G[sigma_rows, j] <- as.vector(S %*% diag(L[, j], ncol(S)) %*% t(S))
  advance <- function(mu, Sigma, s) {
    z <- matrix_exponential(G * s) %*% c(mu, as.vector(Sigma), 1)
    Sigma <- matrix(z[sigma_rows], n)
    list(mu = z[mu_rows], Sigma = (Sigma + t(Sigma)) / 2)
  }
  list(advance = advance, jacobian = J)
}
