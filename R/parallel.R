# Independent pieces of work (fits from several starts, profile walks) run
# through future.apply when it is installed, so that future::plan() decides
# where they run: in this process, on this machine's cores, or on a cluster;
# plain lapply otherwise. Models travel to the workers and find their
# compiled code there. `work(x, tick, ...)`
# calls tick() once per unit of work it does, out of a budget of `budget`
# units per element; what an element leaves of its budget is counted when it
# ends. Progress goes through progressr when that is installed. `work` must
# not draw random numbers: no seeds are set up for it.
map_tasks <- function(X, work, ..., budget) {
  tick <- if (requireNamespace("progressr", quietly = TRUE))
    progressr::progressor(steps = budget * length(X)) else function(...) invisible()
  if (requireNamespace("future.apply", quietly = TRUE))
    as_interrupt(future.apply::future_lapply(X, run_task, .budget = budget, .work = work,
                                             .tick = tick, ..., future.packages = "tovi",
                                             future.seed = FALSE))
  else
    lapply(X, run_task, .budget = budget, .work = work, .tick = tick, ...)
}

# Evaluates expr, turning the error by which future reports an interrupted
# future (FutureInterruptError, whatever the plan) back into the interrupt
# it was: a caller's tryCatch(interrupt = ) and withCallingHandlers() see
# R's own condition, and with no handler for it the call ends as an
# interrupt at the prompt does.
as_interrupt <- function(expr) {
  withCallingHandlers(expr, FutureInterruptError = function(e) {
    signalCondition(structure(class = c("interrupt", "condition"), list()))
    invokeRestart("abort")
  })
}

run_task <- function(x, .budget, .work, .tick, ...) {
  done <- 0L
  value <- .work(x, tick = function() {
    done <<- done + 1L
    .tick()
  }, ...)
  if (done < .budget) .tick(amount = .budget - done)
  value
}
