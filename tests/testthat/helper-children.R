# R code run in child R processes, so that a call that kills R (or never
# returns) is counted instead of ending the test session.
#
# run_children(codes, setup, after, timeout) runs each element of codes in a
# fresh R process of its own, several at a time: the process loads tovi,
# evaluates setup (shared set-up code, e.g. loading test models), then the
# case, then after (a call that must work, to show that the session goes
# on). It returns a data frame with one row per case:
#   outcome  "value", "error", "crash" (the process died) or "hang" (killed
#            after timeout seconds)
#   message  the error message, or the deparsed value
#   value    (list column) the value, for "value"
#   goes_on  whether `after` worked in the same process
# The children use callr when it is installed, else Rscript under timeout(1).

child_libpaths <- function() .libPaths()

child_main <- function(code, setup, after) {
  suppressPackageStartupMessages(library(tovi))
  env <- globalenv()
  eval(parse(text = setup), envir = env)
  out <- tryCatch({
    value <- withVisible(eval(parse(text = code), envir = env))$value
    list(outcome = "value", message = paste(deparse(value, nlines = 3L), collapse = " "),
         value = value)
  }, error = function(e) list(outcome = "error", message = conditionMessage(e), value = NULL))
  out$goes_on <- tryCatch({
    eval(parse(text = after), envir = env)
    TRUE
  }, error = function(e) FALSE)
  out
}

run_children <- function(codes, setup = "", after = "NULL", timeout = 60, workers = 12) {
  results <- vector("list", length(codes))
  pending <- seq_along(codes)
  # TOVI_TEST_NO_CALLR=true tries the Rscript way where callr is installed.
  use_callr <- requireNamespace("callr", quietly = TRUE) &&
    !identical(Sys.getenv("TOVI_TEST_NO_CALLR"), "true")
  while (length(pending)) {
    batch <- pending[seq_len(min(workers, length(pending)))]
    pending <- setdiff(pending, batch)
    started <- lapply(batch, function(k) {
      if (use_callr) start_callr_child(codes[[k]], setup, after)
      else start_rscript_child(codes[[k]], setup, after, timeout)
    })
    deadline <- Sys.time() + timeout
    for (i in seq_along(batch)) {
      results[[batch[i]]] <- finish_child(started[[i]], deadline)
    }
  }
  data.frame(
    outcome = vapply(results, `[[`, "", "outcome"),
    message = vapply(results, function(r) as.character(r$message)[1], ""),
    value = I(lapply(results, `[[`, "value")),
    goes_on = vapply(results, function(r) isTRUE(r$goes_on), NA),
    stringsAsFactors = FALSE
  )
}

start_callr_child <- function(code, setup, after) {
  list(kind = "callr",
       process = callr::r_bg(child_main, list(code = code, setup = setup, after = after),
                             libpath = child_libpaths(), stdout = NULL, stderr = NULL,
                             supervise = TRUE))
}

start_rscript_child <- function(code, setup, after, timeout) {
  files <- tempfile(c("child-", "child-"), fileext = c(".R", ".rds"))
  writeLines(c(
    deparse(call("<-", as.name("child_main"), child_main)),
    sprintf("out <- child_main(%s, %s, %s)", deparse1(code), deparse1(setup), deparse1(after)),
    sprintf("saveRDS(out, %s)", deparse1(files[2]))
  ), files[1])
  status_file <- tempfile("child-status-")
  # timeout(1) kills a child that hangs (exit status 137); the status file
  # tells a finished child from a running one.
  command <- sprintf("R_LIBS=%s timeout -s KILL %d %s %s > /dev/null 2>&1; echo $? > %s",
                     shQuote(paste(child_libpaths(), collapse = ":")), as.integer(timeout),
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(files[1]),
                     shQuote(status_file))
  system(paste("(", command, ") &"), wait = TRUE)
  list(kind = "rscript", result = files[2], status = status_file)
}

finish_child <- function(child, deadline) {
  if (child$kind == "callr") {
    p <- child$process
    remaining <- as.numeric(difftime(deadline, Sys.time(), units = "secs"))
    p$wait(max(0, remaining) * 1000)
    if (p$is_alive()) {
      p$kill()
      return(list(outcome = "hang", message = "killed after the timeout"))
    }
    result <- tryCatch(p$get_result(), error = function(e) e)
    if (inherits(result, "error"))
      return(list(outcome = "crash", message = paste("the child died:",
                                                     conditionMessage(result))))
    return(result)
  }
  # timeout(1) ends the child by then; the margin covers R's start-up.
  while (!file.exists(child$status) && Sys.time() < deadline + 30) Sys.sleep(0.05)
  Sys.sleep(0.05)
  status <- if (file.exists(child$status)) readLines(child$status) else "137"
  if (identical(status, "137"))
    return(list(outcome = "hang", message = "killed after the timeout"))
  if (!file.exists(child$result))
    return(list(outcome = "crash", message = paste("the child died, exit status", status)))
  readRDS(child$result)
}

# The libraries of the test models, for a child to dyn.load: setup code that
# binds model_<name> to each model's address.
child_model_setup <- function(names) {
  lines <- vapply(names, function(name) {
    dll <- build_native("models", paste0(name, ".c"), headers = "lna_moments.h")
    sprintf("model_%s <- getNativeSymbolInfo(%s, PACKAGE = dyn.load(%s))$address",
            name, deparse1(name), deparse1(dll[["path"]]))
  }, "")
  paste(lines, collapse = "\n")
}

# An Rscript started in the background on script, which reports through the
# file status (its first argument; args follow). wait_for(lines, seconds)
# waits until the file has that many lines, or the time is up, and returns
# the lines it has.
background_rscript <- function(script, status, ...) {
  system2(file.path(R.home("bin"), "Rscript"), c(script, status, ...),
          wait = FALSE, stdout = FALSE, stderr = FALSE,
          env = paste0("R_LIBS=", paste(child_libpaths(), collapse = ":")))
  read_status <- function() if (file.exists(status)) readLines(status) else character(0)
  list(wait_for = function(lines, seconds) {
    for (i in seq_len(seconds * 100)) {
      if (length(read_status()) >= lines) break
      Sys.sleep(0.01)
    }
    read_status()
  })
}

# Runs the lines as such a script, which writes its process id and
# "started" when its long work begins, interrupts it a second later
# (SIGINT, as Ctrl-C does), and returns the status lines once there are
# count of them. Should the interrupt not work, the process is killed on the
# way out.
interrupted_script <- function(lines, args = character(), count, seconds = 120) {
  status <- tempfile("status-")
  script <- tempfile("script-", fileext = ".R")
  writeLines(lines, script)
  child <- do.call(background_rscript, c(list(script, status), as.list(args)))
  started <- child$wait_for(2, seconds)
  expect_identical(started[2], "started")
  on.exit(tools::pskill(as.integer(started[1]), tools::SIGKILL), add = TRUE)
  Sys.sleep(1)
  expect_true(tools::pskill(as.integer(started[1]), tools::SIGINT))
  child$wait_for(count, seconds)
}
