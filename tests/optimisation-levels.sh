#!/usr/bin/env bash
# The levels a build compiles at, as its own commands say: each compile's last -O is the one
# the compiler uses, whatever came before it on the line. Each source must be at the level of
# the longest folder given that holds it (sources in none of them are not looked at), and
# each folder must hold a source that was compiled.
#   optimisation-levels.sh BUILD_DIR FOLDER=LEVEL...
set -euo pipefail
build=$1
shift

ninja -C "$build" -t commands | awk -v rules="$*" '
    BEGIN {
        numRules = split (rules, pairs, " ")
        for (r = 1; r <= numRules; ++r) {
            at = index (pairs[r], "=")
            folder[r] = substr (pairs[r], 1, at - 1) "/"
            level[r] = substr (pairs[r], at + 1)
        }
    }
    / -c / && $NF ~ /\.(c|cc|cpp)$/ {
        file = $NF; used = "none"
        for (i = 1; i < NF; ++i)
            if ($i ~ /^-O/) used = $i

        best = 0
        for (r = 1; r <= numRules; ++r)
            if (index (file, folder[r]) == 1 && (best == 0 || length (folder[r]) > length (folder[best])))
                best = r

        if (best == 0) next
        ++compiled[best]

        if (used != level[best]) { print file ": " used ", not " level[best]; failed = 1 }
    }
    END {
        for (r = 1; r <= numRules; ++r) {
            if (compiled[r] == 0) { print "nothing compiled in " folder[r]; failed = 1 }
            else print compiled[r] " compiles in " folder[r] " at " level[r]
        }
        exit failed
    }'
