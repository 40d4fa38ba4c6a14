# Runs the testthat suite against the installed package and ends with a
# plain "N passed, N failed" line; exits non-zero on any failure or error.
results <- testthat::test_dir("tests/testthat", package = "tovi",
                              load_package = "installed", reporter = "summary",
                              stop_on_failure = FALSE)
summary <- as.data.frame(results)
failed <- sum(summary$failed) + sum(summary$error)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            sum(summary$passed), failed, sum(summary$skipped)))
if (failed > 0) quit(status = 1)
