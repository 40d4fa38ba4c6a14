# The default fit of every data set of the global-search benchmark, timed,
# with the tovi found first on the library path (this revision's, or an
# earlier one's installed by install-baseline.sh), so that both are timed by
# the same script on the same data. Also times the default fit of the
# bundled example and, as the peer measured in the same process, optim()'s
# BFGS on lna_loglik() from the same start.
#
#   Rscript fit_times.R DATASETS.rds OUT.rds
#
# Writes a data frame of fits (study, data set, log-likelihood, whether it
# warned of its convergence or search, seconds) and the bundled example's
# times.

args <- commandArgs(TRUE)
suppressPackageStartupMessages(library(tovi))
options(tovi.threads = 1L)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(dirname(script), "datasets.R"))
studies <- benchmark_studies()
sets <- readRDS(args[1])

# A fit's result and whether it warned of anything, with the time it took.
timed_fit <- function(study, data, seed) {
  warned <- character()
  set.seed(seed)
  elapsed <- system.time(fit <- withCallingHandlers(
    tryCatch(study_fit(study, data), error = function(e) NULL),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))[["elapsed"]]
  list(loglik = if (is.null(fit)) NA_real_ else fit$loglik,
       converged = !is.null(fit) && isTRUE(fit$convergence$converged),
       warned = length(warned) > 0L, seconds = elapsed,
       # Each run's time and the part of it in evaluations that gave a
       # value, where the fit records them.
       runs = if (!is.null(fit$search$seconds))
         data.frame(seconds = fit$search$seconds, good_seconds = fit$search$good_seconds))
}

# Compiles every model before anything is timed.
for (name in names(studies)) {
  first <- Filter(function(set) set$study == name, sets)[[1]]
  invisible(suppressWarnings(study_fit(studies[[name]], first$data, multistart = 1)))
}

results <- lapply(sets, function(set) {
  r <- timed_fit(studies[[set$study]], set$data, set$seed)
  list(fit = data.frame(study = set$study, seed = set$seed, loglik = r$loglik,
                        converged = r$converged, warned = r$warned, seconds = r$seconds),
       runs = if (!is.null(r$runs)) cbind(study = set$study, seed = set$seed, r$runs))
})
fits <- do.call(rbind, lapply(results, `[[`, "fit"))
runs <- do.call(rbind, lapply(results, `[[`, "runs"))

# The bundled example: the default fit against optim() on lna_loglik(),
# the median of five of each.
lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")
counts <- read.csv(tovi_example())
start <- c(birth = 0.4, predation = 0.4, death = 0.4)
example_fit <- function() {
  set.seed(1)
  suppressWarnings(lna_fit(lv, counts, start, system_size = 200))
}
peer_fit <- function() {
  stats::optim(log(start), function(beta) {
    value <- tryCatch(-lna_loglik(lv, counts, exp(beta), system_size = 200,
                                  rtol = 1e-8, atol = 1e-8), error = function(e) Inf)
    if (is.finite(value)) value else Inf
  }, method = "BFGS")
}
invisible(example_fit())
example <- data.frame(
  fit = median(replicate(5, system.time(example_fit())[["elapsed"]])),
  peer = median(replicate(5, system.time(peer_fit())[["elapsed"]])),
  loglik = example_fit()$loglik)
saveRDS(list(fits = fits, runs = runs, example = example, version = as.character(packageVersion("tovi")),
             library = find.package("tovi")), args[2])
