# Installs the simulation benchmark's peers, GillespieSSA2 and adaptivetau,
# from CRAN into a library of the benchmark's own (bench/build/peer-library),
# never into the user's library: they are not dependencies of tovi.
#
#   Rscript install-peers.R LIBRARY
args <- commandArgs(trailingOnly = TRUE)
library_dir <- if (length(args)) args[1] else file.path("..", "build", "peer-library")
dir.create(library_dir, recursive = TRUE, showWarnings = FALSE)
peers <- c("GillespieSSA2", "adaptivetau")
missing <- peers[!vapply(peers, function(p) {
  requireNamespace(p, lib.loc = library_dir, quietly = TRUE)
}, logical(1))]
if (length(missing)) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
    repos <- c(CRAN = "https://cloud.r-project.org")
  # The peers' own dependencies go into the same library; packages that R or
  # the machine already has are found where they are.
  .libPaths(c(library_dir, .libPaths()))
  utils::install.packages(missing, lib = library_dir, repos = repos,
                          Ncpus = max(1L, parallel::detectCores() - 1L))
  still <- missing[!vapply(missing, function(p) {
    requireNamespace(p, lib.loc = library_dir, quietly = TRUE)
  }, logical(1))]
  if (length(still))
    stop("could not install the benchmark peers ", paste(still, collapse = ", "))
}
