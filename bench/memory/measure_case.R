# One case of the memory benchmark in a process of its own (memory_bench.R
# runs it): the peak resident memory of one call on a series of `rows`
# rows, above the process that holds the data already.
#
#   Rscript measure_case.R CASE ROWS DATA_DIR
#
# Prints one line: case, rows, seconds, the peak above the data (bytes),
# R's own heap at its peak above the data (gc()'s "max used", bytes) and the
# value (the log-likelihood, or the fit's maximum).

args <- commandArgs(TRUE)
case <- args[[1]]
rows <- as.numeric(args[[2]])
data_dir <- args[[3]]
suppressPackageStartupMessages(library(tovi))

# Linux's peak resident set size of this process (VmHWM), which writing 5
# to clear_refs sets back to the current size (VmRSS).
status_bytes <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) * 1024
}
reset_peak <- function() writeLines("5", "/proc/self/clear_refs")
r_heap_bytes <- function(g, column) sum(g[, column]) * 1024^2

network <- readRDS(file.path(data_dir, "network.rds"))
rates <- readRDS(file.path(data_dir, "rates.rds"))
call_case <- switch(case,
  "loglik restarting" = function(data) lna_loglik(network, data, rates),
  "loglik filter" = function(data) lna_loglik(network, data, rates, noise = 1),
  # The path of a fit's evaluations: its problem, the objective, the
  # gradient's and the Hessian's points evaluated together, the Newton
  # steps, and the fit object; one BFGS iteration keeps it short.
  "fit restarting" = function(data)
    lna_fit(network, data, start = rates, multistart = 1, control = list(maxiter = 1)),
  "fit filter" = function(data)
    lna_fit(network, data, start = rates, noise = 1, multistart = 1,
            control = list(maxiter = 1)),
  stop("unknown case ", case))

# The model loaded and the worker threads started on a few rows first.
data <- readRDS(file.path(data_dir, sprintf("rows-%.0f.rds", rows)))
invisible(suppressWarnings(call_case(data[1:50, ])))

invisible(gc(reset = TRUE))
before <- gc(reset = TRUE)
reset_peak()
base <- status_bytes("VmRSS")
began <- proc.time()[["elapsed"]]
result <- suppressWarnings(call_case(data))
seconds <- proc.time()[["elapsed"]] - began
peak <- status_bytes("VmHWM")
after <- gc()
value <- if (is.numeric(result)) result else result$loglik
cat(sprintf("%s\t%.0f\t%.2f\t%.0f\t%.0f\t%.17g\n", case, rows, seconds, peak - base,
            r_heap_bytes(after, 6L) - r_heap_bytes(before, 2L), value))
