#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: once as released, once built
# with AddressSanitizer and UndefinedBehaviorSanitizer (./build-asan), then every fuzz
# target for a bounded time (scripts/fuzz.sh; its targets build while the sanitizer suite
# runs). Arguments go to both ctest runs.
#   ZORVA_SKIP_SANITIZERS=1   only the first run
#   ZORVA_SKIP_FUZZ=1         no fuzzing
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

zorva_install_missing_packages
zorva_build -DZORVA_BUILD_TESTS=ON
ctest --test-dir "$ZORVA_BUILD" --output-on-failure --parallel "$(nproc)" "$@"

fuzz=$([ "${ZORVA_SKIP_FUZZ:-0}" = 1 ] || echo 1)
fuzz_build_pid=""
fuzz_build_log="$ZORVA_ROOT/build-fuzz.log"

# The fuzz targets build while the sanitizer suite runs, which spends most of its time
# waiting on the scanners and tools it starts. A run that fails meanwhile still waits for
# that build, so that nothing is left running.
trap '[ -z "$fuzz_build_pid" ] || wait "$fuzz_build_pid" 2> /dev/null || true' EXIT

build_fuzz_targets_meanwhile()
{
    [ -n "$fuzz" ] || return 0
    echo "Building the fuzz targets meanwhile (log: $fuzz_build_log)"
    "$ZORVA_ROOT/scripts/fuzz.sh" --build-only > "$fuzz_build_log" 2>&1 &
    fuzz_build_pid=$!
}

if [ "${ZORVA_SKIP_SANITIZERS:-0}" != 1 ]; then
    ZORVA_BUILD="$ZORVA_ROOT/build-asan" zorva_build -DZORVA_BUILD_TESTS=ON -DZORVA_SANITIZE=address,undefined
    build_fuzz_targets_meanwhile
    (
        zorva_sanitizer_environment address "$ZORVA_ROOT/build-asan"
        ctest --test-dir "$ZORVA_ROOT/build-asan" --output-on-failure --parallel "$(nproc)" "$@"
    )
fi

if [ -n "$fuzz" ]; then
    if [ -n "$fuzz_build_pid" ]; then
        status=0
        wait "$fuzz_build_pid" || status=$?
        fuzz_build_pid=""
        [ "$status" = 0 ] || { tail -n 60 "$fuzz_build_log"; echo "building the fuzz targets failed (log: $fuzz_build_log)" >&2; exit 1; }
    fi

    "$ZORVA_ROOT/scripts/fuzz.sh"
fi
