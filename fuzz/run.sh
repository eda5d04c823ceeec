#!/usr/bin/env bash
# Runs every libFuzzer target (or the ones named) for a bounded time each, one after the other,
# starting from the committed seed corpus in fuzz/corpus/TARGET. New inputs go to a working corpus
# under the build folder, never into the repository; crashes are saved under its artifacts/.
#
#   fuzz/run.sh [-t SECONDS] [TARGET...]     (default 60 s each; all targets)
#
# Builds with clang-14 in build-fuzz/ (or $BUILD_DIR) with -DTARNWELL_FUZZ=ON. Set
# FUZZ_KEEP_GOING=1 to go on after a crash (libFuzzer's fork mode) and collect every finding.
# Exit status 1 when any target found a crash, a leak or a time-out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-"$root/build-fuzz"}
seconds=60
if [ "${1:-}" = "-t" ]; then
    seconds=$2
    shift 2
fi
all=(fuzz_plan_argument fuzz_event_line fuzz_inspection_plist fuzz_update_compare
     fuzz_update_download_url)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++-14 -DTARNWELL_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
printf '%-26s %8s %12s %10s %8s %6s %s\n' target seconds executions exec/s cov ft findings
failed=0
for target in "${targets[@]}"; do
    work="$build/corpus/$target"
    artifacts="$build/artifacts/$target/"
    mkdir -p "$work" "$artifacts"
    log="$build/artifacts/$target.log"
    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
             -artifact_prefix="$artifacts" -print_final_stats=1)
    [ -f "$here/dict/$target.dict" ] && options+=(-dict="$here/dict/$target.dict")
    if [ "${FUZZ_KEEP_GOING:-0}" = 1 ]; then
        options+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    fi
    before=$(find "$artifacts" -type f | wc -l)
    status=0
    "$build/fuzz/$target" "${options[@]}" "$work" "$here/corpus/$target" >"$log" 2>&1 || status=$?
    found=$(( $(find "$artifacts" -type f | wc -l) - before ))
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
    if [ -z "$execs" ]; then  # fork mode prints no final stats
        execs=$(grep -o 'exec/s: [0-9]*\|#[0-9]*' "$log" | grep '^#' | tail -1 | tr -d '#')
    fi
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | tail -1 | awk '{print $2}')
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')
    printf '%-26s %8s %12s %10s %8s %6s %s\n' "$target" "$seconds" "${execs:--}" "${rate:--}" \
        "${cov:--}" "${ft:--}" "$found new (status $status, log $log)"
    if [ "$status" -ne 0 ] || [ "$found" -gt 0 ]; then
        failed=1
    fi
done
exit "$failed"
