#!/usr/bin/env bash
# Sets everything up, builds, and scans with zorva-scan: the standard VST3
# folders by default, or the paths and options given.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

zorva_install_missing_packages
zorva_build -DZORVA_BUILD_TESTS=OFF > "$ZORVA_BUILD.log" 2>&1 || { cat "$ZORVA_BUILD.log"; exit 1; }
exec "$ZORVA_BUILD/bin/zorva-scan" "$@"
