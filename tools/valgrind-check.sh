#!/bin/sh
# Runs tools/valgrind-testthat.R in R under valgrind's memcheck and fails on
# any memcheck error, on a failed test, and on any block definitely lost
# whose allocation stack passes through the package's library (tovi.so).
# Blocks R itself loses are listed in the log but do not fail the run, nor
# do blocks only "possibly lost" (valgrind counts those as errors by
# default): they come and go between runs of the same tree (one block of
# 336 bytes, the size of glibc's thread-local storage of a thread, in one
# run and none in the next), and say nothing of a leak of ours.
#
#   tools/valgrind-check.sh LOGFILE
set -eu
log=$1
status=0
R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite --error-exitcode=99 --track-origins=yes --num-callers=30 --log-file=$log" \
  --vanilla --quiet -f tools/valgrind-testthat.R || status=$?

errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -1)
# A frame of ours names tovi.so (no line information), a function in
# namespace tovi, or one of the package's source files (with -g, valgrind
# shows "(calcdens.cpp:123)" instead of the library).
sources=$(cd src && ls *.cpp */*.cpp | sed 's|.*/||; s|\.|\\.|' | paste -sd '|' -)
pattern="tovi\.so|tovi::|\(($sources):[0-9]+\)"
# A loss record runs from its "definitely lost" line to the next blank one.
ours=$(awk -v pattern="$pattern" '
            /definitely lost in loss record/ {record = 1; text = ""}
            record {text = text "\n" $0}
            record && /^==[0-9]+== *$/ {if (text ~ pattern) {print text; n++} record = 0}
            END {exit n > 0 ? 1 : 0}' "$log" > "$log.ours" && echo 0 || echo 1)
echo "valgrind: ${errors:-?} memcheck errors; definitely lost in tovi.so: $(grep -c 'definitely lost in loss record' "$log.ours" || true) records"
grep -E 'definitely lost:|indirectly lost:' "$log" | tail -2 || true
if [ "$ours" != 0 ]; then
    echo "valgrind: memory definitely lost in tovi's code:" >&2
    cat "$log.ours" >&2
    exit 1
fi
if [ "$status" != 0 ] || [ "${errors:-1}" != 0 ]; then
    echo "valgrind: the run failed (exit status $status, ${errors:-unknown} errors); see $log" >&2
    grep -B2 -A25 'Invalid\|uninitialised\|Mismatched' "$log" | head -120 >&2 || true
    exit 1
fi
