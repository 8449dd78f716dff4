#!/usr/bin/env bash
# Builds the project (Release, tests off) with the benchmark tools in ./build-bench,
# then measures zorva-scan against an in-process scan (see bench/README.md).
# Arguments go to bench/bench.py, e.g. scripts/bench.sh --runs 5 --keep-corpus;
# scripts/bench.sh --quick runs a reduced set (the scaling run, no zam copies) in under a minute.
# ZORVA_BUILD_JOBS=N builds with N jobs (default: every core) on a shared machine.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ZORVA_BUILD="${ZORVA_BENCH_BUILD:-$ZORVA_ROOT/build-bench}"

zorva_install_missing_packages
cmake -S "$ZORVA_ROOT" -B "$ZORVA_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DZORVA_BUILD_TESTS=OFF -DZORVA_BUILD_BENCH=ON
cmake --build "$ZORVA_BUILD" --parallel "${ZORVA_BUILD_JOBS:-$(nproc)}" --target zorva_bench

exec python3 "$ZORVA_ROOT/bench/bench.py" --build "$ZORVA_BUILD" "$@"
