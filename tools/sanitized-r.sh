#!/bin/sh
# Runs R (or Rscript) with the AddressSanitizer and UBSan runtimes preloaded,
# as the sanitizer build of the package needs: the runtime must come first
# in the process, and R itself is not instrumented.
#
#   tools/sanitized-r.sh R CMD INSTALL ...
#   tools/sanitized-r.sh Rscript tools/run-testthat.R
#
# Leak detection is off: R keeps much of what it allocates until exit, and
# those reports would drown our own; leaks of our code are what make
# valgrind looks for. Every other ASan finding and every UBSan finding ends
# the process with a report on stderr.
set -eu
CXX=${CXX:-g++}
asan=$($CXX -print-file-name=libasan.so)
ubsan=$($CXX -print-file-name=libubsan.so)
export LD_PRELOAD="$asan $ubsan"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_odr_violation=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
exec "$@"
