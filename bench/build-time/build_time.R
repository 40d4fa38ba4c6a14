# Build times and generated code sizes of chains and random sparse networks
# of 25, 50, 100 and 300 species, for the package installed in the baseline
# library (the generator before its sparse tables) and for the one on
# R_LIBS, measured in the same run.
#
#   Rscript build-time/build_time.R BASELINE_LIBRARY [LIMIT_SECONDS]
#
# Each build runs in a fresh R process with an empty model cache: `build` is
# reactions() with the compiler, `derive` the same call again once the
# library is cached (deriving, generating and hashing the source, loading
# the library). A build that takes more than LIMIT_SECONDS (default 120) is
# stopped and shown as "> LIMIT"; the larger networks of its kind are then
# not tried with that library.

args <- commandArgs(trailingOnly = TRUE)
baseline <- args[1]
limit <- if (length(args) > 1L) as.numeric(args[2]) else 120
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg)))
source(file.path(here, "networks.R"))
sizes <- c(25L, 50L, 100L, 300L)

# One build in a child process: its times, the source's size, or NULL past
# the limit.
measure <- function(texts, library) {
  tryCatch(callr::r(function(texts) {
    options(tovi.cache_dir = tempfile("build-time-cache"))
    library(tovi)
    build <- system.time(model <- do.call(reactions, texts))[["elapsed"]]
    derive <- system.time(do.call(reactions, texts))[["elapsed"]]
    c(build = build, derive = derive, species = length(model$species),
      reactions = ncol(model$stoichiometry), kilobytes = nchar(model$source, "bytes") / 1024,
      lines = length(gregexpr("\n", model$source, fixed = TRUE)[[1]]))
  }, args = list(texts = texts), libpath = c(library, .libPaths()), timeout = limit),
  callr_timeout_error = function(e) NULL)
}

rows <- list()
for (kind in c("chain", "random")) {
  texts_of <- if (kind == "chain") chain_texts else random_texts
  stopped <- c(baseline = FALSE, current = FALSE)
  for (n in sizes) {
    texts <- texts_of(n)
    for (which in names(stopped)) {
      library <- if (which == "baseline") baseline else .libPaths()[1]
      result <- if (stopped[[which]]) NULL else measure(texts, library)
      if (is.null(result)) stopped[[which]] <- TRUE
      rows[[length(rows) + 1L]] <- data.frame(
        network = kind, species = n, reactions = length(texts), generator = which,
        build_s = if (is.null(result)) NA else round(result[["build"]], 2),
        derive_s = if (is.null(result)) NA else round(result[["derive"]], 2),
        source_kb = if (is.null(result)) NA else round(result[["kilobytes"]], 1),
        source_lines = if (is.null(result)) NA else result[["lines"]])
    }
  }
}
table <- do.call(rbind, rows)
shown <- table
for (column in c("build_s", "derive_s", "source_kb", "source_lines"))
  shown[[column]] <- ifelse(is.na(table[[column]]), sprintf("> %gs", limit),
                            format(table[[column]]))
shown[is.na(table$build_s), c("derive_s", "source_kb", "source_lines")] <- "-"
cat("Build time (reactions() with the compiler, empty cache), derivation time (cached\n",
    "library) and generated source, baseline generator against the current one:\n\n", sep = "")
print(shown, row.names = FALSE)

# Ratios current / baseline where both finished.
both <- merge(table[table$generator == "baseline", ], table[table$generator == "current", ],
              by = c("network", "species", "reactions"), suffixes = c(".baseline", ".current"))
both <- both[!is.na(both$build_s.baseline) & !is.na(both$build_s.current), ]
if (nrow(both)) {
  cat("\nCurrent / baseline, where both finished:\n\n")
  print(data.frame(network = both$network, species = both$species,
                   build = round(both$build_s.current / both$build_s.baseline, 3),
                   source = round(both$source_kb.current / both$source_kb.baseline, 3)),
        row.names = FALSE)
}

# A network past the solver's limit is refused before anything is compiled.
refusal <- callr::r(function(texts) {
  options(tovi.cache_dir = tempfile("build-time-cache"))
  library(tovi)
  time <- system.time(message <- tryCatch(do.call(reactions, texts),
                                          tovi_error_model = conditionMessage))[["elapsed"]]
  list(time = time, message = message)
}, args = list(texts = chain_texts(302L)), libpath = .libPaths())
cat(sprintf("\nA chain of 302 species is refused in %.2f s: %s\n", refusal$time, refusal$message))
