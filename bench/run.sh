#!/usr/bin/env bash
# Runs every benchmark and prints one table: each figure against a reference measured in the same
# run (rounds alternate between the two; best and median of each), with the raw numbers.
#
#   bench/run.sh [-r ROUNDS] [-s SCAN_MIB] [--no-valgrind]
#
# Builds in build-bench/ (Release; or $BUILD_DIR). The scan reads a loop device as root and a
# file otherwise (bench/run_scan_bench.sh). Listing is also compared in instructions counted by
# valgrind (children included), which the machine's other load does not disturb. Benchmarks never
# fail on speed: the exit status is 0 unless a benchmark could not run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-"$root/build-bench"}
rounds=3
scan_mib=2048
valgrind=1
while [ $# -gt 0 ]; do
    case "$1" in
        -r) rounds=$2; shift 2 ;;
        -s) scan_mib=$2; shift 2 ;;
        --no-valgrind) valgrind=0; shift ;;
        *) echo "usage: bench/run.sh [-r ROUNDS] [-s SCAN_MIB] [--no-valgrind]" >&2; exit 2 ;;
    esac
done
command -v valgrind >/dev/null || valgrind=0

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target tarnwell-scan-bench tarnwell-list-bench \
    tarnwell-event-bench tarnwell-bench-emitter tarnwell-simtool tarnwell-window-bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarnwell-benchrun.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
rows="$work/rows"
: >"$rows"
# row NAME UNIT OURS_BEST OURS_MEDIAN REF_NAME REF_BEST REF_MEDIAN RATIO_BEST RATIO_MEDIAN GOAL
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$rows"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.3f" : "-"), a / b }'; }

echo "== scan ($scan_mib MiB, $rounds rounds)" >&2
scan_out=$(BUILD_DIR="$build" "$here/run_scan_bench.sh" "$scan_mib" "$rounds")
echo "$scan_out" >&2
read -r _ s_b s_m d_b d_m b4_b b4_m bd_b bd_m <<<"$(grep '^result ' <<<"$scan_out")"
kind=$(grep -q 'block device' <<<"$scan_out" && echo "loop device" || echo "file")
row "scan $scan_mib MiB $kind" "MiB/s" "$s_b" "$s_m" "dd bs=1M iflag=direct" "$d_b" "$d_m" \
    "$(ratio "$s_b" "$d_b")" "$(ratio "$s_m" "$d_m")" ">= 0.95"
row "scan $scan_mib MiB $kind" "MiB/s" "$s_b" "$s_m" "badblocks -b 4096 -c 256" "$b4_b" "$b4_m" \
    "$(ratio "$s_b" "$b4_b")" "$(ratio "$s_m" "$b4_m")" "> 1"
row "scan $scan_mib MiB $kind" "MiB/s" "$s_b" "$s_m" "badblocks (defaults)" "$bd_b" "$bd_m" \
    "$(ratio "$s_b" "$bd_b")" "$(ratio "$s_m" "$bd_m")" "> 1"

list="$build/bench/tarnwell-list-bench"
for drives in 1 4 16; do
    echo "== listing, $drives drives x 4 partitions" >&2
    world="$work/world$drives"
    "$list" make "$world" "$drives"
    read -r listed runs l_b l_m b_b b_m <<<"$("$list" time "$world" "$rounds")"
    if [ "$listed" != "$drives" ]; then
        echo "listing found $listed of $drives drives" >&2
        exit 1
    fi
    ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
    row "listing $drives drives ($runs tool runs)" "ms" "$(ms "$l_b")" "$(ms "$l_m")" \
        "$runs bare stand-in starts" "$(ms "$b_b")" "$(ms "$b_m")" \
        "$(ratio "$l_b" "$b_b")" "$(ratio "$l_m" "$b_m")" "<= 2"
    if [ "$valgrind" = 1 ]; then
        # Instructions of the whole process tree, the bench program's own start included on both
        # sides; one run each (the count hardly varies between runs).
        count() {
            rm -f "$work"/vg.*
            valgrind --tool=cachegrind --cache-sim=no --trace-children=yes \
                --cachegrind-out-file=/dev/null --log-file="$work/vg.%p" "$@" >/dev/null
            cat "$work"/vg.* | awk '/I +refs:/ { gsub(",", "", $4); n += $4 } END { print n }'
        }
        i_list=$(count "$list" list "$world")
        i_bare=$(count "$list" bare "$world" "$runs")
        gi() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1e6 }'; }
        row "listing $drives drives ($runs tool runs)" "M instr" "$(gi "$i_list")" "-" \
            "$runs bare stand-in starts" "$(gi "$i_bare")" "-" "$(ratio "$i_list" "$i_bare")" "-" \
            "<= 2"
    fi
done

echo "== event latency" >&2
read -r n_load n_win n_idle load50 load99 loadmax win50 win99 winmax idle50 idle99 idlemax \
    map_paints win_cpu idle_cpu <<<"$(
    "$build/bench/tarnwell-event-bench" "$build/bench/tarnwell-bench-emitter" "$rounds")"
echo "surface map painted $map_paints times in the window rounds" >&2
row "main-thread CPU per line, window" "ms" "$win_cpu" "-" "no window" "$idle_cpu" "-" \
    "$(ratio "$win_cpu" "$idle_cpu")" "-" "-"
row "event p99, window ($n_win lines)" "ms" "$win99" "-" \
    "no window, idle ($n_idle lines)" "$idle99" "-" "$(ratio "$win99" "$idle99")" "-" "< 50 ms"
row "event p99, window + 12 ms/pass ($n_load lines)" "ms" "$load99" "-" \
    "no window, idle" "$idle99" "-" "$(ratio "$load99" "$idle99")" "-" "< 50 ms"
row "event p50, window / + 12 ms/pass" "ms" "$win50 / $load50" "-" "no window, idle" "$idle50" \
    "-" "$(ratio "$win50" "$idle50")" "-" "-"
row "event max, window / + 12 ms/pass" "ms" "$winmax / $loadmax" "-" "no window, idle" \
    "$idlemax" "-" "$(ratio "$winmax" "$idlemax")" "-" "-"

echo "== window start to first painted frame (demo world, ${QT_QPA_PLATFORM:-offscreen})" >&2
window="$build/bench/tarnwell-window-bench"
"$window" make "$work/demo"
read -r _ w_b w_m wl_b wl_m bw_b bw_m <<<"$("$window" time "$work/demo" "$rounds")"
row "window start to first frame" "ms" "$w_b" "$w_m" "bare Qt main window" "$bw_b" "$bw_m" \
    "$(ratio "$w_b" "$bw_b")" "$(ratio "$w_m" "$bw_m")" "-"
row "window start to drives shown" "ms" "$wl_b" "$wl_m" "bare Qt main window" "$bw_b" "$bw_m" \
    "$(ratio "$wl_b" "$bw_b")" "$(ratio "$wl_m" "$bw_m")" "-"

echo
echo "Tarnwell benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
{
    printf 'benchmark\tunit\tours best\tours median\treference\tref best\tref median\tratio best\tratio median\tgoal\n'
    cat "$rows"
} | column -t -s $'\t'
echo
echo "real drives (scan and listing on loop devices against dd, badblocks and lsblk -J):"
echo "bench/run_linux_bench.sh, as root."
