# The cost of events per interval, and the cost of a model without events
# against the revision before events came in.
#
# The bundled example (Lotka-Volterra, 61 rows, system size 200) and 40
# copies of its series, scored by lna_loglik():
#
#   plain      no events, counted exactly (the restarting method) and with
#              measurement noise (the filter), each timed by this revision
#              and by the baseline revision (BASELINE, by default the last
#              commit of main before events), each in a child process of
#              its own on one thread, the two taking turns TURNS times
#              (5 by default; the best of each is kept)
#   events     this revision with an event at every observation time's
#              midpoint (adding 0 prey: the same likelihood), so that every
#              interval stops and starts again once, against "plain" of
#              this revision in the same child
#
#   R_LIBS=.lib Rscript bench/likelihood/events_bench.R     (tovi installed)

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
this_file <- normalizePath(sub("^--file=", "", file_arg))
args <- commandArgs(TRUE)

if (length(args) && args[1] == "--child") {
  # One revision's timings: seconds per interval of each case, printed as
  # name=value lines.
  suppressPackageStartupMessages(library(tovi))
  options(tovi.threads = 1L)
  with_events <- "events" %in% names(formals(lna_loglik))
  lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                  death = "predator -> 0")
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
  times <- sort(unique(counts$time))
  midpoints <- data.frame(time = head(times, -1) + diff(times) / 2, species = "prey",
                          action = "add", value = 0)
  best_time <- function(f, reps) {
    f()
    min(vapply(1:7, function(r) system.time(for (i in seq_len(reps)) f(i))[["elapsed"]], 0)) /
      reps
  }
  big <- do.call(rbind, lapply(1:40, function(s)
    transform(counts, series = paste(s, counts$series))))
  for (set in list(list("example", counts, 400), list("example x40", big, 20))) {
    data <- set[[2]]
    intervals <- nrow(data) - length(unique(data$series))
    score <- function(noise = NULL, events = NULL) function(i = 0) {
      theta <- rates * (1 + 1e-9 * i)
      if (!is.null(noise)) theta <- c(theta, sd = 1)
      if (is.null(events))
        lna_loglik(lv, data, theta, system_size = 200, noise = noise) else
          lna_loglik(lv, data, theta, system_size = 200, noise = noise, events = events)
    }
    cost <- c(counted = best_time(score(), set[[3]]),
              filtered = best_time(score(noise = c(prey = "sd", predator = "sd")), set[[3]]))
    if (with_events) {
      stopifnot(all.equal(score()(), score(events = midpoints)(), tolerance = 1e-6))
      cost <- c(cost, counted_events = best_time(score(events = midpoints), set[[3]]),
                filtered_events = best_time(score(noise = c(prey = "sd", predator = "sd"),
                                                  events = midpoints), set[[3]]))
    }
    for (name in names(cost))
      cat(sprintf("%s|%s=%.10g\n", set[[1]], name, cost[[name]] / intervals))
  }
  quit(save = "no")
}

top <- system2("git", c("-C", dirname(this_file), "rev-parse", "--show-toplevel"), stdout = TRUE)
baseline <- Sys.getenv("BASELINE", "")
if (!nzchar(baseline))
  baseline <- system2("git", c("-C", top, "merge-base", "HEAD", "main"), stdout = TRUE)
baseline_lib <- file.path(top, "bench", "build", "events-baseline-lib")
status <- system2("sh", c(file.path(top, "bench", "fit-global", "install-baseline.sh"), baseline,
                          baseline_lib))
if (status != 0) stop("could not install the baseline revision ", baseline)

run_child <- function(library) {
  env <- if (nzchar(library)) paste0("R_LIBS=", library, ":", Sys.getenv("R_LIBS")) else
    paste0("R_LIBS=", Sys.getenv("R_LIBS"))
  lines <- system2("env", c(env, "Rscript", this_file, "--child"), stdout = TRUE)
  lines <- grep("=", lines, value = TRUE)
  stats::setNames(as.numeric(sub(".*=", "", lines)), sub("=.*", "", lines))
}
best <- function(runs) Reduce(function(a, b) pmin(a, b[names(a)]), runs)
this_runs <- list()
base_runs <- list()
turns <- as.integer(Sys.getenv("TURNS", "5"))
for (turn in seq_len(turns)) {
  this_runs[[turn]] <- run_child("")
  base_runs[[turn]] <- run_child(baseline_lib)
}
this <- best(this_runs)
base <- best(base_runs)
cat(sprintf("events_bench: this revision against %s (the best of %d turns), us per interval, one thread\n",
            substr(baseline, 1, 7), turns))
for (key in names(base)) {
  cat(sprintf("%-26s plain     this %7.2f  baseline %7.2f  %5.3f x baseline\n", key,
              1e6 * this[[key]], 1e6 * base[[key]], this[[key]] / base[[key]]))
}
for (key in grep("_events$", names(this), value = TRUE)) {
  plain <- sub("_events$", "", key)
  cat(sprintf("%-26s events    this %7.2f  plain   %7.2f  %5.3f x plain\n", key,
              1e6 * this[[key]], 1e6 * this[[plain]], this[[key]] / this[[plain]]))
}
