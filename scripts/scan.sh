#!/usr/bin/env bash
# Sets everything up, builds, and scans with zorva-scan: the standard VST3
# folders by default, or the paths and options given.
#
# The build's output goes to $ZORVA_BUILD.log; meanwhile standard error shows how
# far it has got (one updating line on a terminal, a line per tenth otherwise), or
# that zorva-scan is up to date, and a failed build shows the end of the log and
# where the whole of it is.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/build-progress.sh"

zorva_install_missing_packages

log="$ZORVA_BUILD.log"
echo "Configuring and building in $ZORVA_BUILD (log: $log)" >&2

if ! zorva_build -DZORVA_BUILD_TESTS=OFF 2>&1 | tee "$log" | zorva_show_build_progress; then
    echo "The build failed; its last lines follow, the whole log is $log" >&2
    tail -n 40 "$log" >&2
    exit 1
fi

exec "$ZORVA_BUILD/bin/zorva-scan" "$@"
