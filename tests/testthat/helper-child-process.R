# Scripts run in a child R process that reports its progress, a line at a
# time, in a status file, so that a test can interrupt it and read on.

# Starts Rscript on script with the status file and further arguments as its
# command-line arguments, on this session's library path, without waiting.
# Returns wait_for(lines, seconds): the status file's lines once it has at
# least that many, or whatever it has after that many seconds.
start_child <- function(script, status, ...) {
  system2(file.path(R.home("bin"), "Rscript"), c(script, status, ...),
          wait = FALSE, stdout = FALSE, stderr = FALSE,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  read_status <- function() if (file.exists(status)) readLines(status) else character(0)
  function(lines, seconds) {
    for (i in seq_len(seconds * 100)) {
      if (length(read_status()) >= lines) break
      Sys.sleep(0.01)
    }
    read_status()
  }
}

# Runs the child, which writes its process id and "started" as its first two
# lines, interrupts it a second after that, and returns its status lines once
# it has written `lines` of them. Should the interrupt not work, the child is
# killed rather than left running.
interrupt_child <- function(script, status, ..., lines = 4, seconds = 120) {
  wait_for <- start_child(script, status, ...)
  started <- wait_for(2, seconds)
  testthat::expect_identical(started[2], "started")
  on.exit(tools::pskill(as.integer(started[1]), tools::SIGKILL), add = TRUE)
  Sys.sleep(1)
  testthat::expect_true(tools::pskill(as.integer(started[1]), tools::SIGINT))
  wait_for(lines, seconds)
}

# interrupt_child() on a script made of lines, with args after the status
# file.
interrupted_script <- function(lines, args = character(), count, seconds = 120) {
  status <- tempfile("status-")
  script <- tempfile("script-", fileext = ".R")
  writeLines(lines, script)
  do.call(interrupt_child, c(list(script, status), as.list(args),
                             list(lines = count, seconds = seconds)))
}

# Interrupts, a second after it started, a child that makes problem (a line
# of code that sets `problem` from lv and counts, the Lotka-Volterra model
# and example) and evaluates it on two threads at 1e5 copies of the
# example's rates (`many`) with run (a line of code), after the lines of
# prepare. The child writes, after its pid and "started", "interrupted" or
# "finished", then the values of evaluate_points() at four of the points;
# returns those lines.
interrupted_lv_evaluation <- function(problem, run, prepare = character()) {
  interrupted_script(c(
    "library(tovi)",
    sprintf("options(tovi.cache_dir = '%s', tovi.threads = 2)", getOption("tovi.cache_dir")),
    "status <- commandArgs(TRUE)[1]",
    "lv <- reactions(birth = 'prey -> 2 prey', predation = 'prey + predator -> 2 predator',",
    "                death = 'predator -> 0')",
    "counts <- read.csv(tovi_example('lotka_volterra.csv'))",
    problem,
    "rates <- c(birth = 0.5, predation = 0.5, death = 0.3)",
    "many <- matrix(rates, 1e5, 3, byrow = TRUE, dimnames = list(NULL, names(rates)))",
    prepare,
    "writeLines(c(Sys.getpid(), 'started'), status)",
    sprintf("outcome <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')", run),
    "cat(outcome, '\\n', file = status, append = TRUE)",
    "again <- tovi:::evaluate_points(problem, many[1:4, ])",
    "cat(sprintf('%.17g', again), '\\n', file = status, append = TRUE)"
  ), count = 4)
}
