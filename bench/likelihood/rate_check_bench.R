# What checking the rate laws at the states the LNA reaches costs a
# log-likelihood evaluation.
#
# Peer: the same model with its rates forgotten by the library (registered
# again afterwards), which integrates exactly as before the check existed;
# the equations, the problem and the solver's path are the same, and so is
# the value. Two problems, measured interleaved in one run: the bundled
# Lotka-Volterra example (61 rows, system size 200) and a 32-species stiff
# chain (31 rows of LNA paths, structured BDF steps). Prints the median time
# of one lna_loglik() evaluation of each and the ratio checked / unchecked.
#
#   R_LIBS=.lib Rscript bench/likelihood/rate_check_bench.R     (tovi installed)

suppressPackageStartupMessages(library(tovi))

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- normalizePath(file.path(dirname(script), ".."))
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "scaling", "chain.R"))

compare <- function(label, model, data, parameters, system_size) {
  checked_call <- function() lna_loglik(model, data, parameters, system_size = system_size)
  values <- c(checked_call(), unchecked(model, checked_call))
  stopifnot(identical(values[1], values[2]))
  times <- c(checked = 0, unchecked = 0)
  for (round in 1:5) {
    times[["checked"]] <- times[["checked"]] + median_time(checked_call) / 5
    times[["unchecked"]] <- times[["unchecked"]] +
      unchecked(model, function() median_time(checked_call)) / 5
  }
  cat(sprintf("%-34s %12.1f us %12.1f us %8.3f\n", label, 1e6 * times[["checked"]],
              1e6 * times[["unchecked"]], times[["checked"]] / times[["unchecked"]]))
}

cat(sprintf("%-34s %15s %15s %8s\n", "one lna_loglik() evaluation", "rates checked",
            "unchecked", "ratio"))
lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")
compare("Lotka-Volterra example (61 rows)", lv, read.csv(tovi_example("lotka_volterra.csv")),
        c(birth = 0.5, predation = 0.5, death = 0.3), 200L)
chain <- stiff_chain_network(32)
compare("stiff chain, 32 species (31 rows)", chain, chain_data(chain, 32),
        stiff_chain_parameters, chain_system_size)
