# The stiff chain of the scaling benchmarks, built by reactions(), and its
# data: the network of the hand-written test model, from the tests' own
# definition (stiff_chain_network(n), stiff_chain_parameters). A benchmark
# sets bench_dir, the bench/ folder, before it sources this file.

source(file.path(bench_dir, "..", "tests", "testthat", "models", "stiff_chain.R"))

chain_system_size <- 100L

# 31 rows, one time unit apart, of LNA paths started near the stationary
# state, rounded to counts.
chain_data <- function(model, n, times = 0:30, seed = 11, parameters = stiff_chain_parameters) {
  initial <- stats::setNames(rep(50, n), paste0("X", seq_len(n)))
  stats::simulate(model, nsim = 1, seed = seed, times = times, parameters = parameters,
                  initial = initial, system_size = chain_system_size, method = "lna",
                  counts = TRUE)
}

# A mixing network: conversions between every pair of species, their rate
# constants four shared ones over three decades, decay of every species,
# immigration and one bimolecular reaction. Its J is dense, so a dense
# Newton matrix of the LNA system has no zeros to skip.
mixing_network <- function(n) {
  pairs <- expand.grid(i = seq_len(n), j = seq_len(n))
  pairs <- pairs[pairs$i != pairs$j, ]
  class <- ((pairs$i * 7 + pairs$j * 13) %% 4) + 1
  reactions_text <- c("0 -> X1", sprintf("X%d -> X%d", pairs$i, pairs$j),
                      sprintf("X%d -> 0", seq_len(n)), "X1 + X2 -> X3")
  constants <- c("k_in", paste0("k_mix", class), rep("k_deg", n), "k_bind")
  do.call(reactions, stats::setNames(as.list(reactions_text), constants))
}

mixing_parameters <- c(k_in = 20, k_mix1 = 0.5, k_mix2 = 5, k_mix3 = 50, k_mix4 = 500,
                       k_deg = 0.1, k_bind = 0.02)
