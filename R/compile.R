# Compiling model sources, once per machine, and finding their code again.
#
# A model's C source is compiled into a cache folder under a name made from a
# hash of the source, the package version and the R version, so a network
# already built on this machine is never compiled again. Builds happen under
# a temporary name in the cache folder and are renamed into place, which is
# atomic: two processes building the same model at once both succeed, and no
# process ever loads a half-written library.
#
# Within a session each library is loaded once and kept (loading the same
# file again would unload it first and leave other models with dangling
# addresses).

the <- new.env(parent = emptyenv())
the$loaded <- new.env(parent = emptyenv())
the$compilations <- 0L
the$session <- new.env(parent = emptyenv())

#' Where compiled models are kept
#'
#' Models are compiled once per machine and kept in a cache folder, so a
#' network built before, in this session or another, loads at once. The
#' folder is, in order of precedence, the option `tovi.cache_dir`, the
#' environment variable `TOVI_CACHE_DIR`, or
#' `tools::R_user_dir("tovi", "cache")`. Its files can be deleted at any
#' time; models are rebuilt from the source they carry when needed.
#'
#' @return The path of the cache folder (created if needed).
#' @examples
#' model_cache_dir()
#' @export
model_cache_dir <- function() {
  dir <- getOption("tovi.cache_dir")
  if (is.null(dir)) {
    dir <- Sys.getenv("TOVI_CACHE_DIR")
    if (!nzchar(dir)) dir <- tools::R_user_dir("tovi", "cache")
  }
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir))
    stop("the option 'tovi.cache_dir' must be the path of a folder", call. = FALSE)
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE, showWarnings = FALSE) &&
      !dir.exists(dir))
    stop("cannot create the model cache folder '", dir, "'; set options(tovi.cache_dir = ) ",
         "to a folder that can be written", call. = FALSE)
  normalizePath(dir, mustWork = TRUE)
}

# The cache key of a source: its hash together with what the compiled code
# depends on besides the text.
source_key <- function(source) {
  file <- tempfile("tovi-key-")
  on.exit(unlink(file))
  writeLines(c(source, as.character(utils::packageVersion("tovi")), R.version.string,
               R.version$platform), file, useBytes = TRUE)
  unname(tools::md5sum(file))
}

# Number of compiler runs in this session; the tests read it to see that a
# warm cache compiles nothing.
compilation_count <- function() the$compilations

# Compiles source into the cache as file library unless it is there already.
build_library <- function(source, library) {
  build <- tempfile("build-", tmpdir = dirname(library))
  dir.create(build)
  on.exit(unlink(build, recursive = TRUE), add = TRUE)
  stem <- tools::file_path_sans_ext(basename(library))
  source_file <- file.path(build, paste0(stem, ".c"))
  writeLines(source, source_file, sep = "", useBytes = TRUE)
  built <- file.path(build, basename(library))

  old <- setwd(build)
  on.exit(setwd(old), add = TRUE)
  output <- suppressWarnings(system2(
    file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "-o", shQuote(basename(built)), shQuote(basename(source_file))),
    stdout = TRUE, stderr = TRUE, env = "MAKEFLAGS="
  ))
  the$compilations <- the$compilations + 1L
  status <- attr(output, "status")
  if ((!is.null(status) && status != 0L) || !file.exists(built))
    stop("compiling the model failed; the compiler said:\n", paste(output, collapse = "\n"),
         call. = FALSE)
  # Another process may have finished the same build meanwhile; either copy
  # is the same library, and rename() replaces atomically.
  if (!file.rename(built, library) && !file.exists(library))
    stop("cannot move the compiled model into the cache folder '", dirname(library), "'",
         call. = FALSE)
  invisible(library)
}

# The loaded library of a source, compiled first if no cached copy exists.
native_library <- function(source, key) {
  dll <- the$loaded[[key]]
  if (!is.null(dll))
    return(dll)
  library <- file.path(model_cache_dir(), paste0("tovi_", key, .Platform$dynlib.ext))
  if (!file.exists(library))
    build_library(source, library)
  dll <- tryCatch(dyn.load(library), error = function(e) NULL)
  if (is.null(dll)) {
    # A cached file that does not load (a truncated copy, another machine's
    # build) is replaced.
    unlink(library)
    build_library(source, library)
    dll <- dyn.load(library)
  }
  assign(key, dll, envir = the$loaded)
  dll
}

# The addresses of the named functions of a loaded library; with optional =
# TRUE a function the library does not define is NULL rather than an error.
native_symbols <- function(dll, names, optional = FALSE) {
  force(dll)  # a build error must not be taken for a missing symbol below
  lapply(names, function(name) {
    info <- tryCatch(getNativeSymbolInfo(name, PACKAGE = dll), error = function(e) NULL)
    if (is.null(info) && !optional)
      stop("the model's code defines no function '", name, "'", call. = FALSE)
    info
  })
}

# A model's native symbols, resolved anew whenever the model finds itself in
# a session other than the one that resolved them: after readRDS(), on a
# parallel worker, in a new R process. The handle is an environment, so all
# copies of a model share what one of them resolved.
#
# Besides the functions the model names, `jacobian` is its analytic Jacobian
# tovi_lna_jacobian and `parameters` the derivatives of its equations by the
# parameters, tovi_lna_parameters: every generated model has both; for a
# hand-written file each is NULL unless the file defines it.
model_symbols <- function(model) {
  handle <- model$native
  if (!identical(handle$session, the$session)) {
    dll <- native_library(model$source, model$key)
    symbols <- native_symbols(dll, model$symbol_names)
    symbols["jacobian"] <- native_symbols(dll, c(jacobian = "tovi_lna_jacobian"),
                                          optional = !identical(model$kind, "network"))
    symbols["parameters"] <- native_symbols(dll, c(parameters = "tovi_lna_parameters"),
                                            optional = !identical(model$kind, "network"))
    handle$symbols <- symbols
    handle$session <- the$session
  }
  handle$symbols
}

new_native_handle <- function() {
  handle <- new.env(parent = emptyenv())
  handle$session <- NULL
  handle$symbols <- NULL
  handle
}
