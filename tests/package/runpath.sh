#!/usr/bin/env bash
# Each executable given must have the RUNPATH $ORIGIN/../lib and nothing else: an empty
# entry is taken by the loader for the working directory, where anybody's library may lie.
set -euo pipefail

status=0

for executable in "$@"; do
    runpath=$(readelf -d "$executable" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')

    if [[ "$runpath" != '$ORIGIN/../lib' ]]; then
        echo "$executable: RUNPATH [$runpath], expected [\$ORIGIN/../lib]"
        status=1
    fi
done

exit $status
