# A script run by Rscript in the background, for tests that interrupt it.
# The script reads the path of its status file as its first argument (the
# others follow) and reports there, one line per step, starting with its
# process id. The result waits for the status file to hold a number of
# lines (at most the given seconds) and returns the lines it has.
start_script <- function(lines, args = character()) {
  status <- tempfile("status-")
  script <- tempfile("script-", fileext = ".R")
  writeLines(lines, script)
  system2(file.path(R.home("bin"), "Rscript"), c(script, status, args),
          wait = FALSE, stdout = FALSE, stderr = FALSE,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  read_status <- function() if (file.exists(status)) readLines(status) else character(0)
  function(count, seconds) {
    for (i in seq_len(seconds * 10)) {
      if (length(read_status()) >= count) break
      Sys.sleep(0.1)
    }
    read_status()
  }
}
