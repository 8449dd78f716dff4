#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: once as released, once built
# with AddressSanitizer and UndefinedBehaviorSanitizer (./build-asan), then every fuzz
# target for a bounded time (scripts/fuzz.sh). Arguments go to both ctest runs.
#   ZORVA_SKIP_SANITIZERS=1   only the first run
#   ZORVA_SKIP_FUZZ=1         no fuzzing
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

zorva_install_missing_packages
zorva_build -DZORVA_BUILD_TESTS=ON
ctest --test-dir "$ZORVA_BUILD" --output-on-failure --parallel "$(nproc)" "$@"

if [ "${ZORVA_SKIP_SANITIZERS:-0}" != 1 ]; then
    ZORVA_BUILD="$ZORVA_ROOT/build-asan" zorva_build -DZORVA_BUILD_TESTS=ON -DZORVA_SANITIZE=address,undefined
    (
        zorva_sanitizer_environment address "$ZORVA_ROOT/build-asan"
        ctest --test-dir "$ZORVA_ROOT/build-asan" --output-on-failure --parallel "$(nproc)" "$@"
    )
fi

if [ "${ZORVA_SKIP_FUZZ:-0}" != 1 ]; then
    "$ZORVA_ROOT/scripts/fuzz.sh"
fi
