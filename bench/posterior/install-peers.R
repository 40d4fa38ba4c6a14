# Installs the engines that the posterior benchmark compares with
# lna_posterior()'s own (BayesianTools, LaplacesDemon; mcmc comes from
# Debian, tools/install-deps.sh bench) from CRAN
# into a library of the benchmark's own, never into the user's: they are
# not dependencies of tovi.
#
#   Rscript install-peers.R LIBRARY
#
# BayesianTools needs DHARMa, which needs qgam, which needs mgcv 1.9 or
# later; the current mgcv needs a newer R than Debian 12's, so where R's
# own mgcv is older, mgcv 1.9-1 (which builds on R 4.2) is installed from
# CRAN's archive first. Its other dependencies that need system libraries
# (curl, httr, plotly) come from Debian (tools/install-deps.sh bench).
args <- commandArgs(trailingOnly = TRUE)
library_dir <- if (length(args)) args[1] else file.path("..", "build", "peer-library")
dir.create(library_dir, recursive = TRUE, showWarnings = FALSE)
.libPaths(c(library_dir, .libPaths()))
repos <- getOption("repos")
if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
  repos <- c(CRAN = "https://cloud.r-project.org")
have <- function(p) requireNamespace(p, lib.loc = .libPaths(), quietly = TRUE)
peers <- c("BayesianTools", "LaplacesDemon")
missing <- peers[!vapply(peers, have, TRUE)]
if ("BayesianTools" %in% missing && utils::packageVersion("mgcv") < "1.9")
  utils::install.packages(paste0(repos[["CRAN"]], "/src/contrib/Archive/mgcv/mgcv_1.9-1.tar.gz"),
                          lib = library_dir, repos = NULL, type = "source")
if (length(missing))
  utils::install.packages(missing, lib = library_dir, repos = repos,
                          Ncpus = max(1L, min(4L, parallel::detectCores() - 1L)))
still <- peers[!vapply(peers, have, TRUE)]
if (length(still))
  stop("could not install the benchmark peers ", paste(still, collapse = ", "))
