# The time of the generated equations and of log-likelihoods, for the
# package on R_LIBS (run it with each library, as build_time.R does): the
# generated code went from unrolled expressions to loops over sparse
# tables, which must not make models slower to evaluate.
#
#   Rscript build-time/evaluation_time.R LABEL
label <- commandArgs(trailingOnly = TRUE)[1]
library(tovi)
options(tovi.cache_dir = tempfile("evaluation-cache"))
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg)))
source(file.path(here, "networks.R"))
bench_dir <- file.path(here, "..")
source(file.path(bench_dir, "scaling", "chain.R"))

# The median over 11 batches of the time of one call, after one batch of
# warm-up.
median_time <- function(f, repeats) {
  batch <- function() system.time(for (r in seq_len(repeats)) f())[["elapsed"]] / repeats
  batch()
  stats::median(vapply(seq_len(11L), function(i) batch(), 0))
}
equations <- function(model) {
  set.seed(1)
  y <- runif(model$neq, 0.1, 1)
  par <- runif(length(model$parameters), 0.1, 1)
  symbol <- tovi:::model_symbols(model)$lna
  function() .C(symbol, model$neq, 0, y, double(model$neq), par)
}
loglik <- function(model, data, parameters, system_size)
  function() lna_loglik(model, data, parameters, system_size = system_size, rtol = 1e-8,
                        atol = 1e-8)

lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")
counts <- read.csv(tovi_example("lotka_volterra.csv"))
rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
stiff <- lapply(c(8L, 24L), function(n) {
  model <- stiff_chain_network(n)
  list(model = model, data = chain_data(model, n))
})
rows <- data.frame(
  what = c("lotka-volterra equations", "chain of 25 equations", "random network of 25 equations",
           "lotka-volterra lna_loglik", "stiff chain of 8 lna_loglik",
           "stiff chain of 24 lna_loglik"),
  microseconds = 1e6 * c(
    median_time(equations(lv), 20000L),
    median_time(equations(do.call(reactions, chain_texts(25L))), 5000L),
    median_time(equations(do.call(reactions, random_texts(25L))), 5000L),
    median_time(loglik(lv, counts, rates, 200), 50L),
    median_time(loglik(stiff[[1]]$model, stiff[[1]]$data, stiff_chain_parameters,
                       chain_system_size), 5L),
    median_time(loglik(stiff[[2]]$model, stiff[[2]]$data, stiff_chain_parameters,
                       chain_system_size), 2L)))
rows$microseconds <- signif(rows$microseconds, 3)
cat(sprintf("\nEvaluation times, %s generator (%s):\n\n", label, .libPaths()[1]))
print(rows, row.names = FALSE)
