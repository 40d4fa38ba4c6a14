# The child process of revisions.R: times one log-likelihood evaluation of
# the stiff chain at each size with whichever tovi R_LIBS finds first, and
# saves the times and values.
#
#   Rscript chain_times.R BENCH_DIR SIZES OUTPUT

suppressPackageStartupMessages(library(tovi))
args <- commandArgs(TRUE)
bench_dir <- args[1]
sizes <- as.integer(strsplit(args[2], ",")[[1]])
output <- args[3]
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "scaling", "chain.R"))
options(tovi.threads = 1L)

rows <- lapply(sizes, function(n) {
  model <- stiff_chain_network(n)
  data <- chain_data(model, n)
  evaluate <- function() lna_loglik(model, data, stiff_chain_parameters,
                                    system_size = chain_system_size, rtol = 1e-8, atol = 1e-8)
  value <- evaluate()
  data.frame(n = n, ms = 1e3 * median_time(evaluate, batches = 3, least = 0.3), value = value)
})
saveRDS(do.call(rbind, rows), output)
