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
