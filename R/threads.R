#' Threads of the likelihood evaluations
#'
#' The library evaluates the log-likelihood at many parameter points at once
#' (the points of a gradient of [lna_fit()], those of its Hessian) and
#' spreads the work over worker threads. Where the data count every species
#' exactly, the pieces are the points, the independent series of the data
#' and, under the restarting methods, runs of observation intervals of one
#' series, so that even a single evaluation of a large model uses them.
#' Where an observation model is given (`observe`, `noise`, `initial`, or
#' missing values), the pieces are the points and the series: the filter
#' carries its state from one interval of a series to the next, so a series
#' is not cut, and the start of each series (which may depend on the
#' parameters that `noise` and `initial` name) is worked out in R before the
#' threads start. The values do not depend on the number of threads: the
#' pieces are cut the same way whatever their number, and each point's
#' log-likelihood is added up in their order once all the work is done.
#' Threads are started only where the previous evaluation says the work
#' repays starting them, so small models run on one.
#'
#' The number of threads is taken from the option `tovi.threads`, else from
#' the environment variable `TOVI_THREADS`, else it is 2 (1 on a machine
#' with a single core): a default that leaves room for other work on a
#' shared machine and in an interactive session. It must be a positive whole
#' number. When fits run on several [future::plan()] workers at once, each
#' worker uses this many threads of its own, so `options(tovi.threads = 1)`
#' is often the better choice there.
#'
#' @name tovi_threads
#' @examples
#' old <- options(tovi.threads = 4)
#' getOption("tovi.threads")
#' options(old)
NULL

# The number of threads for likelihood evaluations (see ?tovi_threads).
thread_count <- function() {
  value <- getOption("tovi.threads")
  what <- "option 'tovi.threads'"
  arg <- "tovi.threads"
  if (is.null(value)) {
    text <- Sys.getenv("TOVI_THREADS")
    if (!nzchar(text)) return(default_thread_count())
    what <- "environment variable TOVI_THREADS"
    arg <- "TOVI_THREADS"
    value <- suppressWarnings(as.numeric(text))
    if (!grepl("^\\s*[0-9]+\\s*$", text)) value <- NA_real_
  }
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || value < 1 ||
      value != round(value) || value > 1024)
    tovi_stop("argument",
              sprintf("the %s must be a positive whole number of threads (at most 1024), not %s",
                      what, paste(format(value), collapse = " ")), arg = arg)
  as.integer(value)
}

default_thread_count <- local({
  cores <- NULL
  function() {
    if (is.null(cores))
      cores <<- tryCatch(parallel::detectCores(logical = TRUE), error = function(e) NA_integer_)
    if (is.na(cores) || cores < 2L) 1L else 2L
  }
})
