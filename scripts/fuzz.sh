#!/usr/bin/env bash
# Builds one libFuzzer target with clang and runs it for a number of seconds.
#   scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
# TARGET: token_image, card_apdu or hostile_card (fuzz/). Default 60 seconds.
# Inputs found go to build-fuzz/corpus/TARGET (the checked-in seeds in fuzz/corpus/TARGET
# are read too, never written); a crash leaves build-fuzz/artifacts/TARGET/crash-*.
# To replay one: build-fuzz/fuzz/qxfuzz_TARGET build-fuzz/artifacts/TARGET/crash-...
# A finding worth keeping goes into fuzz/corpus/TARGET with its fix and a test.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))

build_dir=build-fuzz
if [[ ! -f $build_dir/CMakeCache.txt ]]; then
  CXX=${CXX:-clang++} cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQXAPP_FUZZ=ON \
    -DQXAPP_BUILD_TESTS=OFF -DQXAPP_BUILD_BENCH=OFF -DQXAPP_BUILD_TOOLS=OFF
fi
cmake --build "$build_dir" -j"${QXAPP_FUZZ_BUILD_JOBS:-2}" --target "qxfuzz_$target"

corpus=$build_dir/corpus/$target
artifacts=$build_dir/artifacts/$target
mkdir -p "$corpus" "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QXAPP_READER=none QXAPP_PIN_UI=none QXAPP_TRACE=
exec "$build_dir/fuzz/qxfuzz_$target" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$@" "$corpus" "fuzz/corpus/$target"
