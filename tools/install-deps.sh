#!/bin/sh
# Installs what building and testing tovi needs, from Debian's packages.
#
#   tools/install-deps.sh          the build and test dependencies
#   tools/install-deps.sh check    those and what R CMD check needs
#   tools/install-deps.sh bench    those and the benchmark peer (SUNDIALS)
#   tools/install-deps.sh valgrind those and valgrind (make valgrind)
#   tools/install-deps.sh lint     those and the developers' style checkers,
#                                  lintr (.lintr) and clang-format
#                                  (.clang-format); CI does not need them
#
# As root, missing packages are installed with apt-get. Otherwise the script
# names what is missing and fails.
set -eu

missing=""

# need DEBIAN-PACKAGE TEST-COMMAND...: the package is missing when the test fails.
need() {
    package=$1
    shift
    if ! "$@" >/dev/null 2>&1; then
        missing="$missing $package"
    fi
}

has_header() {
    printf '#include <%s>\n' "$1" | ${CXX:-g++} -E -x c++ - >/dev/null 2>&1
}

has_r_package() {
    Rscript -e "if (!requireNamespace('$1', quietly = TRUE)) quit(status = 1)"
}

need r-base-dev sh -c 'command -v R && command -v Rscript && test -f "$(R RHOME)/etc/Makeconf"'
need g++ sh -c 'command -v g++'
need make sh -c 'command -v make'
need cmake sh -c 'command -v cmake'
need pkg-config sh -c 'command -v pkg-config'
need libgsl-dev sh -c 'command -v gsl-config'
need libblas-dev sh -c 'ls /usr/lib/*/libblas.so /usr/lib/libblas.so 2>/dev/null | grep -q .'
need libgtest-dev has_header gtest/gtest.h
if command -v Rscript >/dev/null 2>&1; then
    need r-cran-testthat has_r_package testthat
    need r-cran-numderiv has_r_package numDeriv
    need r-cran-callr has_r_package callr
    need r-cran-withr has_r_package withr
    need r-cran-future has_r_package future
    need r-cran-future.apply has_r_package future.apply
    need r-cran-progressr has_r_package progressr
    need r-cran-roxygen2 has_r_package roxygen2
    need r-cran-xml2 has_r_package xml2
    need r-cran-posterior has_r_package posterior
    # adaptMCMC is not packaged by Debian; it comes from CRAN (below), and
    # its dependency ramcmc builds against RcppArmadillo.
    need r-cran-rcpparmadillo has_r_package RcppArmadillo
    need r-cran-coda has_r_package coda
    need r-cran-bayesplot has_r_package bayesplot
else
    missing="$missing r-cran-testthat"
fi

if [ "${1:-}" = check ]; then
    # R CMD check reads the configure script with checkbashisms.
    need devscripts sh -c 'command -v checkbashisms'
    # and compacts the vignette's PDFs with qpdf, and builds it with pandoc.
    need qpdf sh -c 'command -v qpdf'
    need pandoc sh -c 'command -v pandoc'
    need r-cran-knitr has_r_package knitr
    need r-cran-rmarkdown has_r_package rmarkdown
fi

if [ "${1:-}" = valgrind ]; then
    need valgrind sh -c 'command -v valgrind'
fi

if [ "${1:-}" = lint ]; then
    need r-cran-lintr has_r_package lintr
    need clang-format sh -c 'command -v clang-format'
fi

if [ "${1:-}" = bench ]; then
    need libsundials-dev has_header cvode/cvode.h
    need r-cran-mcmc has_r_package mcmc
    # The posterior benchmark's peer BayesianTools reaches these through
    # its dependencies; from CRAN they would need libcurl's headers.
    need r-cran-curl has_r_package curl
    need r-cran-httr has_r_package httr
    need r-cran-plotly has_r_package plotly
    need valgrind sh -c 'command -v valgrind'
fi

# R packages that Debian does not package, installed from CRAN after the
# Debian packages they build on.
cran_missing() {
    for package in adaptMCMC; do
        has_r_package "$package" || printf ' %s' "$package"
    done
}

install_cran() {
    cran=$(cran_missing)
    [ -z "$cran" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "tovi: installing from CRAN:$cran"
        # shellcheck disable=SC2086
        Rscript -e 'install.packages(commandArgs(TRUE), repos = "https://cloud.r-project.org")' $cran
        cran=$(cran_missing)
        [ -z "$cran" ] && return 0
    fi
    echo "tovi: missing R packages from CRAN:$cran" >&2
    echo "tovi: install them in R with install.packages()" >&2
    exit 1
}

if [ -z "$missing" ]; then
    install_cran
    exit 0
fi

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "tovi: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
    install_cran
else
    echo "tovi: missing Debian packages:$missing" >&2
    echo "tovi: install them with: sudo apt-get install$missing" >&2
    exit 1
fi
