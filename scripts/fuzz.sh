#!/usr/bin/env bash
# Builds every libFuzzer target of fuzz/ (zorva_fuzz_*) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in ./build-fuzz, and runs each for a bounded time from its
# seed corpus in fuzz/corpus/<target>/, as many at once as there are cores (each fuzzer is
# one process on one core, so each still has its whole time). Any finding fails the run.
#   ZORVA_FUZZ_SECONDS   time per target (default 60)
#   scripts/fuzz.sh --build-only   builds them, runs none
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

fuzz_build="${ZORVA_FUZZ_BUILD:-$ZORVA_ROOT/build-fuzz}"
fuzz_seconds="${ZORVA_FUZZ_SECONDS:-60}"

zorva_install_missing_packages

# shellcheck disable=SC2046  # the launcher arguments are words without spaces
CC=clang CXX=clang++ cmake -S "$ZORVA_ROOT" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(zorva_launcher_args) \
    -DZORVA_BUILD_TESTS=OFF -DZORVA_BUILD_FUZZERS=ON -DZORVA_SANITIZE=address,undefined

mapfile -t targets < <(ninja -C "$fuzz_build" -t targets all | sed -n 's/^\(zorva_fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)

if [ ${#targets[@]} -eq 0 ]; then
    echo "no zorva_fuzz_* targets found" >&2
    exit 1
fi

cmake --build "$fuzz_build" --parallel "$(nproc)" --target "${targets[@]}"

if [ "${1:-}" = --build-only ]; then
    exit 0
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Each fuzzer's output goes to its own log, shown whole when it has finished, with how it ended.
runs="$fuzz_build/runs"
rm -rf "$runs"
mkdir -p "$runs"

fuzz()
{
    local target=$1
    local seeds="$ZORVA_ROOT/fuzz/corpus/$target"
    local work="$fuzz_build/corpus/$target"            # what the run finds; the seeds in the tree stay as they are
    local artifacts="$fuzz_build/findings/$target/"
    mkdir -p "$work" "$artifacts"
    [ -d "$seeds" ] || { echo "$target: no seed corpus in $seeds"; return 1; }

    local executable
    executable="$(find "$fuzz_build" -type f -name "$target" -perm -u+x | head -n 1)"
    "$executable" -max_total_time="$fuzz_seconds" -print_final_stats=1 -artifact_prefix="$artifacts" \
        "$work" "$seeds"
}

for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do
        wait -n || true   # how each ended is in its status file
    done

    ( status=0; fuzz "$target" > "$runs/$target.log" 2>&1 || status=$?; echo "$status" > "$runs/$target.status" ) &
done

wait

failed=()
for target in "${targets[@]}"; do
    status=$(cat "$runs/$target.status" 2> /dev/null || echo "no status")
    echo "== $target: ${fuzz_seconds} s"
    cat "$runs/$target.log"
    [ "$status" = 0 ] || { echo "== $target FAILED (exit status $status)"; failed+=("$target"); }
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found something in: ${failed[*]}" >&2
    exit 1
fi
