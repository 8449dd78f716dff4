#!/usr/bin/env bash
# Builds the suite with ThreadSanitizer in ./build-tsan and runs it. Not part of
# scripts/test.sh: it needs several GB of memory and, on two cores, about as long again
# as the rest of CI. Arguments go to ctest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

zorva_install_missing_packages
ZORVA_BUILD="$ZORVA_ROOT/build-tsan" zorva_build -DZORVA_BUILD_TESTS=ON -DZORVA_SANITIZE=thread
zorva_sanitizer_environment thread "$ZORVA_ROOT/build-tsan"
ctest --test-dir "$ZORVA_ROOT/build-tsan" --output-on-failure --parallel "$(nproc)" "$@"
