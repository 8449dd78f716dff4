#!/usr/bin/env bash
# Runs a build that must fail and passes when the build's output has exactly one line that
# matches the pattern.
#   said-once.sh PATTERN COMMAND...
set -uo pipefail
pattern=$1
shift

output=$("$@" 2>&1)
status=$?
echo "$output"

count=$(grep -c -e "$pattern" <<< "$output")
echo "the build ended with status $status; \"$pattern\" said $count times"
[[ $status != 0 && $count == 1 ]]
