#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers, each in its own build folder (CMakePresets.json):
#   asan — AddressSanitizer + UndefinedBehaviorSanitizer, every test (build-asan/);
#   asan-core — the same build, only the tests of the Qt-free core and the update service (model,
#               catalog, process, worker, update): what CI runs (see the README for why);
#   tsan — ThreadSanitizer, the coordination and process tests, which use threads (build-tsan/).
# Usage: scripts/test-sanitizers.sh [asan|asan-core|tsan]...   (default: asan tsan)
# Prints how long each build and each test run took. Needs what scripts/setup.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan)
source scripts/compiler-cache.sh

timings=()
status=0
for preset in "${presets[@]}"; do
    start=$(date +%s)
    cmake --preset "${preset%-core}" "${launcher[@]}" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
    built=$(date +%s)
    # Every process of the build writes its findings here (src/testing/SanitizerReports.cpp), the
    # worker and the tools it starts too, whose own exit status a test may not look at.
    reports="build-${preset%-core}/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    ctest --preset "$preset" -j "$(nproc)" || status=1
    if [ -n "$(ls -A "$reports")" ]; then
        echo "sanitizer reports of the $preset run:" >&2
        for report in "$reports"/*; do
            echo "== $report" >&2
            cat "$report" >&2
        done
        status=1
    fi
    done_at=$(date +%s)
    timings+=("$preset: build $((built - start)) s, tests $((done_at - built)) s")
done
printf 'sanitizer timings: %s\n' "${timings[@]}"
exit "$status"
