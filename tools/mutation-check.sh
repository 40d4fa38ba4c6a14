#!/bin/sh
# Deliberate faults against the native tests: each fault of the table below is
# one exact text substitution in one source file. The script copies the tree
# into a temporary folder, builds the native suites there once, and then for
# each fault applies it to the copy, rebuilds incrementally, runs the suites
# (and, with MUTATION_R=1, the testthat file the fault names), records the
# tests that failed and restores the file. It ends with a table: fault,
# module, the tests that caught it or NOT CAUGHT.
#
#   sh tools/mutation-check.sh                 every fault
#   sh tools/mutation-check.sh NAME...         the named faults only
#   sh tools/mutation-check.sh --list          the table, checked, nothing built
#
# Environment: JOBS (build and ctest parallelism, default 3), MUTATION_DIR
# (the work folder, default a fresh mktemp -d; kept when given), MUTATION_R=1
# (also install the copy into a private library and run the testthat file of
# faults that name one), MUTATION_TIMEOUT (seconds per native test, default
# 120).
#
# The developer's working files are never touched: every substitution is made
# in the copy. A fault whose original text is not found exactly once in its
# file is refused before anything is built, so the table cannot go stale
# silently.
#
# Table format: blocks of lines separated by blank lines; each line is a key,
# one space and a value taken verbatim to the end of the line.
#   fault   a short name (no spaces)
#   file    the source file, relative to the root of the tree
#   from    the original text, exactly once in the file
#   to      the faulty text
#   rtest   (optional) a testthat file, relative to tests/testthat, run with
#           MUTATION_R=1 for code the native suites do not reach

set -u

JOBS=${JOBS:-3}
TIMEOUT=${MUTATION_TIMEOUT:-120}
MUTATION_R=${MUTATION_R:-0}

root=$(cd "$(dirname "$0")/.." && pwd)

faults() {
cat <<'EOF'
fault   coefficients-adams-integral
file    src/solver/coefficients.cpp
from    elco_at(elco, 1, nq) = pint * rq1fac;
to      elco_at(elco, 1, nq) = pint * rqfac;

fault   coefficients-bdf-test-index
file    src/solver/coefficients.cpp
from    tesco_at(tesco, 3, nq) = (nq + 2) / elco_at(elco, 1, nq);
to      tesco_at(tesco, 3, nq) = (nq + 1) / elco_at(elco, 1, nq);

fault   norms-weight-absolute
file    src/solver/norms.cpp
from    ewt[i + 1] = r * std::fabs(ycur[i + 1]) + a;
to      ewt[i + 1] = r * std::fabs(ycur[i + 1]) - a;

fault   norms-max-norm-second-lane
file    src/solver/norms.cpp
from    vm1 = keep_larger(abs_pair(load_pair(v + i + 2)) * load_pair(w + i + 2), vm1);
to      vm1 = keep_larger(abs_pair(load_pair(v + i + 2)) * load_pair(w + i), vm1);

fault   norms-matrix-norm-weight
file    src/solver/norms.cpp
from    sum += std::fabs(row[static_cast<std::ptrdiff_t>(j) * n]) / w[j];
to      sum += std::fabs(row[static_cast<std::ptrdiff_t>(j) * n]) * w[j];

fault   stoda-rescale-history
file    src/solver/stoda.cpp
from    factor *= rho;
to      factor += rho;

fault   stoda-order-down-ratio
file    src/solver/stoda.cpp
from    r_down = 1.0 / (1.3 * std::pow(d_down, 1.0 / q) + 0.0000013);
to      r_down = 1.0 / (1.3 * std::pow(d_down, 1.0 / (q + 1)) + 0.0000013);

fault   stoda-correction-sum
file    src/solver/stoda.cpp
from    store_pair(row + J * nyh, load_pair(row + J * nyh) + l[J] * acor);
to      store_pair(row + J * nyh, load_pair(row + J * nyh) - l[J] * acor);

fault   newton-difference-quotient
file    src/solver/newton.cpp
from    y[j] = y_saved + r;
to      y[j] = y_saved + 2.0 * r;

fault   newton-band-column
file    src/solver/newton.cpp
from    const int i_last = std::min(j + band.ml, n - 1);
to      const int i_last = std::min(j + band.ml - 1, n - 1);

fault   dense-output-scale
file    src/solver/dense_output.cpp
from    dky[i] = c * col[i] + s * dky[i];
to      dky[i] = c * col[i] - s * dky[i];

fault   dense-output-derivative-power
file    src/solver/dense_output.cpp
from    const double r = integer_power(h, -k);
to      const double r = integer_power(h, k);

fault   lu-back-substitution
file    src/solver/lu.cpp
from    item(b, k) += dot(n - k, &elem(a, lda, k + 1, k), &item(b, k + 1));
to      item(b, k) -= dot(n - k, &elem(a, lda, k + 1, k), &item(b, k + 1));

fault   lu-band-pivot-row
file    src/solver/lu.cpp
from    ipvt[k - 1] = l + k - m;
to      ipvt[k - 1] = l + k - m + 1;

fault   stiffness-adams-ratio
file    src/solver/stiffness.cpp
from    const double d = err_ratio * a.adams_err_coef[q - 1] / a.bdf_err_coef[q - 1];
to      const double d = err_ratio * a.bdf_err_coef[q - 1] / a.adams_err_coef[q - 1];

fault   stiffness-stability-bound
file    src/solver/stiffness.cpp
from    const double stiffness = a.matrix_norm * std::fabs(s.h);
to      const double stiffness = a.matrix_norm;

fault   lna-newton-axpy
file    src/lna/lna_newton.cpp
from    y[k + 2] += factor * x[k + 2];
to      y[k + 2] += factor * x[k + 1];

fault   full-rank-zero-pivot
file    src/problem/degenerate_normal.cpp
from    rule_[i] = RankRule{full_rank_rounding * r * std::fabs(f_[at(i, i, r)]), 0.0};
to      rule_[i] = RankRule{0.0, 0.0};

fault   contracts-series-rows
file    src/contracts/likelihood.cpp
from    const ObservedSeries series = ObservedSeries::rows_of(input.data, input.nrows, input.stride);
to      const ObservedSeries series = ObservedSeries::rows_of(input.data, input.nrows - 1, input.stride);
rtest   test-likelihood.R

fault   contracts-covariance-rule
file    src/contracts/likelihood.cpp
from    problem.covariance = CovarianceRule::full_rank;
to      problem.covariance = CovarianceRule::degenerate;
rtest   test-likelihood.R

fault   contracts-interval-first-row
file    src/contracts/likelihood.cpp
from    add_row(first_row[0], first_row + 1);
to      add_row(first_row[0], obs_from);
rtest   test-likelihood.R

fault   density-innovation
file    src/problem/density.cpp
from    normal.v()[i] = work.x[i] - work.mean[i];
to      normal.v()[i] = work.x[i];

fault   density-covariance-copy
file    src/problem/density.cpp
from    f[k] = work.sigma[k];
to      f[k] = 2.0 * work.sigma[k];

fault   normal-cholesky-update
file    src/problem/degenerate_normal.cpp
from    f_[at(i, j, r)] -= sign_[k] * f_[at(i, k, r)] * f_[at(j, k, r)];
to      f_[at(i, j, r)] -= sign_[k] * f_[at(i, k, r)];

fault   normal-log-det
file    src/problem/degenerate_normal.cpp
from    log_det += 2.0 * std::log(f_[at(i, i, r)]);
to      log_det += std::log(f_[at(i, i, r)]);

fault   normal-forward-substitution
file    src/problem/degenerate_normal.cpp
from    s -= f_[at(i, l, r)] * w_[l];
to      s += f_[at(i, l, r)] * w_[l];

fault   series-fluctuation-mean
file    src/problem/series.cpp
from    y[neq_ - n_ + j] = counts[j] / root_omega_ - root_omega_ * y[j];
to      y[neq_ - n_ + j] = counts[j] / root_omega_ + root_omega_ * y[j];

fault   series-restarting-mean
file    src/problem/series.cpp
from    worker_.density.mean[j] = scale * y[j];
to      worker_.density.mean[j] = y[j];

fault   series-covariance-scale
file    src/problem/series.cpp
from    return score(y, counts, omega_);
to      return score(y, counts, root_omega_);

fault   update-noise-variance
file    src/observation/update.cpp
from    f[at(i, i, r)] += sigma[w.present[i]] * sigma[w.present[i]];
to      f[at(i, i, r)] += sigma[w.present[i]];

fault   update-joseph-noise
file    src/observation/update.cpp
from    s += w.gain[at(i, l, n)] * noise * noise * w.gain[at(j, l, n)];
to      s += w.gain[at(i, l, n)] * noise * w.gain[at(j, l, n)];

fault   update-back-substitution
file    src/observation/update.cpp
from    s -= factor[at(l, i, r)] * w.gain[at(c, l, n)];
to      s -= factor[at(i, l, r)] * w.gain[at(c, l, n)];

fault   filter-restart-scale
file    src/observation/filter.cpp
from    y[j] = mean[j] / omega;
to      y[j] = mean[j] / root_omega;
rtest   test-observation.R

fault   filter-count-mean
file    src/observation/filter.cpp
from    mean[i] = omega * y[i] + root_omega * y[first_m + i];
to      mean[i] = omega * y[i] - root_omega * y[first_m + i];
rtest   test-observation.R

fault   event-thin-fluctuations
file    src/lna/state_events.h
from    m[i] *= value;
to      m[i] *= 1.0;
rtest   test-events.R

fault   event-set-fluctuations
file    src/lna/state_events.h
from    m[i] = 0.0;
to      m[i] *= 1.0;
rtest   test-events.R

fault   sensitivity-covariance-product
file    src/sensitivity/sensitivity.cpp
from    product_[b + static_cast<std::size_t>(a) * n];
to      product_[a + static_cast<std::size_t>(b) * n];

fault   sensitivity-gradient-weight
file    src/sensitivity/gradient.cpp
from    weight[lna_cov_index(n, a, b) - n] = a == b ? value : 2.0 * value;
to      weight[lna_cov_index(n, a, b) - n] = value;

fault   sensitivity-gradient-scale
file    src/sensitivity/gradient.cpp
from    gradient[k] += scale * sum;
to      gradient[k] += sum;

fault   gillespie-waiting-time
file    src/simulation/gillespie.cpp
from    const double next = total > 0.0 ? t + random_.exponential() / total
to      const double next = total > 0.0 ? t + random_.exponential() * total

fault   gillespie-sum-tree-select
file    src/simulation/sum_tree.h
from    u -= node_[left];
to      u -= node_[left + 1];

fault   lna-paths-parameter-count
file    src/simulation/lna_paths.cpp
from    settings.npar = settings.neq - n;
to      settings.npar = settings.neq - n + 1;
rtest   test-simulate.R

fault   random-draw-factor
file    src/random/sampling.cpp
from    check_gsl(gsl_blas_dtrmv(CblasLower, CblasNoTrans, CblasNonUnit, factor.get(), out),
to      check_gsl(gsl_blas_dtrmv(CblasLower, CblasTrans, CblasNonUnit, factor.get(), out),

fault   random-sampler-covariance
file    src/random/sampling.cpp
from    gsl_matrix_set(covariance.get(), j, i, N * y[k]);
to      gsl_matrix_set(covariance.get(), j, i, y[k]);

fault   random-sampler-mean
file    src/random/sampling.cpp
from    gsl_vector_set(mean.get(), i, N * y[i]);
to      gsl_vector_set(mean.get(), i, y[i]);

fault   random-clock-seed
file    src/random/stream.cpp
from    static_cast<std::uint32_t>(seconds));
to      static_cast<std::uint32_t>(seconds) + 1u);

fault   hessian-second-difference
file    src/contracts/fitting/hessian.cpp
from    (16.0 * (d + b) - (30.0 * f0 + a + c)) / (3.0 * two_h_squared));
to      (16.0 * (d + b) - (30.0 * f0 + a + c)) / (2.0 * two_h_squared));

fault   hessian-cross-difference
file    src/contracts/fitting/hessian.cpp
from    gsl_matrix_set(H, i, j, ((r + p) - (q + s)) / two_h_squared);
to      gsl_matrix_set(H, i, j, ((r + p) - (q + s)) / (2.0 * two_h_squared));

fault   hessian-lower-limit
file    src/contracts/fitting/hessian.cpp
from    lc[i] = std::exp(estimate - half_width) * scale;
to      lc[i] = std::exp(estimate + half_width) * scale;

fault   objectives-profile-parameter
file    src/contracts/fitting/objectives.cpp
from    theta[record->pindex] = std::exp(v);
to      theta[record->pindex] = v;

fault   objectives-barrier
file    src/contracts/fitting/objectives.cpp
from    barrier += std::log(w) + std::log(1.0 - w / 3.0);
to      barrier += std::log(w) - std::log(1.0 - w / 3.0);

fault   simplex-iteration-cap
file    src/contracts/fitting/minimise.h
from    if (status != GSL_CONTINUE || k >= cap)
to      if (status != GSL_CONTINUE || k > cap)

fault   bfgs-iteration-cap
file    src/contracts/fitting/gradient.cpp
from    if (status != GSL_CONTINUE || !(k < cap))
to      if (status != GSL_CONTINUE || !(k <= cap))

fault   profiles-skip-index
file    src/contracts/fitting/profiles.cpp
from    const std::size_t i = static_cast<int>(j) < fixed ? j : j + 1;
to      const std::size_t i = static_cast<int>(j) <= fixed ? j : j + 1;
EOF
}

# --- helpers -------------------------------------------------------------

die() {
    echo "mutation-check: $*" >&2
    exit 2
}

# The table as one record a line: name<US>file<US>from<US>to<US>rtest, with
# US the unit separator (\037), which no source text contains.
records() {
    faults | awk '
        function flush() {
            if (name != "")
                printf "%s\037%s\037%s\037%s\037%s\n", name, file, from, to, rtest
            name = file = from = to = rtest = ""
        }
        /^[ \t]*$/ { flush(); next }
        /^#/ { next }
        {
            key = $1
            value = substr($0, length(key) + 1)
            sub(/^ +/, "", value)
            if (key == "fault") name = value
            else if (key == "file") file = value
            else if (key == "from") from = value
            else if (key == "to") to = value
            else if (key == "rtest") rtest = value
            else { print "bad key " key > "/dev/stderr"; exit 1 }
        }
        END { flush() }'
}

# How often the literal text $2 occurs in file $1 (non-overlapping).
occurrences() {
    TEXT=$2 awk '
        BEGIN { text = ENVIRON["TEXT"]; n = 0 }
        {
            line = $0
            while ((i = index(line, text)) > 0) {
                n++
                line = substr(line, i + length(text))
            }
        }
        END { print n }' "$1"
}

# Replaces the one occurrence of the literal text $2 in file $1 by $3.
substitute() {
    FROM=$2 TO=$3 awk '
        BEGIN { from = ENVIRON["FROM"]; to = ENVIRON["TO"] }
        {
            i = index($0, from)
            if (i > 0)
                $0 = substr($0, 1, i - 1) to substr($0, i + length(from))
            print
        }' "$1" >"$1.mutant" && mv "$1.mutant" "$1"
}

field() {
    printf '%s\n' "$1" | awk -F '\037' -v k="$2" '{ print $k }'
}

# --- checking the table ---------------------------------------------------

table=$(records) || die "the fault table does not parse"
[ -n "$table" ] || die "the fault table is empty"

selected=
listing=0
for arg in "$@"; do
    case $arg in
        --list) listing=1 ;;
        -*) die "unknown option $arg" ;;
        *) selected="$selected $arg" ;;
    esac
done
for name in $selected; do
    printf '%s\n' "$table" | awk -F '\037' -v n="$name" '$1 == n { f = 1 } END { exit !f }' ||
        die "no fault named $name"
done

refused=0
dup=$(printf '%s\n' "$table" | awk -F '\037' '{ print $1 }' | sort | uniq -d)
[ -z "$dup" ] || { echo "mutation-check: fault names used twice: $dup" >&2; refused=1; }
while IFS= read -r rec; do
    name=$(field "$rec" 1); file=$(field "$rec" 2)
    from=$(field "$rec" 3); to=$(field "$rec" 4)
    if [ -z "$file" ] || [ -z "$from" ] || [ "$from" = "$to" ]; then
        echo "mutation-check: $name: needs a file and a from text that differs from to" >&2
        refused=1
        continue
    fi
    if [ ! -f "$root/$file" ]; then
        echo "mutation-check: $name: no file $file" >&2
        refused=1
        continue
    fi
    n=$(occurrences "$root/$file" "$from")
    if [ "$n" -ne 1 ]; then
        echo "mutation-check: $name: the original text occurs $n times in $file, not once:" >&2
        echo "    $from" >&2
        refused=1
    fi
done <<EOF
$table
EOF
[ "$refused" -eq 0 ] || die "fault table refused; fix the entries above"

if [ "$listing" -eq 1 ]; then
    printf '%s\n' "$table" | awk -F '\037' '{ printf "%-34s %s\n", $1, $2 }'
    exit 0
fi

# --- the copy and its baseline ------------------------------------------

if [ -n "${MUTATION_DIR:-}" ]; then
    work=$MUTATION_DIR
    keep=1
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/tovi-mutation.XXXXXX")
    keep=0
fi
tree=$work/tree
build=$work/native
results=$work/results
mkdir -p "$tree" "$build" "$results" || die "cannot create $work"
cleanup() {
    [ "$keep" -eq 1 ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The files git knows of plus untracked ones not ignored: the tree as the
# developer has it, without build folders and caches.
# A file deleted in the working tree but still in git's index is skipped
# (with a warning that is not shown): that is what the developer has.
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
    tar cf - --null --ignore-failed-read -T - 2>/dev/null) | (cd "$tree" && tar xf -) ||
    die "cannot copy the tree into $tree"
[ -f "$tree/tests/native/CMakeLists.txt" ] || die "the copy in $tree is incomplete"

echo "mutation-check: work folder $work, JOBS=$JOBS"
cmake -S "$tree/tests/native" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    >"$work/configure.log" 2>&1 || die "cmake configure failed (see $work/configure.log)"

# Runs the native suites; prints the names of the failed tests, one a line.
run_native() {
    rm -f "$build/Testing/Temporary/LastTestsFailed.log"
    (cd "$build" && ctest -j "$JOBS" --timeout "$TIMEOUT" >"$1" 2>&1)
    if [ -f "$build/Testing/Temporary/LastTestsFailed.log" ]; then
        # Parameterised tests carry their parameter's bytes in the name.
        sed -e 's/^[0-9]*://' -e 's/  *# GetParam() = .*//' \
            "$build/Testing/Temporary/LastTestsFailed.log"
    fi
}

rlib=$work/lib
export TOVI_CACHE_DIR="$work/model-cache"
install_copy() {
    mkdir -p "$rlib"
    (cd "$tree" && MAKEFLAGS=-j$JOBS R_MAKEVARS_USER="$tree/tools/Makevars.strict" \
        R CMD INSTALL --no-multiarch --no-test-load --library="$rlib" . >"$1" 2>&1)
}

# Runs one testthat file against the private library; prints "testthat:FILE"
# when it has failures or errors.
run_rtest() {
    R_LIBS="$rlib${R_LIBS:+:$R_LIBS}" Rscript -e '
        args <- commandArgs(TRUE)
        r <- as.data.frame(testthat::test_file(file.path("tests/testthat", args[1]),
                                               package = "tovi",
                                               load_package = "installed",
                                               reporter = "silent",
                                               stop_on_failure = FALSE))
        quit(status = if (sum(r$failed) + sum(r$error) > 0) 1 else 0)' "$1" \
        >"$2" 2>&1 || echo "testthat:$1"
}

echo "mutation-check: building the unchanged copy"
cmake --build "$build" -j "$JOBS" >"$work/baseline-build.log" 2>&1 ||
    die "the unchanged tree does not build (see $work/baseline-build.log)"
baseline=$(run_native "$work/baseline-ctest.log")
[ -z "$baseline" ] || die "native tests fail on the unchanged tree: $baseline"
if [ "$MUTATION_R" = 1 ]; then
    install_copy "$work/baseline-install.log" ||
        die "the unchanged tree does not install (see $work/baseline-install.log)"
fi

# --- the faults -----------------------------------------------------------

report=$work/report
: >"$report"
while IFS= read -r rec; do
    name=$(field "$rec" 1); file=$(field "$rec" 2)
    from=$(field "$rec" 3); to=$(field "$rec" 4); rtest=$(field "$rec" 5)
    if [ -n "$selected" ]; then
        case " $selected " in *" $name "*) ;; *) continue ;; esac
    fi
    module=$(dirname "$file" | sed 's|^src/||')/$(basename "$file")
    echo "mutation-check: $name ($file)"
    cp -p "$tree/$file" "$work/original"
    substitute "$tree/$file" "$from" "$to"
    if ! cmake --build "$build" -j "$JOBS" >"$results/$name.build.log" 2>&1; then
        caught="DOES NOT BUILD (see $results/$name.build.log)"
    else
        caught=$(run_native "$results/$name.ctest.log")
        if [ -n "$rtest" ] && [ "$MUTATION_R" = 1 ]; then
            # R's build of the package knows no header dependencies: a fault
            # in a header rebuilds every object.
            case $file in *.h) find "$tree/src" -name '*.o' -delete ;; esac
            if install_copy "$results/$name.install.log"; then
                caught="$caught
$(run_rtest "$rtest" "$results/$name.rtest.log")"
            else
                caught="DOES NOT INSTALL (see $results/$name.install.log)"
            fi
        fi
        case $caught in
            DOES\ NOT*) ;;
            *)
                caught=$(printf '%s\n' "$caught" | sed '/^$/d' | sort -u |
                    awk '{ printf "%s%s", (NR > 1 ? ", " : ""), $0 } END { if (NR) print "" }')
                if [ -z "$caught" ] && [ -n "$rtest" ] && [ "$MUTATION_R" != 1 ]; then
                    caught="not caught natively; MUTATION_R=1 runs $rtest"
                fi
                [ -n "$caught" ] || caught="NOT CAUGHT"
                ;;
        esac
    fi
    # Restored with a fresh time stamp, so the next build recompiles it.
    cp "$work/original" "$tree/$file"
    touch "$tree/$file"
    case $file in *.h) find "$tree/src" -name '*.o' -delete ;; esac
    printf '%s\037%s\037%s\n' "$name" "$module" "$caught" >>"$report"
done <<EOF
$table
EOF

# Leave the copy built as it was, for a kept work folder.
cmake --build "$build" -j "$JOBS" >/dev/null 2>&1
if [ "$MUTATION_R" = 1 ]; then install_copy "$work/final-install.log"; fi

echo
awk -F '\037' '
    BEGIN { printf "%-34s %-30s %s\n", "fault", "module", "caught by" }
    {
        # The first three tests that failed; the full list is in the report.
        n = split($3, t, ", ")
        caught = $3
        if (n > 3)
            caught = t[1] ", " t[2] ", " t[3] " (+" n - 3 " more)"
        printf "%-34s %-30s %s\n", $1, $2, caught
    }' "$report"
[ "$keep" -eq 0 ] || echo "mutation-check: every test that failed, by fault: $report"
missed=$(awk -F '\037' '$3 == "NOT CAUGHT"' "$report" | wc -l)
broken=$(awk -F '\037' '$3 ~ /^DOES NOT/' "$report" | wc -l)
echo
left=$(awk -F '\037' '$3 ~ /^not caught natively/' "$report" | wc -l)
echo "mutation-check: $(wc -l <"$report") faults, $missed not caught, $left left to testthat," \
    "$broken that do not build"
[ "$broken" -eq 0 ] || echo "mutation-check: rewrite the faults that do not build"
[ "$missed" -eq 0 ] && [ "$broken" -eq 0 ]
