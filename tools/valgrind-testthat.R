# The testthat files run under valgrind by make valgrind: the entry points'
# argument checks and refusals, trajectories and their failures, the
# likelihood methods, the Hessian's native caller and the diagnostics
# wrapper. The files that start child processes or time interrupts stay out:
# valgrind traces this process only, and slows it down fifty-fold.
files <- c("test-entry-arguments.R", "test-calcdens.R", "test-diagnostics.R",
           "test-likelihood.R", "test-hessian.R")
results <- lapply(file.path("tests/testthat", files), testthat::test_file, package = "tovi",
                  load_package = "installed", reporter = "summary",
                  stop_on_failure = FALSE)
summary <- do.call(rbind, lapply(results, as.data.frame))
failed <- sum(summary$failed) + sum(summary$error)
cat(sprintf("testthat under valgrind: %d passed, %d failed, %d skipped\n",
            sum(summary$passed), failed, sum(summary$skipped)))
if (failed > 0) quit(status = 1)
