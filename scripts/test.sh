#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: once as released, once built
# with AddressSanitizer and UndefinedBehaviorSanitizer (./build-asan), then every fuzz
# target for a bounded time (scripts/fuzz.sh). Each build after the first runs beside the
# suite before it, at the lowest priority until that suite has finished. Arguments go to
# both ctest runs.
#   ZORVA_SKIP_SANITIZERS=1   only the first run
#   ZORVA_SKIP_FUZZ=1         no fuzzing
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

zorva_install_missing_packages
zorva_build -DZORVA_BUILD_TESTS=ON

sanitize=$([ "${ZORVA_SKIP_SANITIZERS:-0}" = 1 ] || echo 1)
fuzz=$([ "${ZORVA_SKIP_FUZZ:-0}" = 1 ] || echo 1)

# The next build runs beside each suite, which spends much of its time waiting on the
# scanners and tools it starts: at the lowest priority, so that it takes only the time
# the suite leaves, and with its output in a log of its own, shown once it has finished.
# A run that fails meanwhile still waits for that build, so that nothing is left running.
background_pid=""
background_log=""
trap '[ -z "$background_pid" ] || wait "$background_pid" 2> /dev/null || true' EXIT

start_in_background()
{
    background_log=$1
    shift
    echo "Meanwhile: $* (log: $background_log)"
    ( renice -n 19 "$BASHPID" > /dev/null; "$@" ) > "$background_log" 2>&1 &
    background_pid=$!
}

# Once the suite it ran beside has finished, the build is all that is left to wait for: it
# goes on at the normal priority (where this user may raise it again), so that other work on
# a shared machine does not hold it up. Parents first: what they start later inherits theirs.
raise_priority_of_tree()
{
    local child
    renice -n 0 -p "$1" > /dev/null 2>&1 || return 0

    for child in $(ps -o pid= --ppid "$1"); do
        raise_priority_of_tree "$child"
    done
}

finish_background()
{
    [ -n "$background_pid" ] || return 0
    local status=0
    raise_priority_of_tree "$background_pid"
    wait "$background_pid" || status=$?
    background_pid=""
    cat "$background_log"
    [ "$status" = 0 ] || { echo "failed (exit status $status): see $background_log" >&2; exit 1; }
}

build_with_sanitizers()
{
    ZORVA_BUILD="$ZORVA_ROOT/build-asan" zorva_build -DZORVA_BUILD_TESTS=ON -DZORVA_SANITIZE=address,undefined
}

if [ -n "$sanitize" ]; then
    start_in_background "$ZORVA_ROOT/build-asan.log" build_with_sanitizers
elif [ -n "$fuzz" ]; then
    start_in_background "$ZORVA_ROOT/build-fuzz.log" "$ZORVA_ROOT/scripts/fuzz.sh" --build-only
fi

ctest --test-dir "$ZORVA_BUILD" --output-on-failure --parallel "$(nproc)" "$@"

if [ -n "$sanitize" ]; then
    finish_background
    [ -z "$fuzz" ] || start_in_background "$ZORVA_ROOT/build-fuzz.log" "$ZORVA_ROOT/scripts/fuzz.sh" --build-only
    (
        zorva_sanitizer_environment address "$ZORVA_ROOT/build-asan"
        ctest --test-dir "$ZORVA_ROOT/build-asan" --output-on-failure --parallel "$(nproc)" "$@"
    )
fi

if [ -n "$fuzz" ]; then
    finish_background
    "$ZORVA_ROOT/scripts/fuzz.sh"
fi
