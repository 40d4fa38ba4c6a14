# The test models of models/: small C files of LNA equations in the
# derivative-function contract, compiled at test time.
#
# test_model(name) compiles models/<name>.c once per R session (with the
# shared header next to it) into a temporary folder, loads it and returns the
# address of its derivative function as the external pointer the entry points
# read with R_ExternalPtrAddr.

test_model <- local({
  built <- new.env(parent = emptyenv())

  function(name) {
    if (!is.null(built[[name]]))
      return(built[[name]])

    models <- test_path("models")
    source_file <- file.path(models, paste0(name, ".c"))
    if (!file.exists(source_file))
      stop("no test model '", name, "' in ", models, call. = FALSE)

    # Every model gets its own folder: R CMD SHLIB leaves its object files
    # beside the sources, and the installed tests may be read-only.
    build_dir <- file.path(tempdir(), "tovi-models", name)
    dir.create(build_dir, recursive = TRUE, showWarnings = FALSE)
    file.copy(c(source_file, file.path(models, "lna_moments.h")), build_dir,
              overwrite = TRUE)
    library_file <- paste0(name, .Platform$dynlib.ext)

    old_dir <- setwd(build_dir)
    on.exit(setwd(old_dir), add = TRUE)
    output <- suppressWarnings(system2(
      file.path(R.home("bin"), "R"),
      c("CMD", "SHLIB", "-o", library_file, paste0(name, ".c")),
      stdout = TRUE, stderr = TRUE
    ))
    status <- attr(output, "status")
    if (!is.null(status) && status != 0)
      stop("compiling test model '", name, "' failed:\n",
           paste(output, collapse = "\n"), call. = FALSE)

    dll <- dyn.load(file.path(build_dir, library_file))
    address <- getNativeSymbolInfo(name, PACKAGE = dll)$address
    built[[name]] <- address
    address
  }
})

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
