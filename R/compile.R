# Compiling model sources, once per machine, and finding their code again.
#
# A model's C source is compiled into a cache folder under a key made from a
# hash of the source, the package version and the R version, so a network
# already built on this machine is never compiled again.
#
# The cache is verified, never trusted: a damaged shared library (truncated,
# overwritten, another model's) crashes the process inside dyn.load() or
# runs the wrong code, and only its bytes tell. So each library is kept as
# tovi_<key>_<digest>.so, digest being the MD5 of its bytes, beside a record
# tovi_<key>.md5 that holds the key and the digest. A library is loaded only
# when the record names this key and the bytes have the recorded digest;
# anything else is rebuilt, and a file whose bytes do not match the digest
# in its name is removed. A library file in place is never changed.
#
# Builds happen in a build folder of the cache named after the host and the
# process, and are renamed into place, library first, record last. rename()
# is atomic, so two processes building the same model at once both succeed
# and a reader sees no record, or one whose library is complete. Build
# folders of processes that no longer exist (killed during a compile) are
# removed.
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
#' Every library in the folder is kept with the MD5 digest of its bytes and
#' the key of the source it was built from, and is loaded only after both
#' are checked: a damaged or foreign file is rebuilt, never loaded. A folder
#' that cannot be written is an error of class `tovi_error_cache` that names
#' it and the cause.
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
    tovi_stop("argument", "the option 'tovi.cache_dir' must be the path of a folder",
              arg = "tovi.cache_dir")
  if (!dir.exists(dir)) {
    cause <- if (file.exists(dir)) "it is a file, not a folder" else
      attempt_quietly(dir.create(dir, recursive = TRUE))
    if (!dir.exists(dir)) cache_error(dir, cause)
  }
  normalizePath(dir, mustWork = TRUE)
}

# Stops with the error of a cache folder that cannot be used, saying how to
# choose another.
cache_error <- function(dir, cause) {
  tovi_stop("cache", sprintf(paste(
    "the model cache folder '%s' cannot be written: %s; choose another folder with",
    "options(tovi.cache_dir = ) or the environment variable TOVI_CACHE_DIR"), dir, cause),
    arg = "tovi.cache_dir")
}

# Runs a file operation that reports failure as FALSE and a warning, such as
# dir.create(); returns NULL when it succeeds, else the cause it gave (the
# system's reason where the warning quotes one).
attempt_quietly <- function(expr) {
  cause <- "the system gave no reason"
  ok <- withCallingHandlers(expr, warning = function(w) {
    message <- conditionMessage(w)
    cause <<- if (grepl("reason '", message, fixed = TRUE))
      sub(".*reason '([^']*)'.*", "\\1", message) else message
    invokeRestart("muffleWarning")
  })
  if (isTRUE(ok)) NULL else cause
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

cache_record_name <- function(key) paste0("tovi_", key, ".md5")
cache_library_name <- function(key, digest)
  paste0("tovi_", key, "_", digest, .Platform$dynlib.ext)

# The record of a key: a named vector of the key and the library's digest
# as written, or NULL when it is missing or not a record at all.
read_cache_record <- function(file) {
  lines <- tryCatch(suppressWarnings(readLines(file, n = 3L, warn = FALSE)),
                    error = function(e) NULL)
  if (length(lines) != 2L) return(NULL)
  fields <- regmatches(lines, regexec("^(key|library) ([0-9a-f]{32})$", lines))
  if (any(lengths(fields) != 3L)) return(NULL)
  values <- stats::setNames(vapply(fields, `[`, "", 3L), vapply(fields, `[`, "", 2L))
  if (!setequal(names(values), c("key", "library"))) return(NULL)
  values
}

# The path of the cached library of key, if there is one whose record names
# this key and whose bytes have the recorded digest; NULL otherwise.
verified_library <- function(dir, key) {
  record <- read_cache_record(file.path(dir, cache_record_name(key)))
  if (is.null(record) || !identical(record[["key"]], key))
    return(NULL)
  library <- file.path(dir, cache_library_name(key, record[["library"]]))
  if (!file.exists(library))
    return(NULL)
  if (!identical(unname(tools::md5sum(library)), record[["library"]])) {
    # Its name promises bytes it does not have: useless to every process.
    unlink(library)
    return(NULL)
  }
  library
}

# A new build folder in dir for this process, named so that another process
# can tell whether its owner still runs.
new_build_folder <- function(dir) {
  build <- tempfile(sprintf("build-%s-%d-", this_host(), Sys.getpid()), tmpdir = dir)
  cause <- attempt_quietly(dir.create(build))
  if (!is.null(cause)) cache_error(dir, cause)
  build
}

this_host <- function() gsub("[^A-Za-z0-9._]", "_", Sys.info()[["nodename"]])

# Removes what no process will use: the build folders in dir whose process
# has ended on this host, build folders older than a day (no build takes
# that long; this also covers other hosts sharing the folder), and libraries
# older than a day that their key's record does not name (the loser's copy
# when two processes built the same model at once: compilers write the build
# folder into debugging information, so the two copies differ).
remove_stale_files <- function(dir) {
  older_than_a_day <- function(file)
    isTRUE(difftime(Sys.time(), file.mtime(file), units = "days") > 1)
  for (folder in list.files(dir, pattern = "^build-", full.names = TRUE)) {
    owner <- regmatches(basename(folder), regexec("^build-(.*)-([0-9]+)-[0-9a-f]+$",
                                                  basename(folder)))[[1]]
    gone <- length(owner) == 3L && owner[2] == this_host() &&
      !process_exists(as.integer(owner[3]))
    if (gone || older_than_a_day(folder))
      unlink(folder, recursive = TRUE)
  }
  pattern <- paste0("^tovi_([0-9a-f]{32})_([0-9a-f]{32})", gsub(".", "\\.", .Platform$dynlib.ext,
                                                                 fixed = TRUE), "$")
  libraries <- list.files(dir, pattern = pattern, full.names = TRUE)
  # Only old libraries are candidates, so that a large cache costs one
  # listing and not a record read per library.
  for (library in Filter(older_than_a_day, libraries)) {
    parts <- regmatches(basename(library), regexec(pattern, basename(library)))[[1]]
    record <- read_cache_record(file.path(dir, cache_record_name(parts[2])))
    if (!identical(record[["library"]], parts[3]))
      unlink(library)
  }
}

process_exists <- function(pid) {
  # pskill() ends the process on Windows whatever the signal: there only the
  # age of a folder decides.
  if (.Platform$OS.type == "windows" || is.na(pid)) return(TRUE)
  isTRUE(tools::pskill(pid, 0L)) || dir.exists(file.path("/proc", pid))
}

# Compiles source into the cache folder dir as the library of key, with its
# record; returns the library's path.
build_library <- function(source, dir, key) {
  build <- new_build_folder(dir)
  on.exit(unlink(build, recursive = TRUE), add = TRUE)
  stem <- paste0("tovi_", key)
  source_file <- file.path(build, paste0(stem, ".c"))
  writeLines(source, source_file, sep = "", useBytes = TRUE)
  built <- file.path(build, paste0(stem, .Platform$dynlib.ext))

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
    tovi_stop("model", paste0("compiling the model failed; the compiler said:\n",
                              paste(output, collapse = "\n")))

  digest <- unname(tools::md5sum(built))
  library <- file.path(dir, cache_library_name(key, digest))
  record <- file.path(build, "record")
  writeLines(c(paste("key", key), paste("library", digest)), record)
  if (!file.rename(built, library) && !file.exists(library))
    cache_error(dir, "the compiled library cannot be moved into it")
  if (!file.rename(record, file.path(dir, cache_record_name(key))))
    cache_error(dir, "the record of the compiled library cannot be moved into it")
  invisible(library)
}

# The loaded library of a source, compiled first unless the cache holds a
# verified copy.
native_library <- function(source, key) {
  dll <- the$loaded[[key]]
  if (!is.null(dll))
    return(dll)
  dir <- model_cache_dir()
  remove_stale_files(dir)
  load_verified <- function() {
    library <- verified_library(dir, key)
    if (is.null(library)) {
      build_library(source, dir, key)
      library <- verified_library(dir, key)
      if (is.null(library))
        cache_error(dir, "the library just compiled there does not match its record")
    }
    tryCatch(dyn.load(library), error = function(e) {
      # Intact bytes that do not load (a build for another system sharing the
      # folder): no process here can use them.
      unlink(library)
      e
    })
  }
  dll <- load_verified()
  if (inherits(dll, "error"))
    dll <- load_verified()
  if (inherits(dll, "error"))
    tovi_stop("model", paste("the compiled model cannot be loaded:", conditionMessage(dll)))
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
      tovi_stop("model", paste0("the model's code defines no function '", name, "'"))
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
# hand-written file each is NULL unless the file defines it. A network also
# has `rates`, which the library checks the states it reaches against, and
# which are registered with it here (R/rate-laws.R), and
# `writes_every_entry`, the mark of LNA equations that write every entry of
# their derivative vector (NULL in a model generated before it).
model_symbols <- function(model) {
  handle <- model$native
  if (!identical(handle$session, the$session)) {
    dll <- native_library(model$source, model$key)
    symbols <- native_symbols(dll, model$symbol_names)
    symbols["jacobian"] <- native_symbols(dll, c(jacobian = "tovi_lna_jacobian"),
                                          optional = !identical(model$kind, "network"))
    symbols["parameters"] <- native_symbols(dll, c(parameters = "tovi_lna_parameters"),
                                            optional = !identical(model$kind, "network"))
    if (identical(model$kind, "network")) {
      symbols["rates"] <- native_symbols(dll, c(rates = "tovi_rates"))
      symbols["writes_every_entry"] <- native_symbols(
        dll, c(writes_every_entry = "tovi_lna_writes_every_entry"), optional = TRUE)
      register_rate_laws(model, symbols)
    }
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
