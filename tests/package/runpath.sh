#!/usr/bin/env bash
# Each executable given, as EXECUTABLE=RUNPATH, must have that RUNPATH ($ORIGIN/<its prefix's
# lib>) and nothing else: an empty entry is taken by the loader for the working directory,
# where anybody's library may lie.
set -euo pipefail

status=0

for pair in "$@"; do
    executable=${pair%%=*} expected=${pair#*=}
    runpath=$(readelf -d "$executable" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')

    if [[ "$runpath" != "$expected" ]]; then
        echo "$executable: RUNPATH [$runpath], expected [$expected]"
        status=1
    fi
done

exit $status
