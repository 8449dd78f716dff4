#!/usr/bin/env bash
# Builds every libFuzzer target of fuzz/ (zorva_fuzz_*) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in ./build-fuzz, and runs each for a bounded time from its
# seed corpus in fuzz/corpus/<target>/. Any finding fails the run.
#   ZORVA_FUZZ_SECONDS   time per target (default 60)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

fuzz_build="${ZORVA_FUZZ_BUILD:-$ZORVA_ROOT/build-fuzz}"
fuzz_seconds="${ZORVA_FUZZ_SECONDS:-60}"

zorva_install_missing_packages

CC=clang CXX=clang++ cmake -S "$ZORVA_ROOT" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZORVA_BUILD_TESTS=OFF -DZORVA_BUILD_FUZZERS=ON -DZORVA_SANITIZE=address,undefined

mapfile -t targets < <(ninja -C "$fuzz_build" -t targets all | sed -n 's/^\(zorva_fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)

if [ ${#targets[@]} -eq 0 ]; then
    echo "no zorva_fuzz_* targets found" >&2
    exit 1
fi

cmake --build "$fuzz_build" --parallel "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

for target in "${targets[@]}"; do
    seeds="$ZORVA_ROOT/fuzz/corpus/$target"
    work="$fuzz_build/corpus/$target"            # what the run finds; the seeds in the tree stay as they are
    artifacts="$fuzz_build/findings/$target/"
    mkdir -p "$work" "$artifacts"
    [ -d "$seeds" ] || { echo "$target: no seed corpus in $seeds" >&2; exit 1; }

    echo "== $target: ${fuzz_seconds} s"
    executable="$(find "$fuzz_build" -type f -name "$target" -perm -u+x | head -n 1)"
    "$executable" -max_total_time="$fuzz_seconds" -print_final_stats=1 -artifact_prefix="$artifacts" \
        "$work" "$seeds"
done
