#!/bin/sh
# Prints the COUNT most expensive functions of a callgrind profile, one line
# each: argument lists and directories are cut.
#
#   callgrind_top.sh FILE yes|no COUNT     (yes: inclusive cost)
set -eu

file=$1
inclusive=$2
count=$3

# callgrind_annotate may list a function twice (once under the file its
# inlined code came from); the first, larger entry is kept. The start-up
# frames around main and the dynamic loader's symbol look-ups say nothing
# about the solver.
callgrind_annotate --auto=no --inclusive="$inclusive" "$file" |
    sed -n '/^Ir  *file:function/,$p' | sed '1,2d' |
    awk -v count="$count" '
        /^ *[0-9,]+ +\( *[0-9.]+%\)/ {
            split($0, parts, "%\\)  *")
            cost = parts[1] "%)"
            rest = substr($0, length(parts[1]) + 3)
            sub(/^ */, "", rest)
            object = ""
            if (match(rest, / \[[^]]*\]$/)) {
                object = substr(rest, RSTART + 2, RLENGTH - 3)
                rest = substr(rest, 1, RSTART - 1)
                sub(/.*\//, "", object)
            }
            colon = index(rest, ":")
            source = substr(rest, 1, colon - 1)
            sub(/.*\//, "", source)
            name = substr(rest, colon + 1)
            gsub(/\(anonymous namespace\)/, "{anon}", name)
            sub(/\(.*/, "", name)
            if (name ~ /^(main|0x[0-9a-f]+|__libc_start_main.*|\(below main\))$/ || name == "")
                next
            if (rest ~ /below main/ || object ~ /^ld-linux/ || source ~ /^(rtld|dl-)/)
                next
            if (name in seen)
                next
            seen[name] = 1
            printf "%s  %s:%s%s\n", cost, source, name, object == "" ? "" : " [" object "]"
            if (++shown == count)
                exit
        }'
