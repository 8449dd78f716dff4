#!/usr/bin/env bash
# The host library's layers, from the bottom up, and the rule that keeps them layers: a
# source or header includes only from its own layer and those below it.
#   layer-order.sh HOST_DIR
set -euo pipefail
hostDir=$1

layers=(results discovery process connection session scanning checking pool cache)

rank() {
    local i
    for i in "${!layers[@]}"; do
        [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }
    done
    echo "unknown layer: $1" >&2
    exit 2
}

status=0
found=0
while IFS= read -r file; do
    found=$((found + 1))
    own=$(basename "$(dirname "$file")")
    ownRank=$(rank "$own")
    while IFS= read -r used; do
        if (( $(rank "$used") > ownRank )); then
            echo "$file ($own) includes from $used, a layer above it"
            status=1
        fi
    done < <(sed -n 's|^#include <zorva/\([a-z]*\)/.*|\1|p' "$file" | sort -u)
done < <(find "$hostDir"/zorva_*/zorva -mindepth 2 -name '*.h' -o -mindepth 2 -name '*.cpp')

(( found > 0 )) || { echo "no layer sources under $hostDir"; exit 2; }
exit $status
