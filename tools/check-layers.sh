#!/bin/sh
# Fails when a file of src/ includes a header of a layer above its own.
#
# The native library is built in layers, each folder of src/ one of them.
# A file may include headers of its own folder and of folders of a lower
# rank; two folders of the same rank are independent of each other. Every
# include of the library's own headers names its folder ("solver/solver.h"),
# so the folder of the included header is read from the include itself.
#
# Usage: sh tools/check-layers.sh [SRC]   (SRC defaults to src/)
set -eu

src=${1:-src}

# rank folder: what the folder is
ranks='
0 support      errors, the host layer (console, R errors), GSL and BLAS glue
1 solver       the ODE solver: Adams/BDF with stiffness switching
2 lna          the model contract, LNA integration, Lyapunov and Newton solves, rate-law checks, inputs
3 random       the random stream, normal draws, the LNA path sampler
3 problem      likelihood problems: series, densities, methods, threads
4 observation  the observation filter and its problem
4 sensitivity  forward sensitivities and the gradient of the log-likelihood
4 simulation   exact simulation and LNA paths
5 entry        the .Call entry points of the R layer, argument checks, outcomes for R
6 contracts    the native contracts (calcdens, calclik, runmodel, profiles, sample_points)
'

rank_of() {
    printf '%s\n' "$ranks" | awk -v f="$1" '$2 == f { print $1; found = 1 } END { if (!found) print "" }'
}

status=0
for file in $(find "$src" -name '*.cpp' -o -name '*.h' | sort); do
    rel=${file#"$src"/}
    folder=${rel%%/*}
    [ "$folder" = "$rel" ] && { echo "$file: a file of the library must live in a layer's folder"; status=1; continue; }
    own=$(rank_of "$folder")
    [ -n "$own" ] || { echo "$file: folder $folder is not in the rank table of $0"; status=1; continue; }
    # The library's own includes: "folder/file.h".
    for included in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
        case $included in
            */*) ;;
            *) echo "$file: #include \"$included\" does not name its folder"; status=1; continue ;;
        esac
        target=${included%%/*}
        [ "$target" = "$folder" ] && continue
        theirs=$(rank_of "$target")
        if [ -z "$theirs" ]; then
            echo "$file: #include \"$included\" names no layer of $src"
            status=1
        elif [ "$theirs" -ge "$own" ]; then
            echo "$file: #include \"$included\" points up or sideways ($folder is rank $own, $target rank $theirs)"
            status=1
        fi
    done
done
[ $status -eq 0 ] && echo "check-layers: every include of $src points down"
exit $status
