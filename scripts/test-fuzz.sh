#!/usr/bin/env bash
# CI's fuzz stage: builds only the fuzz targets (clang, ASan + UBSan, build-fuzz-ci/, through the
# compiler cache) and runs every one of them briefly from its committed seeds, two at a time, so
# that a regression in any parser shows. The long runs are fuzz/run.sh's, by hand.
#   scripts/test-fuzz.sh [SECONDS]      (default 30 s a target; 0: build only)
# Prints how long the build and the runs took; exit status 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=build-fuzz-ci
source scripts/compiler-cache.sh

targets=$(sed -n 's/^tarnwell_fuzzer(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt)
start=$(date +%s)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
    -DCMAKE_CXX_COMPILER=clang++-14 -DTARNWELL_FUZZ=ON "${launcher[@]}" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets
built=$(date +%s)
status=0
if [ "$seconds" -gt 0 ]; then
    # shellcheck disable=SC2086
    BUILD_DIR="$PWD/$build" FUZZ_NO_BUILD=1 fuzz/run.sh -t "$seconds" -j 2 $targets || status=1
fi
done_at=$(date +%s)
echo "fuzz timings: build $((built - start)) s, runs $((done_at - built)) s"
if [ "$status" -ne 0 ]; then
    echo "findings: see the logs and inputs under $build/artifacts/" >&2
fi
exit "$status"
