# This revision against an earlier one on the hot paths of make bench: the
# native contracts (calclik for every method, calcdens, runmodel's fits),
# the R layer (trajectories, log-likelihoods by every method and the
# filter, fits, a profile, simulation, gradients by sensitivities, the stiff
# chain at 16 and 32 species) and the solver of bench/'s stiff set (the
# bench binary built from each revision's sources, lsoda alone).
#
# The R cases run in child processes of cases.R, one per revision and round,
# with the baseline's library (fit-global/install-baseline.sh) first on
# R_LIBS or not; the solver runs as `bench --profile N PROBLEM`, one process
# per problem, revision and round, timed from outside. The two revisions
# alternate which goes first, round by round. The machine is shared, so a
# time is the least of its rounds: other load only ever adds to it. Both
# revisions get the same inputs: the data sets are made once here, the
# hand-written test models compiled once here.
#
# Reported per case: both times, their ratio, the relative difference of the
# values (max |current - baseline| / max |baseline| over the case's values:
# log-likelihoods, estimates, moments, paths; for the solver its counts of
# steps, right-hand sides and Jacobians), and a flag where the ratio exceeds
# 1.05. Every round's times are kept in revisions-results.rds beside
# BASELINE_LIBRARY. Where this revision can forget a model's rate laws, its cases are
# timed unchecked as well; for each flagged case the table below the first
# gives the unchecked time and the share of the slowdown the check explains.
#
#   Rscript revisions.R BASELINE_LIBRARY BASELINE_BENCH CURRENT_BENCH [rounds]
#                                                           (with tovi installed)

args <- commandArgs(TRUE)
if (length(args) < 3)
  stop("usage: Rscript revisions.R BASELINE_LIBRARY BASELINE_BENCH CURRENT_BENCH [rounds]")
baseline_library <- normalizePath(args[1])
benches <- c(baseline = normalizePath(args[2]), current = normalizePath(args[3]))
rounds <- if (length(args) >= 4) as.integer(args[4]) else 5L
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- normalizePath(file.path(dirname(script), ".."))
work <- file.path(tempdir(), "revisions")
results_file <- file.path(dirname(baseline_library), "revisions-results.rds")
dir.create(work, showWarnings = FALSE)
threshold <- 1.05
solver_seconds <- 0.4  # per process: enough integrations that the start-up is lost in them

suppressPackageStartupMessages(library(tovi))
options(tovi.cache_dir = file.path(work, "cache-inputs"))
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "scaling", "chain.R"))

# ---- The shared inputs ------------------------------------------------------

# The hand-written test models, compiled once for both revisions.
models_dir <- file.path(bench_dir, "..", "tests", "testthat", "models")
compile_test_model <- function(name) {
  build_dir <- file.path(work, "models")
  dir.create(build_dir, showWarnings = FALSE)
  file.copy(file.path(models_dir, c(paste0(name, ".c"), "lna_moments.h")), build_dir,
            overwrite = TRUE)
  old <- setwd(build_dir)
  on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", paste0(name, .Platform$dynlib.ext), paste0(name, ".c")),
                    stdout = FALSE)
  if (status != 0) stop("could not compile the test model ", name)
  file.path(build_dir, paste0(name, .Platform$dynlib.ext))
}

chain_sizes <- c(chain16 = 16L, chain32 = 32L)
inputs <- list(
  models = lapply(c(lotka_volterra = "lotka_volterra", stiff_chain = "stiff_chain"),
                  compile_test_model),
  lv_data = read.csv(tovi_example("lotka_volterra.csv")),
  lv_benchmark_data = benchmark_observations(),
  lv_theta = c(birth = 0.5, predation = 0.5, death = 0.3),
  lv_size = 200L,
  lv_start = c(0.4, 0.6, 0.4),
  lv_start_named = c(birth = 0.4, predation = 0.4, death = 0.4),
  chain_data = lapply(chain_sizes, function(n) chain_data(stiff_chain_network(n), n))
)
inputs_file <- file.path(work, "inputs.rds")
saveRDS(inputs, inputs_file)

# ---- The runs ---------------------------------------------------------------

r_cases <- function(revision, round) {
  out <- file.path(work, sprintf("%s-%d.rds", revision, round))
  env <- c(if (revision == "baseline")
             paste0("R_LIBS=", baseline_library, ":", Sys.getenv("R_LIBS")),
           paste0("TOVI_CACHE_DIR=", file.path(work, paste0("cache-", revision))))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(file.path(bench_dir, "revisions", "cases.R"), bench_dir, inputs_file, out),
                    env = env)
  if (status != 0) stop("the R cases of ", revision, " failed")
  readRDS(out)
}

# The solver's lines of `bench --profile count [problem]`, and the seconds
# the process took.
run_bench <- function(revision, count, problem = NULL) {
  elapsed <- system.time(
    lines <- system2(benches[[revision]], c("--profile", count, shQuote(problem)),
                     stdout = TRUE, stderr = FALSE)
  )[["elapsed"]]
  if (!is.null(attr(lines, "status"))) stop("bench of ", revision, " failed on ", problem)
  list(seconds = elapsed, lines = grep("^profiled", lines, value = TRUE))
}

# "profiled 1 lsoda integrations of NAME at rtol 1e-06: S steps, R rhs, J jacs each"
profiled_names <- function(lines) unique(sub("^profiled \\d+ lsoda integrations of (.*) at rtol.*", "\\1", lines))
profiled_counts <- function(lines)
  as.numeric(unlist(regmatches(lines, gregexpr("\\d+(?= (steps|rhs|jacs))", lines, perl = TRUE))))

problems <- intersect(profiled_names(run_bench("current", 1)$lines),
                      profiled_names(run_bench("baseline", 1)$lines))
# Integrations per process: grown until a process of this revision lasts
# solver_seconds, so that its start-up (a few milliseconds) is lost in them.
repeats_for <- function(problem) {
  count <- 1
  repeat {
    seconds <- run_bench("current", count, problem)$seconds
    if (seconds >= solver_seconds) return(count)
    count <- ceiling(count * min(10, 1.2 * solver_seconds / max(seconds, 1e-3)))
  }
}
repeats <- vapply(problems, repeats_for, 0)

order_of <- function(round) if (round %% 2 == 1) c("baseline", "current") else c("current", "baseline")
r_runs <- list(baseline = list(), current = list())
solver_runs <- list(baseline = list(), current = list())
for (round in seq_len(rounds)) {
  for (revision in order_of(round))
    r_runs[[revision]][[round]] <- r_cases(revision, round)
  for (p in problems)
    for (revision in order_of(round))
      solver_runs[[revision]][[p]][[round]] <- run_bench(revision, repeats[[p]], p)
  cat(sprintf("round %d of %d done (%s)\n", round, rounds, format(Sys.time(), "%H:%M:%S")))
}

# ---- The table --------------------------------------------------------------

relative_difference <- function(current, baseline) {
  if (is.null(current) || is.null(baseline) || length(current) != length(baseline))
    return(NA_real_)
  scale <- max(abs(baseline))
  if (scale == 0) return(max(abs(current)))
  max(abs(current - baseline)) / scale
}
least <- function(runs, name, field) min(vapply(runs, function(r) r[[name]][[field]], 0))

r_names <- names(r_runs$current[[1]])
both <- r_names[vapply(r_names, function(name)
  is.na(r_runs$current[[1]][[name]]$error) && !is.null(r_runs$baseline[[1]][[name]]) &&
    is.na(r_runs$baseline[[1]][[name]]$error), TRUE)]
missing <- setdiff(r_names, both)
table <- data.frame(
  case = both,
  group = vapply(both, function(name) r_runs$current[[1]][[name]]$group, ""),
  baseline_ms = vapply(both, function(name) least(r_runs$baseline, name, "ms"), 0),
  current_ms = vapply(both, function(name) least(r_runs$current, name, "ms"), 0),
  unchecked_ms = vapply(both, function(name) least(r_runs$current, name, "unchecked_ms"), 0),
  rel_difference = vapply(both, function(name)
    relative_difference(r_runs$current[[1]][[name]]$value, r_runs$baseline[[1]][[name]]$value), 0),
  stringsAsFactors = FALSE)
solver <- data.frame(
  case = paste("solver,", problems),
  group = "solver",
  baseline_ms = vapply(problems, function(p)
    1e3 * min(vapply(solver_runs$baseline[[p]], `[[`, 0, "seconds")) / repeats[[p]], 0),
  current_ms = vapply(problems, function(p)
    1e3 * min(vapply(solver_runs$current[[p]], `[[`, 0, "seconds")) / repeats[[p]], 0),
  unchecked_ms = NA_real_,
  rel_difference = vapply(problems, function(p)
    relative_difference(profiled_counts(solver_runs$current[[p]][[1]]$lines),
                        profiled_counts(solver_runs$baseline[[p]][[1]]$lines)), 0),
  stringsAsFactors = FALSE)
table <- rbind(table, solver)
table$ratio <- table$current_ms / table$baseline_ms
table$flag <- ifelse(table$ratio > threshold, sprintf("> %.2f", threshold), "")
rownames(table) <- NULL

cat(sprintf("\nThis revision against the baseline (%s), least of %d rounds, one thread;\n",
            basename(baseline_library), rounds))
cat("ratio: this revision's time / the baseline's; rel_difference: of the values\n")
cat("(for the solver: of its counts of steps, right-hand sides and Jacobians)\n\n")
cat(sprintf("%-46s %-16s %12s %12s %7s %9s %s\n", "case", "group", "baseline ms",
            "current ms", "ratio", "rel diff", "flag"))
cat(sprintf("%-46s %-16s %12.4g %12.4g %7.3f %9.2g %s\n", table$case, table$group,
            table$baseline_ms, table$current_ms, table$ratio, table$rel_difference, table$flag),
    sep = "")
cat(sprintf("\nsolver: ms per process of `bench --profile N PROBLEM` / N (both tolerance levels), N = %s\n",
            paste(sprintf("%d (%s)", repeats, problems), collapse = ", ")))
if (length(missing))
  cat("\nnot timed (failing in one revision): ",
      paste(vapply(missing, function(name) {
        error <- c(r_runs$current[[1]][[name]]$error, r_runs$baseline[[1]][[name]]$error)
        sprintf("%s (%s)", name, paste(stats::na.omit(error), collapse = "; "))
      }, ""), collapse = "; "), "\n", sep = "")

flagged <- table[table$ratio > threshold, ]
if (nrow(flagged)) {
  cat("\nFlagged cases with the rate laws unchecked in this revision (where it can forget them):\n")
  cat("explained: the share of the slowdown that the rate-law check accounts for,\n")
  cat("(current - unchecked) / (current - baseline)\n\n")
  flagged$unchecked_ratio <- flagged$unchecked_ms / flagged$baseline_ms
  flagged$explained <- (flagged$current_ms - flagged$unchecked_ms) /
    (flagged$current_ms - flagged$baseline_ms)
  cat(sprintf("%-46s %7s %12s %15s %9s\n", "case", "ratio", "unchecked ms",
              "unchecked ratio", "explained"))
  cat(sprintf("%-46s %7.3f %12.4g %15.3f %9s\n", flagged$case, flagged$ratio,
              flagged$unchecked_ms, flagged$unchecked_ratio,
              ifelse(is.na(flagged$explained), "no check",
                     sprintf("%.0f %%", 100 * flagged$explained))), sep = "")
}
saveRDS(list(table = table, r_runs = r_runs, solver_runs = solver_runs, repeats = repeats),
        results_file)
