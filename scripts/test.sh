#!/usr/bin/env bash
# Installs the dependencies, configures, builds and runs the whole test suite.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --release    optimised build (-O3) in build-release/: the optimiser's
#                                warnings differ, and they are errors too
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
build_type=RelWithDebInfo
options=()
case "${1:-}" in
  --sanitize)
    build_dir=build-asan
    options+=(-DQXAPP_SANITIZE=ON -DQXAPP_BUILD_BENCH=OFF) ;;
  --release)
    build_dir=build-release
    build_type=Release
    options+=(-DQXAPP_BUILD_BENCH=OFF) ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--sanitize | --release]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" "${options[@]}"
cmake --build "$build_dir" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" --no-tests=error
