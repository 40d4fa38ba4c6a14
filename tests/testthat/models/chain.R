# A chain fed at X1 and drained at Xn, with a bimolecular reaction, a
# dimerisation and a rate law of two species (one of which it leaves alone):
# the only rates with second derivatives. For the tests of generated models
# and the benchmark that compares generators.
chain_network <- function(n = 16L) {
  steps <- sprintf("X%d -> X%d", seq_len(n - 1L), seq_len(n - 1L) + 1L)
  do.call(reactions, c(list(feed = "0 -> X1"),
                       stats::setNames(as.list(steps), sprintf("k%d", seq_along(steps))),
                       list(drain = sprintf("X%d -> 0", n), bind = "X3 + X7 -> X12",
                            dimerise = "2 X5 -> X9",
                            reaction("X10 -> X14", rate = "v * X10 * X2 / (K + X10)"))))
}
