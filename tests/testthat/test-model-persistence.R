# A model outlives its session: it carries its source and finds (or builds)
# its compiled code again wherever it is used. Each case runs in fresh R
# processes.

skip_if_not_installed("callr")

lv_rates <- c(birth = 0.5, predation = 0.5, death = 0.3)

# Runs f(...) in a new R process with the given cache folder and returns its
# value and how many times that process ran the compiler.
in_fresh_process <- function(f, cache, ...) {
  callr::r(function(f, cache, ...) {
    options(tovi.cache_dir = cache)
    value <- f(...)
    list(value = value, compilations = tovi:::compilation_count())
  }, args = list(f = f, cache = cache, ...), libpath = .libPaths())
}

test_that("saveRDS() in one process and readRDS() in another give the same log-likelihood", {
  cache <- tempfile("cache-")
  file <- tempfile(fileext = ".rds")
  made <- in_fresh_process(function(file) {
    lv <- tovi::reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                          death = "predator -> 0")
    saveRDS(lv, file)
    tovi::lna_loglik(lv, read.csv(tovi::tovi_example()), c(0.5, 0.5, 0.3), system_size = 200)
  }, cache, file = file)
  expect_identical(made$compilations, 1L)

  use <- function(file) {
    lv <- readRDS(file)
    tovi::lna_loglik(lv, read.csv(tovi::tovi_example()), c(0.5, 0.5, 0.3), system_size = 200)
  }
  warm <- in_fresh_process(use, cache, file = file)
  expect_identical(warm$value, made$value)
  expect_identical(warm$compilations, 0L)

  cold <- in_fresh_process(use, tempfile("empty-cache-"), file = file)
  expect_identical(cold$value, made$value)
  expect_identical(cold$compilations, 1L)

  # And here, in this session, from the file.
  expect_identical(use(file), made$value)
})

test_that("a model works on PSOCK and future workers, recompiling where the cache is empty", {
  skip_if_not_installed("future")
  lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                  death = "predator -> 0")
  counts <- read.csv(tovi_example())
  expected <- lna_loglik(lv, counts, lv_rates, system_size = 200)
  work <- function(i, model, counts, rates) {
    list(value = tovi::lna_loglik(model, counts, rates, system_size = 200),
         compilations = tovi:::compilation_count())
  }

  cluster <- local_cluster()
  results <- parallel::parLapply(cluster, 1:2, work, model = lv, counts = counts, rates = lv_rates)
  for (result in results) {
    expect_identical(result$value, expected)
    expect_identical(result$compilations, 0L)  # the cache of this session is warm
  }

  # future workers are new processes that see only the environment: point
  # them at an empty cache.
  old_env <- Sys.getenv("TOVI_CACHE_DIR", unset = NA)
  Sys.setenv(TOVI_CACHE_DIR = tempfile("future-cache-"))
  on.exit(if (is.na(old_env)) Sys.unsetenv("TOVI_CACHE_DIR") else
    Sys.setenv(TOVI_CACHE_DIR = old_env), add = TRUE)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  result <- future::value(future::future(work(1, lv, counts, lv_rates), packages = "tovi",
                                         globals = list(work = work, lv = lv, counts = counts,
                                                        lv_rates = lv_rates)))
  expect_identical(result$value, expected)
  expect_identical(result$compilations, 1L)
})

test_that("two processes building the same new model at once both succeed", {
  cache <- tempfile("shared-cache-")
  build <- function(cache) {
    options(tovi.cache_dir = cache)
    model <- tovi::reactions(transcription = "0 -> M", mrna_decay = "M -> 0",
                             translation = "M -> M + P", protein_decay = "P -> 0")
    data <- data.frame(time = 0:3, M = c(10, 9, 11, 12), P = c(100, 120, 130, 128))
    tovi::lna_loglik(model, data, c(5, 0.5, 2, 0.1))
  }
  processes <- lapply(1:2, function(i) callr::r_bg(build, args = list(cache = cache),
                                                   libpath = .libPaths()))
  for (p in processes) p$wait(60000)
  values <- lapply(processes, function(p) p$get_result())
  expect_true(is.finite(values[[1]]))
  expect_identical(values[[1]], values[[2]])
  # No build folder left behind: the record and the library it names, and
  # at most the other process's copy (debugging information holds the build
  # folder, so the two copies differ in a few bytes).
  files <- list.files(cache, all.files = TRUE, no.. = TRUE)
  expect_false(any(startsWith(files, "build-")), info = paste(files, collapse = ", "))
  record <- grep("\\.md5$", files, value = TRUE)
  expect_length(record, 1L)
  digest <- sub("^library ", "", readLines(file.path(cache, record))[2])
  expect_true(any(grepl(digest, files, fixed = TRUE) & !endsWith(files, ".md5")))
  expect_lte(length(files), 3L)
})
