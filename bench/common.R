# What the R benchmarks share: compiling their models (which include the
# hand-written Lotka-Volterra test model), the simulated data, and the
# clock.
# A benchmark sets bench_dir, the bench/ folder, before it sources this file.

source(file.path(bench_dir, "..", "tools", "lotka-volterra-gillespie.R"))

# Compiles bench/<file> in a temporary folder, with the folder of the
# hand-written test models on the include path, and loads it.
compile_bench_model <- function(file) {
  name <- tools::file_path_sans_ext(basename(file))
  build_dir <- file.path(tempdir(), paste0(name, "-bench"))
  dir.create(build_dir, showWarnings = FALSE)
  invisible(file.copy(file.path(bench_dir, file), build_dir, overwrite = TRUE))
  old <- setwd(build_dir)
  on.exit(setwd(old))
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(file.path(bench_dir, "..", "tests", "testthat", "models"))))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", paste0(name, ".so"), basename(file)),
                    stdout = FALSE)
  if (status != 0) stop("could not compile the benchmark model ", file)
  dyn.load(file.path(build_dir, paste0(name, ".so")))
}

# The benchmarks' data: 100 rows every half time unit, system size 200,
# rates 0.5, 0.5 and 0.3, as a matrix of time, prey, predator.
benchmark_observations <- function() {
  as.matrix(simulate_lotka_volterra(c(0.5, 0.5, 0.3), 200, c(120, 200),
                                    seq(0, 49.5, by = 0.5), seed = 7))
}

# Median time of one call of f, from batches long enough for the clock.
median_time <- function(f, batches = 9, least = 0.1) {
  reps <- 1
  repeat {
    elapsed <- system.time(for (i in seq_len(reps)) f())[["elapsed"]]
    if (elapsed >= least) break
    reps <- reps * 2
  }
  median(vapply(seq_len(batches), function(b)
    system.time(for (i in seq_len(reps)) f())[["elapsed"]] / reps, 0))
}

# Runs f with the model's rates unknown to the library, which then
# integrates as it did before the rate laws were checked at every accepted
# step (the rate-check benchmark and the revisions benchmark compare both).
unchecked <- function(model, f) {
  symbols <- tovi:::model_symbols(model)
  # NULL for every argument after the two addresses, as many as the
  # installed revision's entry point takes
  register <- tovi:::C_tovi_register_rate_laws
  do.call(.Call, c(list(register, symbols$lna$address, symbols$sampler$address),
                   rep(list(NULL), register$numParameters - 2L)))
  on.exit(tovi:::register_rate_laws(model, symbols))
  f()
}
