# C files of the tests, compiled at test time.
#
# build_native(folder, file) compiles tests/testthat/<folder>/<file> once per
# R session with R CMD SHLIB in a temporary folder of its own (R CMD SHLIB
# leaves its objects beside the sources, and the installed tests may be
# read-only), together with the headers it includes, and loads it; gsl = TRUE
# compiles and links it with GSL. The result is the loaded library.
build_native <- local({
  built <- new.env(parent = emptyenv())

  function(folder, file, headers = character(), gsl = FALSE) {
    key <- file.path(folder, file)
    if (!is.null(built[[key]]))
      return(built[[key]])

    sources <- file.path(test_path(folder), c(file, headers))
    missing <- sources[!file.exists(sources)]
    if (length(missing))
      stop("no test source ", paste(missing, collapse = ", "), call. = FALSE)
    name <- tools::file_path_sans_ext(file)
    build_dir <- file.path(tempdir(), "tovi-native", folder, name)
    dir.create(build_dir, recursive = TRUE, showWarnings = FALSE)
    file.copy(sources, build_dir, overwrite = TRUE)
    if (gsl)
      writeLines(c("PKG_CFLAGS = `gsl-config --cflags`", "PKG_LIBS = `gsl-config --libs`"),
                 file.path(build_dir, "Makevars"))
    library_file <- paste0(name, .Platform$dynlib.ext)

    old_dir <- setwd(build_dir)
    on.exit(setwd(old_dir), add = TRUE)
    output <- suppressWarnings(system2(
      file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", library_file, file),
      stdout = TRUE, stderr = TRUE
    ))
    status <- attr(output, "status")
    if (!is.null(status) && status != 0)
      stop("compiling ", key, " failed:\n", paste(output, collapse = "\n"), call. = FALSE)

    dll <- dyn.load(file.path(build_dir, library_file))
    built[[key]] <- dll
    dll
  }
})

# The test models of models/: small C files of LNA equations in the
# derivative-function contract, sharing lna_moments.h. test_model(name)
# returns the address of models/<name>.c's derivative function as the
# external pointer the entry points read with R_ExternalPtrAddr.
test_model <- function(name) {
  dll <- build_native("models", paste0(name, ".c"), headers = "lna_moments.h")
  getNativeSymbolInfo(name, PACKAGE = dll)$address
}

# Number of LNA state values for n species.
lna_neq <- function(n) as.integer(n * (n + 5) / 2)

# Argument list of calclik for an observation table with one row per
# observation time: column 1 the time, then one column of counts per species.
calclik_args <- function(model, observations, params, method,
                         system_size = 1L, rtol = 1e-10, atol = 1e-10,
                         orders = rep(1L, length(params))) {
  observations <- as.matrix(observations)
  list(
    model = test_model(model),
    npar = length(params),
    neq = lna_neq(ncol(observations) - 1L),
    system_size = as.integer(system_size),
    rtol = as.double(rtol),
    atol = as.double(atol),
    data = as.double(t(observations)),
    nrows = nrow(observations),
    stride = ncol(observations),
    orders = as.integer(orders),
    params = as.double(params),
    method = as.integer(method)
  )
}

# Calls calclik with an argument list of calclik_args().
call_calclik <- function(args) {
  .Call("calclik", args$model, args$npar, args$neq, args$system_size,
        args$rtol, args$atol, args$data, args$nrows, args$stride, args$orders,
        args$params, args$method, PACKAGE = "tovi")
}

# calclik on an observation table in one call; see calclik_args().
calclik <- function(model, observations, params, method, ...) {
  call_calclik(calclik_args(model, observations, params, method, ...))
}

# stiff_chain_network(n) and stiff_chain_parameters: the stiff chain of
# models/stiff_chain.c as a network, shared with the benchmarks.
source(test_path("models", "stiff_chain.R"), local = TRUE)
# chain_network(n): a chain with bimolecular, dimerising and rate-law steps.
source(test_path("models", "chain.R"), local = TRUE)
# lotka_volterra_network() and lotka_volterra_input_network(): the bundled
# example's network without and with an input on its birth rate.
source(test_path("models", "lotka_volterra_input.R"), local = TRUE)
