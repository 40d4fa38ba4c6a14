#!/bin/sh
# Instructions of the structured Newton work in one log-likelihood
# evaluation of the stiff chain (the settings of revisions.R), by this
# revision and by an earlier one installed in BASELINE_LIBRARY (for example
# by fit-global/install-baseline.sh), under callgrind, collected inside the
# likelihood's entry point only (the data are simulated outside it). Times
# on a shared machine move by 10 to 20 % between runs; these counts do not.
#
# Reported per size: the whole evaluation and the inclusive counts of the
# Newton matrix's factor and solve and of their parts, both revisions and
# their ratio; then the two log-likelihoods.
#
#   sh newton_callgrind.sh BASELINE_LIBRARY [SIZES]   (from bench/, with
#                                                      tovi installed; SIZES
#                                                      "32 64" by default)
set -eu

baseline=$(cd "$1" && pwd)
sizes=${2:-32 64}
bench_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/evaluate.R" <<EOF
suppressPackageStartupMessages(library(tovi))
bench_dir <- "$bench_dir"
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "scaling", "chain.R"))
options(tovi.threads = 1L)
n <- as.integer(Sys.getenv("CHAIN_SPECIES"))
model <- stiff_chain_network(n)
data <- chain_data(model, n)
value <- lna_loglik(model, data, stiff_chain_parameters, system_size = chain_system_size,
                    rtol = 1e-8, atol = 1e-8)
cat(sprintf("%.17g\n", value), file = Sys.getenv("CHAIN_VALUE"))
EOF

# profile NAME LIBRARY N: the callgrind file of one evaluation.
profile() {
    libs=${R_LIBS:-}
    if [ -n "$2" ]; then libs="$2${libs:+:$libs}"; fi
    R_LIBS=$libs TOVI_CACHE_DIR="$work/cache-$1" CHAIN_SPECIES=$3 \
        CHAIN_VALUE="$work/$1-$3.value" \
        R -d "valgrind --tool=callgrind --collect-atstart=no --toggle-collect=tovi_problem_loglik --callgrind-out-file=$work/$1-$3.cg" \
        --vanilla -q -f "$work/evaluate.R" >/dev/null 2>&1
    callgrind_annotate --auto=no --inclusive=yes "$work/$1-$3.cg" >"$work/$1-$3.txt"
}

# count FILE PATTERN: the first inclusive count of a function.
count() {
    if [ "$2" = total ]; then
        grep 'PROGRAM TOTALS' "$1" | awk '{ gsub(",", "", $1); print $1 }'
    else
        grep -F "$2" "$1" | head -n 1 | awk '{ gsub(",", "", $1); print $1 }'
    fi
}

printf '%4s  %-40s %15s %15s %7s\n' n part baseline current ratio
for n in $sizes; do
    profile baseline "$baseline" "$n"
    profile current "" "$n"
    for part in total 'LnaNewton::factor(' 'FeedbackLyapunov::factor(' \
        'LnaNewton::SparseColumns::assign(' 'LnaNewton::solve(' 'FeedbackLyapunov::solve('; do
        b=$(count "$work/baseline-$n.txt" "$part")
        c=$(count "$work/current-$n.txt" "$part")
        printf '%4s  %-40s %15s %15s %7s\n' "$n" "${part%(}" "${b:-0}" "${c:-0}" \
            "$(awk -v b="${b:-0}" -v c="${c:-0}" 'BEGIN { if (b > 0) printf "%.3f", c / b }')"
    done
    echo "      log-likelihoods: $(cat "$work/baseline-$n.value") $(cat "$work/current-$n.value")"
done
