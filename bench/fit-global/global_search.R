# How often the default fit finds the best optimum, over simulated data sets
# of four studies (datasets.R), each fitted from a deliberately poor start.
# The best optimum of a data set is the best end of 100 starts (a Latin
# hypercube within a factor of e^3 of the start), found in parallel under
# future::plan(multisession). Then the default fit of every data set is
# timed, by this revision and by an earlier one (today's, installed by
# install-baseline.sh into BASELINE_LIBRARY), one after the other in child
# processes with the same script (fit_times.R) on the same data.
#
#   Rscript global_search.R [data sets per study] [baseline library]
#
# Reported per study: the share of default fits that reach the best optimum
# (within 0.01 in log-likelihood) by each revision, how many of this
# revision's misses warned, and the median time per fit by each, with
# their ratio; then the bundled example's default fit against optim()'s
# BFGS on lna_loglik() measured in the same process, for both.

args <- commandArgs(TRUE)
count <- if (length(args) >= 1L) as.integer(args[1]) else 50L
baseline <- if (length(args) >= 2L) args[2] else ""
suppressPackageStartupMessages(library(tovi))
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
here <- dirname(script)
source(file.path(here, "datasets.R"))
work <- file.path(tempdir(), "fit-global")
dir.create(work, showWarnings = FALSE)
Sys.setenv(TOVI_CACHE_DIR = file.path(work, "cache"))

studies <- benchmark_studies()
sets <- unlist(lapply(names(studies), function(name)
  lapply(seq_len(count), function(seed)
    list(study = name, seed = seed, data = studies[[name]]$simulate(seed)))),
  recursive = FALSE)
datasets <- file.path(work, "datasets.rds")
saveRDS(sets, datasets)

# The references take most of the run; they are kept in build/ beside the
# benchmark, with the data sets and the package they were found with, and
# used again while those are the same.
references_file <- file.path(here, "..", "build", "fit-global-references.rds")
key <- list(sets = sets, package = as.character(packageVersion("tovi")),
            code = tools::md5sum(file.path(find.package("tovi"), "R", "tovi.rdb")))
kept <- if (file.exists(references_file)) readRDS(references_file)
workers <- as.integer(Sys.getenv("FIT_GLOBAL_WORKERS", max(1L, min(6L, parallel::detectCores() - 1L))))
future::plan(future::multisession, workers = workers)
started <- Sys.time()
best <- if (identical(kept$key, key)) kept$best else future.apply::future_vapply(sets, function(set) {
  options(tovi.threads = 1L)
  source(file.path(here, "datasets.R"))
  study <- benchmark_studies()[[set$study]]
  set.seed(1000 + set$seed)
  fit <- tryCatch(suppressWarnings(study_fit(study, set$data, multistart = 100)),
                  error = function(e) NULL)
  if (is.null(fit)) NA_real_ else fit$loglik
}, 0, future.packages = "tovi", future.seed = NULL)  # each task seeds itself
future::plan(future::sequential)
reference_minutes <- if (identical(kept$key, key)) kept$minutes else
  as.double(difftime(Sys.time(), started, units = "mins"))
dir.create(dirname(references_file), showWarnings = FALSE)
saveRDS(list(key = key, best = best, minutes = reference_minutes), references_file)

# The default fits, by each revision in a child process of its own.
times_of <- function(library, name) {
  out <- file.path(work, paste0(name, ".rds"))
  env <- if (nzchar(library)) paste0("R_LIBS=", library, ":", Sys.getenv("R_LIBS")) else
    character()
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(file.path(here, "fit_times.R"), datasets, out),
                    env = c(env, paste0("TOVI_CACHE_DIR=", file.path(work, paste0("cache-", name)))))
  if (status != 0) stop("the timing of ", name, " failed")
  readRDS(out)
}
current <- times_of("", "current")
today <- if (nzchar(baseline)) times_of(baseline, "baseline")

# The best optimum known for each data set: the reference's, or a default
# fit's where one went higher.
known <- pmax(best, current$fits$loglik, if (!is.null(today)) today$fits$loglik, na.rm = TRUE)
tolerance <- 0.01
reached <- function(fits) !is.na(fits$loglik) & fits$loglik >= known - tolerance
current$fits$reached <- reached(current$fits)
if (!is.null(today)) today$fits$reached <- reached(today$fits)

table <- do.call(rbind, lapply(names(studies), function(name) {
  mine <- current$fits[current$fits$study == name, ]
  row <- data.frame(study = name, data_sets = nrow(mine),
                    reached = mean(mine$reached),
                    misses = sum(!mine$reached),
                    misses_flagged = sum(!mine$reached & mine$warned),
                    seconds = median(mine$seconds))
  if (!is.null(today)) {
    theirs <- today$fits[today$fits$study == name, ]
    row$today_reached <- mean(theirs$reached)
    row$today_flagged <- sum(!theirs$reached & theirs$warned)
    row$today_seconds <- median(theirs$seconds)
    row$time_ratio <- row$seconds / row$today_seconds
  }
  row
}))
cat(sprintf("Default fits reaching the best of 100 starts (within %g in log-likelihood),\n",
            tolerance))
cat(sprintf("%d data sets per study; references in %.1f minutes on %d workers\n\n", count,
            reference_minutes, workers))
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("\nAll studies: %.1f %% reached (%d misses, %d of them flagged)%s\n",
            100 * mean(current$fits$reached), sum(!current$fits$reached),
            sum(!current$fits$reached & current$fits$warned),
            if (is.null(today)) "" else sprintf("; today %.1f %%",
                                                100 * mean(today$fits$reached))))
runs <- current$runs
if (!is.null(runs) && nrow(runs)) {
  runs$ratio <- runs$seconds / runs$good_seconds
  cat("\nOne local run of this revision: its time over the time of its evaluations that gave\n")
  cat("a value (runs of at least 1 ms), and the time of a run\n\n")
  timed <- runs[runs$good_seconds >= 1e-3, ]
  cost <- do.call(rbind, lapply(names(studies), function(name) {
    one <- timed[timed$study == name, ]
    all <- runs[runs$study == name, ]
    data.frame(study = name, runs = nrow(all), median_ratio = stats::median(one$ratio),
               p95_ratio = stats::quantile(one$ratio, 0.95, names = FALSE),
               above_2 = mean(one$ratio > 2), median_seconds = stats::median(all$seconds),
               p95_seconds = stats::quantile(all$seconds, 0.95, names = FALSE))
  }))
  print(format(cost, digits = 3), row.names = FALSE)
}
cat("\nBundled example, default fit against optim() BFGS on lna_loglik() (seconds)\n")
example <- rbind(cbind(revision = "this", current$example),
                 if (!is.null(today)) cbind(revision = "today", today$example))
example$ratio <- example$fit / example$peer
print(format(example, digits = 3), row.names = FALSE)
saveRDS(list(table = table, current = current, today = today, best = best),
        file.path(here, "..", "build", "fit-global-results.rds"))
