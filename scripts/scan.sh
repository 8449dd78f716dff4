#!/usr/bin/env bash
# Sets everything up, builds, and scans with zorva-scan: the standard VST3
# folders by default, or the paths and options given.
#
# The build's output goes to $ZORVA_BUILD.log; meanwhile standard error shows how
# far it has got (one updating line on a terminal, a line per tenth otherwise), and
# a failed build shows the end of the log and where the whole of it is.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# Reads the build's output and reports ninja's "[done/total]" steps on stderr.
zorva_show_build_progress()
{
    local line done total percent lastTenth=-1 shown=0

    while IFS= read -r line; do
        [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
        done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
        percent=$(( done * 100 / total ))
        shown=1

        if [ -t 2 ]; then
            printf '\rBuilding zorva-scan: %d/%d steps (%d%%)' "$done" "$total" "$percent" >&2
        elif (( percent / 10 > lastTenth )); then
            lastTenth=$(( percent / 10 ))
            printf 'Building zorva-scan: %d/%d steps (%d%%)\n' "$done" "$total" "$percent" >&2
        fi
    done

    if (( shown )) && [ -t 2 ]; then
        printf '\n' >&2
    fi
}

zorva_install_missing_packages

log="$ZORVA_BUILD.log"
echo "Configuring and building in $ZORVA_BUILD (log: $log)" >&2

if ! zorva_build -DZORVA_BUILD_TESTS=OFF 2>&1 | tee "$log" | zorva_show_build_progress; then
    echo "The build failed; its last lines follow, the whole log is $log" >&2
    tail -n 40 "$log" >&2
    exit 1
fi

exec "$ZORVA_BUILD/bin/zorva-scan" "$@"
