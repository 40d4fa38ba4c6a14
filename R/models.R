# Compile an LNA model written in C
#
# Compiles a C file holding the derivative function of a model's LNA
# equations, loads it, and returns the address that tovi's entry points take
# as their model argument.
#
# The function must have the form
# \code{void name(int* neq, double* t, double* y, double* ydot, double* par)}
# and fill \code{ydot} with the derivatives of the LNA state vector: the
# macroscopic part (n values), the upper triangle of the covariance matrix row
# by row (n(n+1)/2 values) and the fluctuation means (n values).
#
# @param file Path of the C source file.
# @param name Name of the derivative function in the file; by default the
#   file's base name.
# @return The address of the compiled function, an external pointer of class
#   \code{"NativeSymbol"}.
compile_model <- function(file, name = tools::file_path_sans_ext(basename(file))) {
  if (!is.character(file) || length(file) != 1L || !file.exists(file))
    stop("'file' must be the path of an existing C source file", call. = FALSE)
  if (!is.character(name) || length(name) != 1L || !nzchar(name))
    stop("'name' must be the name of the derivative function", call. = FALSE)

  build_dir <- tempfile("tovi-model-")
  dir.create(build_dir)
  source_copy <- file.path(build_dir, basename(file))
  file.copy(file, source_copy)
  library_file <- file.path(build_dir, paste0(name, .Platform$dynlib.ext))

  output <- suppressWarnings(system2(
    file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "-o", shQuote(library_file), shQuote(source_copy)),
    stdout = TRUE, stderr = TRUE
  ))
  status <- attr(output, "status")
  if (!is.null(status) && status != 0)
    stop("compiling '", file, "' failed:\n", paste(output, collapse = "\n"), call. = FALSE)

  dll <- dyn.load(library_file)
  symbol <- tryCatch(getNativeSymbolInfo(name, PACKAGE = dll),
                     error = function(e) NULL)
  if (is.null(symbol))
    stop("'", file, "' defines no function '", name, "'", call. = FALSE)
  symbol$address
}

# Files of the bundled example
#
# The package ships one example: the LNA equations of a Lotka-Volterra
# predator-prey network (\code{"lotka_volterra.c"}) and a data set simulated
# from that network (\code{"lotka_volterra.csv"}: the observation time, then
# the prey and predator counts, system size 200, rates 0.5, 0.5 and 0.3).
#
# @param name File name.
# @return The path of the installed file.
tovi_example <- function(name = c("lotka_volterra.c", "lotka_volterra.csv")) {
  name <- match.arg(name)
  folder <- if (grepl("\\.c$", name)) "examples" else "extdata"
  system.file(folder, name, package = "tovi", mustWork = TRUE)
}
