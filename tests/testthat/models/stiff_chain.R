# The stiff chain of stiff_chain.c as a network, for the tests and the
# benchmarks: 0 -> X1, conversions X_i -> X_{i+1} alternating between a fast
# and a slow rate, X_i -> 0 and X1 + Xn -> Xn, with the rate constants shared
# as the hand-written model shares them. The conversions' eigenvalues spread
# over four decades, so the solver runs BDF.
stiff_chain_network <- function(n) {
  reactions_text <- c("0 -> X1",
                      sprintf("X%d -> X%d", seq_len(n - 1), seq_len(n - 1) + 1),
                      sprintf("X%d -> 0", seq_len(n)),
                      sprintf("X1 + X%d -> X%d", n, n))
  constants <- c("k_in", ifelse(seq_len(n - 1) %% 2 == 1, "k_fast", "k_slow"),
                 rep("k_deg", n), "k_bind")
  do.call(reactions, stats::setNames(as.list(reactions_text), constants))
}

stiff_chain_parameters <- c(k_in = 10, k_fast = 1000, k_slow = 0.5, k_deg = 0.1, k_bind = 0.05)
