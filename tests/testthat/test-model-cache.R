# The cache of compiled models is verified, never trusted. Each fault below
# is made in a copy of a cache that holds a tiny model; a fresh R process
# then uses the model. It must rebuild what is damaged, or stop with one
# clear error, and go on: loading the damaged bytes would end the process
# (a bus error or an illegal instruction inside dyn.load) or give another
# model's log-likelihood.

skip_if_not_installed("callr")
skip_on_os("windows")

tiny_model <- 'tovi::reactions(decay = "A -> 0")'
# The same generated functions for another network: loaded in place of the
# tiny model's, they would run and give a wrong value.
other_model <- 'tovi::reactions(decay = "A -> 0", supply = "0 -> A")'

# Code for a child: with cache folder `cache`, the tiny model's
# log-likelihood of four counts and the number of compiler runs.
use_tiny_model <- function(cache) {
  sprintf(r"(
    options(tovi.cache_dir = %s)
    model <- %s
    list(loglik = tovi::lna_loglik(model, data.frame(time = 0:3, A = c(50, 31, 18, 12)),
                                   c(decay = 0.5)),
         compilations = tovi:::compilation_count())
  )", deparse1(cache), tiny_model)
}
# What the child does next, to show that its session goes on.
tiny_after <- 'stopifnot(inherits(tovi::lna_trajectory(model, c(A = 5), 0:1, c(decay = 1)),
                                   "lna_trajectory"))'

# A cache folder holding the tiny model and the other model, built once for
# this file, with the tiny model's log-likelihood and both keys.
tiny_cache <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      cache <- tempfile("tiny-cache-")
      made <<- callr::r(function(cache, tiny, other) {
        options(tovi.cache_dir = cache)
        model <- eval(parse(text = tiny))
        data <- data.frame(time = 0:3, A = c(50, 31, 18, 12))
        list(cache = cache, loglik = tovi::lna_loglik(model, data, c(decay = 0.5)),
             key = model$key, other_key = eval(parse(text = other))$key)
      }, list(cache = cache, tiny = tiny_model, other = other_model), libpath = .libPaths())
    }
    made
  }
})

copy_cache <- function(from) {
  to <- tempfile("cache-copy-")
  dir.create(to)
  file.copy(list.files(from, full.names = TRUE), to)
  to
}

record_file <- function(cache, key) file.path(cache, paste0("tovi_", key, ".md5"))
library_file <- function(cache, key) {
  digest <- sub("^library ", "", readLines(record_file(cache, key))[2])
  file.path(cache, paste0("tovi_", key, "_", digest, .Platform$dynlib.ext))
}

# Whether every library of the cache has the bytes its name promises and
# every record names a library that is there.
cache_is_consistent <- function(cache) {
  libraries <- list.files(cache, pattern = "^tovi_[0-9a-f]{32}_[0-9a-f]{32}")
  digests <- sub("^tovi_[0-9a-f]{32}_([0-9a-f]{32}).*$", "\\1", libraries)
  records <- list.files(cache, pattern = "\\.md5$")
  named <- vapply(records, function(r) sub("^library ", "", readLines(file.path(cache, r))[2]), "")
  all(unname(tools::md5sum(file.path(cache, libraries))) == digests) && all(named %in% digests)
}

overwrite_bytes <- function(file, keep) {
  bytes <- readBin(file, "raw", file.size(file))
  writeBin(keep(bytes), file)
}

test_that("a damaged, foreign or unreadable cache entry is rebuilt in a fresh process", {
  base <- tiny_cache()
  faults <- list(
    intact = function(cache) NULL,
    # Truncated copies of 1,000 to 12,000 bytes end R inside dyn.load().
    truncated = function(cache) overwrite_bytes(library_file(cache, base$key), function(b) b[1:4000]),
    # Code overwritten in place, the length unchanged.
    overwritten = function(cache) overwrite_bytes(library_file(cache, base$key), function(b) {
      middle <- length(b) %/% 2L
      b[middle + 0:4095] <- as.raw(0xff)
      b
    }),
    foreign_library = function(cache)
      file.copy(library_file(cache, base$other_key), library_file(cache, base$key), overwrite = TRUE),
    foreign_record = function(cache)
      file.copy(record_file(cache, base$other_key), record_file(cache, base$key), overwrite = TRUE),
    garbage_record = function(cache) writeBin(as.raw(0:255), record_file(cache, base$key)),
    no_record = function(cache) unlink(record_file(cache, base$key))
  )
  caches <- lapply(faults, function(fault) {
    cache <- copy_cache(base$cache)
    fault(cache)
    cache
  })
  runs <- run_children(vapply(caches, use_tiny_model, ""), after = tiny_after)
  for (k in seq_along(faults)) {
    case <- names(faults)[k]
    expect_identical(runs$outcome[k], "value", info = paste(case, runs$message[k]))
    expect_true(runs$goes_on[k], info = case)
    expect_identical(runs$value[[k]]$loglik, base$loglik, info = case)
    expect_identical(runs$value[[k]]$compilations, if (case == "intact") 0L else 1L, info = case)
    expect_true(cache_is_consistent(caches[[k]]), info = case)
    expect_false(any(startsWith(list.files(caches[[k]]), "build-")), info = case)
  }
})

test_that("a build killed midway leaves no folder that outlives its process", {
  skip_if_not_installed("ps")
  cache <- tempfile("killed-cache-")
  builder <- callr::r_bg(function(cache, tiny) {
    options(tovi.cache_dir = cache)
    eval(parse(text = tiny))
  }, list(cache = cache, tiny = tiny_model), libpath = .libPaths())
  for (i in seq_len(6000)) {
    if (length(list.files(cache, pattern = "^build-"))) break
    Sys.sleep(0.01)
  }
  # The R process and the compiler it runs.
  builder$kill_tree()
  builder$wait(5000)
  left <- list.files(cache, pattern = "^build-")
  expect_length(left, 1L)

  runs <- run_children(use_tiny_model(cache), after = tiny_after)
  expect_identical(runs$outcome, "value", info = runs$message)
  expect_identical(runs$value[[1]]$loglik, tiny_cache()$loglik)
  expect_false(any(file.exists(file.path(cache, left))))
  expect_true(cache_is_consistent(cache))
})

test_that("a cache folder that cannot be written is one error that names it and the cause", {
  blocker <- tempfile("not-a-folder-")
  writeLines("a file", blocker)
  folders <- list(file_below = list(file.path(blocker, "cache"), "Not a directory"),
                  file_itself = list(blocker, "it is a file, not a folder"))
  root <- identical(Sys.info()[["effective_user"]], "root")
  if (!root) {
    # Permissions do not hold root back: these run for other users only.
    read_only <- tempfile("read-only-cache-")
    dir.create(read_only)
    Sys.chmod(read_only, "0555")
    folders$read_only <- list(read_only, "Permission denied")
    filled <- copy_cache(tiny_cache()$cache)
    Sys.chmod(filled, "0555")
    folders$read_only_filled <- list(filled, NA)
    withr::defer(Sys.chmod(c(read_only, filled), "0755"))
  }
  # The outcome, the class of the error and every warning on the way.
  codes <- vapply(folders, function(folder) sprintf(r"(
    warned <- character()
    withCallingHandlers(tryCatch(eval(parse(text = %s)),
                                 error = function(e) list(class = class(e)[1],
                                                          message = conditionMessage(e),
                                                          warned = warned)),
                        warning = function(w) {
                          warned <<- c(warned, conditionMessage(w))
                          invokeRestart("muffleWarning")
                        })
  )", deparse1(use_tiny_model(folder[[1]]))), "")
  runs <- run_children(codes, after = "stopifnot(identical(1 + 1, 2))")
  for (k in seq_along(folders)) {
    case <- names(folders)[k]
    expect_identical(runs$outcome[k], "value", info = paste(case, runs$message[k]))
    expect_true(runs$goes_on[k], info = case)
    value <- runs$value[[k]]
    if (is.na(folders[[k]][[2]])) {
      # A verified model loads from a folder it cannot write to.
      expect_identical(value$loglik, tiny_cache()$loglik, info = case)
      expect_identical(value$compilations, 0L, info = case)
      next
    }
    expect_identical(value$class, "tovi_error_cache", info = case)
    expect_identical(value$warned, character(), info = case)
    folder <- folders[[k]][[1]]
    expect_match(value$message, sprintf("the model cache folder '%s' cannot be written: %s; choose another folder with options(tovi.cache_dir = ) or the environment variable TOVI_CACHE_DIR",
                                        normalizePath(folder, mustWork = FALSE), folders[[k]][[2]]),
                 fixed = TRUE, info = case)
  }
})

test_that("what no process will use is removed from the cache, and nothing else", {
  base <- tiny_cache()
  cache <- copy_cache(base$cache)
  two_days_ago <- Sys.time() - 2 * 86400
  place <- function(name, folder = FALSE, time = Sys.time()) {
    path <- file.path(cache, name)
    if (folder) dir.create(path) else writeLines("bytes", path)
    Sys.setFileTime(path, time)
    path
  }
  library_name <- function(digit)
    paste0("tovi_", base$key, "_", strrep(digit, 32L), .Platform$dynlib.ext)
  removed <- c(
    # A copy no record names, from a build race long ago.
    place(library_name("0"), time = two_days_ago),
    # A build folder of another host, or of a version that named none.
    place("build-elsewhere-1-abc123", folder = TRUE, time = two_days_ago)
  )
  kept <- c(
    # A copy of today: a process may have verified it a moment ago.
    place(library_name("1")),
    # The build folder of a process that runs: this one.
    place(sprintf("build-%s-%d-abc123", tovi:::this_host(), Sys.getpid()), folder = TRUE)
  )
  runs <- run_children(use_tiny_model(cache), after = tiny_after)
  expect_identical(runs$outcome, "value", info = runs$message)
  expect_identical(runs$value[[1]]$compilations, 0L)
  expect_identical(file.exists(removed), c(FALSE, FALSE))
  expect_identical(file.exists(kept), c(TRUE, TRUE))
})
