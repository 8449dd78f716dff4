#!/usr/bin/env bash
# The levels a sanitizer build compiles at, as its own commands say: each compile's last -O
# is the one the compiler uses, whatever came before it. Our sources (the scanner, the
# module, the tool, the tests and their modules) must be at OWN_LEVEL, JUCE's at JUCE_LEVEL.
#   optimisation-levels.sh BUILD_DIR SOURCE_DIR OWN_LEVEL JUCE_MODULES_DIR JUCE_LEVEL
set -euo pipefail
build=$1 source=$2 ownLevel=$3 juceModules=$4 juceLevel=$5

ninja -C "$build" -t commands | awk -v source="$source/" -v own="$ownLevel" -v juceDir="$juceModules/" -v juce="$juceLevel" '
    / -c / && $NF ~ /\.(c|cc|cpp)$/ {
        file = $NF; level = "none"
        for (i = 1; i < NF; ++i)
            if ($i ~ /^-O/) level = $i

        if (index (file, juceDir) == 1) { expected = juce; ++numJuce }
        else if (index (file, source) == 1) { expected = own; ++numOwn }
        else next

        if (level != expected) { print file ": " level ", not " expected; failed = 1 }
    }
    END {
        if (numOwn == 0 || numJuce == 0) { print "no compile of ours or of JUCE found"; exit 2 }
        print numOwn " of our sources at " own ", " numJuce " of JUCE at " juce
        exit failed
    }'
