# Peak memory of a likelihood problem by the number of rows of one series.
#
# One two-species series of a stationary open network (0 -> A -> B -> 0,
# rates 20, 0.2 and 0.2, about 100 molecules of each; Gillespie paths of
# simulate(), every 0.1 time units) of 1e4, 1e5 and 1e6 rows, scored by
# lna_loglik() with the restarting method and with the filter (noise of sd
# 1 on both species), and fitted by lna_fit() on each (one start, one BFGS
# iteration: the objective, the points of its gradient and of the
# Hessian, the Newton steps that finish every run, and the fit object).
# Each case runs in a fresh process (measure_case.R), which loads the data
# and the model first; the figure is the peak resident memory of the call
# above that process, per row. The data frame itself (4 columns, 32 bytes
# a row) is in the process before the call; "beyond the data" also takes
# away one copy of the series in native layout (time and counts, 24 bytes
# a row), which a problem must hold.
#
#   Rscript bench/memory/memory_bench.R [ROWS...]     (with tovi installed)

suppressPackageStartupMessages(library(tovi))

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
here <- dirname(script)
sizes <- as.numeric(commandArgs(TRUE))
if (!length(sizes)) sizes <- c(1e4, 1e5, 1e6)
data_dir <- file.path(tempdir(), "memory-bench")
dir.create(data_dir, showWarnings = FALSE)

network <- reactions(make = "0 -> A", convert = "A -> B", death = "B -> 0")
rates <- c(make = 20, convert = 0.2, death = 0.2)
saveRDS(network, file.path(data_dir, "network.rds"))
saveRDS(rates, file.path(data_dir, "rates.rds"))
set.seed(11)
for (rows in sizes) {
  data <- simulate(network, nsim = 1, times = seq(0, by = 0.1, length.out = rows),
                   parameters = rates, initial = c(A = 100, B = 100))
  saveRDS(data, file.path(data_dir, sprintf("rows-%.0f.rds", rows)))
}
data_copy <- 8 * (1 + length(network$species))
data_bytes <- vapply(sizes, function(rows)
  as.numeric(utils::object.size(readRDS(file.path(data_dir, sprintf("rows-%.0f.rds", rows))))), 0)

measure <- function(case, rows) {
  line <- system2(file.path(R.home("bin"), "Rscript"),
                  c(shQuote(file.path(here, "measure_case.R")), shQuote(case),
                    format(rows, scientific = FALSE), shQuote(data_dir)),
                  stdout = TRUE)
  fields <- strsplit(line[length(line)], "\t", fixed = TRUE)[[1]]
  list(seconds = as.numeric(fields[[3]]), peak = as.numeric(fields[[4]]),
       r_heap = as.numeric(fields[[5]]))
}

cases <- c("loglik restarting", "loglik filter", "fit restarting", "fit filter")
cat("Peak memory of one call above the process holding the data, one series of ROWS rows\n")
cat(sprintf(paste("(threads: %d; 'beyond data' takes away %d bytes a row, one copy of the series;",
                  "'x data' is the peak over the size of the data frame; 'added row' is the",
                  "growth of the peak from the size above, per row)\n\n"),
            tovi:::thread_count(), data_copy))
cat(sprintf("%-18s %9s %8s %9s %10s %12s %7s %10s %11s\n", "case", "rows", "seconds",
            "peak MB", "bytes/row", "beyond data", "x data", "added row", "R heap/row"))
for (case in cases) {
  previous <- NULL
  for (i in seq_along(sizes)) {
    rows <- sizes[[i]]
    m <- measure(case, rows)
    added <- if (is.null(previous)) NA else (m$peak - previous$peak) / (rows - previous$rows)
    cat(sprintf("%-18s %9.0f %8.1f %9.1f %10.0f %12.0f %7.2f %10s %11.0f\n", case, rows,
                m$seconds, m$peak / 1e6, m$peak / rows, m$peak / rows - data_copy,
                m$peak / data_bytes[[i]], if (is.na(added)) "" else sprintf("%.0f", added),
                m$r_heap / rows))
    previous <- list(peak = m$peak, rows = rows)
  }
}
