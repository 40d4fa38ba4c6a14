#!/bin/sh
# Fails when an R CMD check log reports an ERROR or a WARNING.
set -eu
log=$1
if grep -E '^\* .*\.\.\. (ERROR|WARNING)' "$log" >/dev/null; then
    echo "R CMD check reported problems:" >&2
    grep -E -A12 '\.\.\. (ERROR|WARNING)' "$log" >&2
    exit 1
fi
grep -E '^Status:' "$log" || true
