#!/bin/sh
# Installs the package as it was at git revision $1 into library $2 (its
# sources unpacked beside it), so that a benchmark can time today's fits
# against those of an earlier revision in the same run. Does nothing when
# the library already holds that revision.
#
#   sh install-baseline.sh REVISION LIBRARY
set -e
revision=$1
library=$2
stamp="$library/.revision"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$revision" ]; then exit 0; fi
top=$(git rev-parse --show-toplevel)
source="$library.src"
rm -rf "$source" "$library"
mkdir -p "$source" "$library"
git -C "$top" archive "$revision" | tar -x -C "$source"
MAKEFLAGS=-j${JOBS:-4} R CMD INSTALL --no-multiarch --no-docs --library="$library" "$source" >"$library.log" 2>&1 ||
  { cat "$library.log"; exit 1; }
echo "$revision" >"$stamp"
