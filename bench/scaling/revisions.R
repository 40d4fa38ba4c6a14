# One log-likelihood evaluation of the stiff chain (restarting method, 30
# intervals, rtol = atol = 1e-8, one thread) at 16 to 64 species, by this
# revision and by an earlier one (installed by fit-global/install-baseline.sh
# into BASELINE_LIBRARY), each in child processes of its own running
# chain_times.R, the two alternating for several rounds. The machine is
# shared, so a time is the least of its rounds: the other load only ever
# adds to it.
#
# Reported per size: both times, their ratio and the relative difference of
# the two log-likelihoods; then the exponent of growth in n of each revision
# between successive sizes and from the first size to the last.
#
#   Rscript revisions.R BASELINE_LIBRARY [sizes] [rounds]     (with tovi installed)

args <- commandArgs(TRUE)
if (length(args) < 1) stop("usage: Rscript revisions.R BASELINE_LIBRARY [sizes] [rounds]")
baseline <- normalizePath(args[1])
sizes <- if (length(args) >= 2) args[2] else "16,32,48,64"
rounds <- if (length(args) >= 3) as.integer(args[3]) else 3L
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- normalizePath(file.path(dirname(script), ".."))
work <- file.path(tempdir(), "scaling-revisions")
dir.create(work, showWarnings = FALSE)

times_of <- function(library, name, round) {
  out <- file.path(work, sprintf("%s-%d.rds", name, round))
  env <- c(if (nzchar(library)) paste0("R_LIBS=", library, ":", Sys.getenv("R_LIBS")),
           paste0("TOVI_CACHE_DIR=", file.path(work, paste0("cache-", name))))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(file.path(bench_dir, "scaling", "chain_times.R"), bench_dir, sizes, out),
                    env = env)
  if (status != 0) stop("the timing of ", name, " failed")
  readRDS(out)
}

runs <- list(current = list(), baseline = list())
for (round in seq_len(rounds)) {
  runs$baseline[[round]] <- times_of(baseline, "baseline", round)
  runs$current[[round]] <- times_of("", "current", round)
  cat(sprintf("round %d of %d done\n", round, rounds))
}
least <- function(tables) do.call(pmin, lapply(tables, `[[`, "ms"))
current <- runs$current[[1]]
table <- data.frame(n = current$n, equations = current$n * (current$n + 5) / 2,
                    baseline_ms = least(runs$baseline), current_ms = least(runs$current))
table$ratio <- table$current_ms / table$baseline_ms
table$rel_difference <- abs(current$value - runs$baseline[[1]]$value) /
  abs(runs$baseline[[1]]$value)

cat("\nLNA likelihood of the stiff chain (restarting method, rtol = atol = 1e-8, one thread),\n")
cat(sprintf("least of %d rounds; ratio: this revision's time / the baseline's\n\n", rounds))
print(format(table, digits = 3), row.names = FALSE)
if (nrow(table) > 1) {
  exponent <- function(ms, from, to) log(ms[to] / ms[from]) / log(table$n[to] / table$n[from])
  steps <- seq_len(nrow(table) - 1)
  growth <- data.frame(from = c(table$n[steps], table$n[1]),
                       to = c(table$n[steps + 1], table$n[nrow(table)]),
                       baseline = c(exponent(table$baseline_ms, steps, steps + 1),
                                    exponent(table$baseline_ms, 1, nrow(table))),
                       current = c(exponent(table$current_ms, steps, steps + 1),
                                   exponent(table$current_ms, 1, nrow(table))))
  cat("\nexponent of growth in n (the last row: first size to last)\n\n")
  print(format(growth, digits = 3), row.names = FALSE)
}
