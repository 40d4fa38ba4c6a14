# Results that must not depend on the process or on earlier calls, the
# registered entry points, and interrupts of long likelihood evaluations.

test_that("a wrong argument count is an R error and the session goes on", {
  expect_error(.Call(C_calcdens, c(0.75, 0.8)),
               "Incorrect number of arguments \\(1\\), expecting 10 for 'calcdens'")
  expect_error(.Call(C_calclik, 1, 2, 3, 4, 5),
               "Incorrect number of arguments \\(5\\), expecting 12 for 'calclik'")
  expect_error(.Call(C_runmodel), "expecting 17 for 'runmodel'")
  expect_error(.Call(C_tovi_set_capture), "expecting 1 for 'tovi_set_capture'")
  res <- .Call(C_calcdens, 1, 0, 1, 0, 0, c(1, 1), 3L, 1e-8, 1e-8,
               test_model("immigration_death"))
  expect_length(res, 1)
})

test_that("a model library named tovi does not shadow the package's entry points", {
  skip_on_os("windows")
  # In a child process: a second DLL named "tovi" would change what
  # PACKAGE = "tovi" finds for the rest of this session.
  folder <- tempfile("shadow-")
  dir.create(folder)
  writeLines(c(
    "void tovi(int* neq, double* t, double* y, double* ydot, double* par)",
    "{",
    "    (void) neq; (void) t;",
    "    ydot[0] = par[0] - par[1] * y[0];",
    "    ydot[1] = -2.0 * par[1] * y[1] + par[0] + par[1] * y[0];",
    "    ydot[2] = -par[1] * y[2];",
    "}"), file.path(folder, "tovi.c"))
  code <- sprintf(r"(
    old <- setwd(%s)
    out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "tovi.c"),
                   stdout = TRUE, stderr = TRUE)
    setwd(old)
    dll <- dyn.load(file.path(%s, paste0("tovi", .Platform$dynlib.ext)))
    model <- getNativeSymbolInfo("tovi", PACKAGE = dll)$address
    names <- names(getLoadedDLLs())
    trajectory <- .Call(tovi:::C_calcdens, 1, 0, 2, 0, 0, c(4, 0.7), 3L, 1e-10, 1e-12, model)
    data <- as.double(rbind(c(0, 1, 2), c(2, 4, 5)))
    loglik <- .Call(tovi:::C_calclik, model, 2L, 3L, 1L, 1e-8, 1e-8, data, 3L, 2L,
                    c(0L, 1L), c(4, 0.7), 1L)
    list(names = names, phi = trajectory[[1]]$ODE, loglik = loglik)
  )", deparse1(folder), deparse1(folder))
  run <- run_children(code)
  expect_identical(run$outcome, "value", info = run$message)
  value <- run$value[[1]]
  expect_identical(sum(value$names == "tovi"), 2L)
  # phi' = k1 - k2 phi from 1: phi(2) = k1/k2 + (1 - k1/k2) exp(-2 k2).
  expect_equal(value$phi, 4 / 0.7 + (1 - 4 / 0.7) * exp(-1.4), tolerance = 1e-8)
  expect_true(is.finite(value$loglik))
})

# The blow-up of phi' = phi^2 at t = 1 and the calls around it.
blow_up_calls <- r"(
  model <- model_blow_up
  attempt <- function(expr) tryCatch(expr, error = conditionMessage)
  quiet <- function(expr) { utils::capture.output(value <- attempt(expr)); value }
  data <- c(0, 1, 0.5, 2, 0.9, 10, 2, 5, 3, 6)
  c(calcdens = quiet(.Call(tovi:::C_calcdens, 1, 0, c(0.5, 0.9, 2, 3), 0, 0, 1, 3L,
                            1e-6, 1e-6, model)),
    calcdens_zero_step = quiet(.Call(tovi:::C_calcdens, 1, 0, c(0.5, 0.9, 2, 3), 0, 0,
                                      1e300, 3L, 1e-6, 1e-6, model)),
    vapply(c(molecules = 0L, concentrations = 1L, by_interval = 3L, non_restarting = 4L),
           function(method) quiet(.Call(tovi:::C_calclik, model, 1L, 3L, 1L, 1e-6, 1e-6,
                                         data, 5L, 2L, 1L, 1, method)), ""))
)"

# Twenty calls of every kind before the blow-up: successes, refusals,
# solver failures, zero-length intervals and another model's stale state.
twenty_calls <- r"(
  lv <- model_lotka_volterra
  lv_data <- as.vector(rbind(c(0, 1, 2), c(10, 12, 9), c(5, 6, 7)))
  for (i in 1:4) {
    try(.Call(tovi:::C_calcdens, c(1, 0.5), 0, c(0.5, 1), c(0, 0), c(0, 0, 0), c(1, 1, 1), 7L,
              1e-6, 1e-8, lv), silent = TRUE)
    try(.Call(tovi:::C_calcdens, 1, 1e6, 1e6 + 1e-10, 0, 0, 1, 3L, 1e-6, 1e-6, model_blow_up),
        silent = TRUE)
    try(.Call(tovi:::C_calcdens, c(1, 0.5), 0, c(0, 0, 0), c(0, 0), c(0, 0, 0), c(1, 1, 1), 7L,
              -1, 1e-8, lv), silent = TRUE)
    try(.Call(tovi:::C_calcdens, c(1, 0.5), 0, c(0, 0, 0, 0, 0), c(0, 0), c(0, 0, 0),
              c(1, 1, 1), 7L, 1e-6, 1e-8, lv), silent = TRUE)
    utils::capture.output(try(.Call(tovi:::C_calclik, lv, 3L, 7L, 10L, 1e-6, 1e-8, lv_data, 3L,
                                    3L, c(1L, 2L, 1L), c(1, 0.1, 1), 4L), silent = TRUE))
  }
)"

test_that("the blow-up ends with the same R error in a fresh process and after 20 calls", {
  skip_on_os("windows")
  setup <- child_model_setup(c("blow_up", "lotka_volterra"))
  runs <- run_children(c(blow_up_calls, paste(twenty_calls, blow_up_calls)), setup = setup)
  expect_identical(runs$outcome, c("value", "value"), info = paste(runs$message))
  fresh <- runs$value[[1]]
  expect_identical(runs$value[[2]], fresh)
  # And in this session, after everything the suite has done so far.
  env <- new.env()
  eval(parse(text = setup), env)
  expect_identical(eval(parse(text = blow_up_calls), env), fresh)

  # Every one is the solver failure, naming the time reached short of the
  # pole and the time asked for beyond it.
  expect_match(fresh[["calcdens"]],
               "^error istate = -3\nthe integration from t = 0.9 stopped at t = 0.99999[0-9]* and did not reach t = 2$")
  expect_match(fresh[["calcdens_zero_step"]],
               "^error istate = -3\nthe integration from t = 0 stopped at t = 0 and did not reach t = 0.5$")
  for (method in c("molecules", "concentrations", "by_interval", "non_restarting"))
    expect_match(fresh[[method]], "^error istate = -3\nthe integration from t = 0(.9)? stopped at t = 0.99999[0-9]* and did not reach t = 2$",
                 info = method)
})

test_that("a model that leaves derivatives unset sees zeros, whatever ran before", {
  # partial_writer writes phi' only: V and m must stay where they start, in a
  # fresh process and after another model has filled the solver's memory.
  run_partial <- function() {
    .Call(C_calcdens, 1, 0, c(0.5, 1, 2), 0.25, 0.5, 2, 3L, 1e-8, 1e-8,
          test_model("partial_writer"))
  }
  first <- run_partial()
  lv <- test_model("lotka_volterra")
  .Call(C_calcdens, c(1, 0.5), 0, c(0.5, 1), c(3, 4), c(5, 6, 7), c(1, 1, 1), 7L, 1e-6, 1e-8, lv)
  second <- run_partial()
  expect_identical(second, first)
  for (k in seq_along(first)) {
    expect_identical(first[[k]]$VAR[1, 1], 0.5)
    expect_identical(first[[k]]$MEAN, 0.25)
  }
  expect_equal(first[[3]]$ODE, exp(-4), tolerance = 1e-6)
})

test_that("output times equal to the current time return the current state however often", {
  model <- test_model("lotka_volterra")
  for (i in 1:3) {
    res <- .Call(C_calcdens, c(1, 2), 3, rep(3, 12), c(7, 8), c(4, 5, 6), c(1, 1, 1), 7L,
                 1e-6, 1e-8, model)
    expect_length(res, 12)
    for (element in res) {
      expect_identical(element$ODE, c(1, 2))
      expect_identical(element$MEAN, c(7, 8))
    }
  }
  # A solver failure repeated in one session is the same failure every time.
  errors <- vapply(1:8, function(i) tryCatch(
    suppressWarnings(utils::capture.output(
      .Call(C_calcdens, 1, 1e6, 1e6 + 1e-10, 0, 0, c(1, 1), 3L, 1e-6, 1e-6,
            test_model("immigration_death")))),
    error = conditionMessage), "")
  expect_identical(unique(errors), errors[1])
  expect_match(errors[1], "^error istate = -3\n")
})

test_that("Ctrl-C stops a long likelihood evaluation within a fraction of a second", {
  skip_on_os("windows")
  model_library <- build_native("models", "lotka_volterra.c",
                                headers = "lna_moments.h")[["path"]]
  status <- tempfile("interrupt-")
  script <- tempfile("interrupt-", fileext = ".R")
  # 40,016 observations under the by-interval method, which integrates from
  # the first row again for every interval: many minutes of work, and no
  # loop in it stops by itself.
  writeLines(c(
    "library(tovi)",
    "args <- commandArgs(TRUE)",
    "status <- args[1]",
    "dll <- dyn.load(args[2])",
    "model <- getNativeSymbolInfo('lotka_volterra', PACKAGE = dll)$address",
    "rows <- 40016L",
    "data <- as.double(rbind(seq(0, by = 0.01, length.out = rows),",
    "  rep(c(100, 90), length.out = rows), rep(c(50, 60), length.out = rows)))",
    "loglik <- function(method, rows) .Call('calclik', model, 3L, 7L, 100L, 1e-6, 1e-6,",
    "  data, rows, 3L, c(1L, 2L, 1L), c(0.5, 0.5, 0.3), method, PACKAGE = 'tovi')",
    "writeLines(c(Sys.getpid(), 'started'), status)",
    "outcome <- tryCatch({ capture.output(loglik(3L, rows)); 'finished' },",
    "                    interrupt = function(e) 'interrupted')",
    "cat(outcome, sprintf('%.3f', as.numeric(Sys.time())), '\\n', file = status, append = TRUE)",
    "capture.output(value <- loglik(1L, 10L))",
    "cat(sprintf('%.17g', value), '\\n', file = status, append = TRUE)"
  ), script)
  wait_for <- start_child(script, status, model_library)
  started <- wait_for(2, 60)
  expect_identical(started[2], "started")
  on.exit(tools::pskill(as.integer(started[1]), tools::SIGKILL), add = TRUE)
  Sys.sleep(1.5)
  sent <- Sys.time()
  expect_true(tools::pskill(as.integer(started[1]), tools::SIGINT))
  lines <- wait_for(4, 60)
  outcome <- strsplit(trimws(lines[3]), " ")[[1]]
  expect_identical(outcome[1], "interrupted")
  expect_lt(as.numeric(outcome[2]) - as.numeric(sent), 0.5)
  # The session goes on: the same evaluation on ten rows, as in this session.
  rows <- 10L
  data <- as.double(rbind(seq(0, by = 0.01, length.out = rows),
                          rep(c(100, 90), length.out = rows), rep(c(50, 60), length.out = rows)))
  capture.output(expected <- .Call(C_calclik, test_model("lotka_volterra"), 3L, 7L, 100L,
                                   1e-6, 1e-6, data, rows, 3L, c(1L, 2L, 1L),
                                   c(0.5, 0.5, 0.3), 1L))
  expect_identical(as.numeric(lines[4]), expected)
})

test_that("an interrupted fit reaches the caller as R's interrupt under any future plan", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                  death = "predator -> 0")
  expected <- lna_loglik(lv, counts, c(0.5, 0.5, 0.3), system_size = 200)
  for (plan in c("future::sequential", "future::multisession, workers = 2")) {
    # Eight starts of a fit to eighty series, each start some seconds of
    # work even with the faster solver steps; the child is interrupted a
    # second after it begins them. future cannot stop the workers' running
    # tasks, so the child ends them itself.
    lines <- interrupted_script(c(
      "library(tovi)",
      sprintf("options(tovi.cache_dir = '%s')", getOption("tovi.cache_dir")),
      sprintf("Sys.setenv(TOVI_CACHE_DIR = '%s')", getOption("tovi.cache_dir")),
      "status <- commandArgs(TRUE)[1]",
      "lv <- reactions(birth = 'prey -> 2 prey', predation = 'prey + predator -> 2 predator',",
      "                death = 'predator -> 0')",
      "counts <- read.csv(tovi_example('lotka_volterra.csv'))",
      "many <- do.call(rbind, lapply(1:80, function(s) cbind(series = s, counts)))",
      "start <- c(birth = 0.4, predation = 0.4, death = 0.4)",
      "starts <- matrix(start, 8, 3, byrow = TRUE, dimnames = list(NULL, names(start)))",
      sprintf("future::plan(%s)", plan),
      "pids <- future::value(lapply(1:2, function(i) future::future({ Sys.sleep(0.2); Sys.getpid() })))",
      "workers <- setdiff(unlist(pids), Sys.getpid())",
      "writeLines(c(Sys.getpid(), 'started'), status)",
      "outcome <- tryCatch({",
      "  lna_fit(lv, many, start, system_size = 200, multistart = starts); 'finished'",
      "}, interrupt = function(e) 'interrupted',",
      "   error = function(e) paste('error of class', class(e)[1]))",
      "cat(outcome, '\\n', file = status, append = TRUE)",
      "if (length(workers)) tools::pskill(workers, tools::SIGKILL)",
      "try(future::plan(future::sequential), silent = TRUE)",
      "value <- lna_loglik(lv, counts, c(0.5, 0.5, 0.3), system_size = 200)",
      "cat(sprintf('%.17g', value), '\\n', file = status, append = TRUE)"
    ), count = 4)
    expect_identical(trimws(lines[3]), "interrupted", info = plan)
    expect_identical(as.numeric(lines[4]), expected, info = plan)
  }
})

test_that("future's report of an interrupted future becomes R's interrupt again", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  # Versions of future that catch an interrupt of a future's evaluation
  # report it as this error; here a task raises it itself.
  interrupted <- function(x, tick)
    stop(structure(class = c("FutureInterruptError", "FutureError", "error", "condition"),
                   list(message = "a future was interrupted", call = NULL)))
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  seen <- character()
  outcome <- tryCatch(
    withCallingHandlers(map_tasks(1:2, interrupted, budget = 1L),
                        interrupt = function(e) seen <<- c(seen, "calling handler")),
    interrupt = function(e) "interrupt", error = function(e) class(e)[1])
  expect_identical(outcome, "interrupt")
  expect_identical(seen, "calling handler")
  # Any other error of a task stays that error.
  failing <- function(x, tick) stop("a task failed")
  expect_error(map_tasks(1:2, failing, budget = 1L), "a task failed")
})
