#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

zorva_install_missing_packages
zorva_build -DZORVA_BUILD_TESTS=ON
ctest --test-dir "$ZORVA_BUILD" --output-on-failure --parallel "$(nproc)" "$@"
