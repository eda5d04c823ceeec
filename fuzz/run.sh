#!/usr/bin/env bash
# Runs every libFuzzer target (or the ones named) for a bounded time each, one after the other,
# starting from the committed seed corpus in fuzz/corpus/TARGET. New inputs go to a working corpus
# under the build folder, never into the repository; crashes are saved under its artifacts/.
#
#   fuzz/run.sh [-t SECONDS] [-j JOBS] [TARGET...]   (default 60 s each, one at a time; all)
#
# With -j, that many targets run at once (each is one process; give each a core).
# Builds with clang-14 in build-fuzz/ (or $BUILD_DIR) with -DTARNWELL_FUZZ=ON. Set
# FUZZ_KEEP_GOING=1 to go on after a crash (libFuzzer's fork mode) and collect every finding.
# Exit status 1 when any target found a crash, a leak or a time-out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
root=$(dirname "$here")
build=${BUILD_DIR:-"$root/build-fuzz"}
seconds=60
jobs=1
while [ $# -gt 0 ]; do
    case "$1" in
        -t) seconds=$2; shift 2 ;;
        -j) jobs=$2; shift 2 ;;
        *) break ;;
    esac
done
all=(fuzz_plan_argument fuzz_event_line fuzz_inspection_plist fuzz_update_compare
     fuzz_update_download_url fuzz_smartctl_json fuzz_status_record fuzz_udev_record
     fuzz_mount_table fuzz_fdinfo fuzz_sysfs_devices fuzz_boot_sector fuzz_partition_map
     fuzz_bmap_xml fuzz_compressed_stream fuzz_image_description fuzz_capacity_readback)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        launcher=()
        source "$root/scripts/compiler-cache.sh"
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTARNWELL_FUZZ=ON \
            "${launcher[@]}" >/dev/null
    fi
    cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its result line goes to $build/artifacts/TARGET.result.
run_one() {
    local target=$1
    local work="$build/corpus/$target"
    local artifacts="$build/artifacts/$target/"
    mkdir -p "$work" "$artifacts"
    local log="$build/artifacts/$target.log"
    local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
                   -artifact_prefix="$artifacts" -print_final_stats=1)
    [ -f "$here/dict/$target.dict" ] && options+=(-dict="$here/dict/$target.dict")
    if [ "${FUZZ_KEEP_GOING:-0}" = 1 ]; then
        options+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    fi
    local before status=0 found execs rate cov ft
    before=$(find "$artifacts" -type f | wc -l)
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
        "${cov:--}" "${ft:--}" "$found new (status $status, log $log)" \
        >"$build/artifacts/$target.result"
    [ "$status" -eq 0 ] && [ "$found" -eq 0 ]
}

printf '%-26s %8s %12s %10s %8s %6s %s\n' target seconds executions exec/s cov ft findings
failed=0
running=0
for target in "${targets[@]}"; do
    mkdir -p "$build/artifacts"
    rm -f "$build/artifacts/$target.result"
    run_one "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
for target in "${targets[@]}"; do
    cat "$build/artifacts/$target.result" 2>/dev/null || echo "$target: no result"
done
exit "$failed"
