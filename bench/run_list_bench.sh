#!/bin/bash
# The listing and a scan end to end on loop devices, each against a program we did not write, in
# the same run with alternated rounds (root only):
#  1. `tarnwell-cli list --json` with 1, 4 and 8 allowed loop drives (two volumes each: FAT32 and
#     exFAT) against `lsblk -J -O`; also how many disk-tool processes one listing starts;
#  2. `tarnwell-cli scan` of a 2 GiB loop device against `dd bs=1M iflag=direct`, page cache
#     dropped before every round.
#
#   bench/run_list_bench.sh [LIST_ROUNDS] [SCAN_ROUNDS] [SCAN_MIB]
#
# Uses the build in $BUILD_DIR (default build-bench-linux/, configured here when missing), which
# must have the tool root in the build tree. The allow-list is edited under the lock the tests
# take; every loop device attached here is detached again and taken off the list on exit.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
    echo "run as root: it attaches loop devices" >&2
    exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-"$root/build-bench-linux"}
list_rounds=${1:-20}
scan_rounds=${2:-3}
scan_mib=${3:-2048}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTARNWELL_TOOLS_IN_BUILD_TREE=ON >/dev/null
elif ! grep -q "^TARNWELL_TOOLS_IN_BUILD_TREE:BOOL=ON" "$build/CMakeCache.txt"; then
    echo "$build was not configured with -DTARNWELL_TOOLS_IN_BUILD_TREE=ON" >&2
    exit 1
fi
ninja -C "$build" -j2 tarnwell tarnwell-cli tarnwell-linuxtool >/dev/null
cli="$build/src/tarnwell-cli"
diskutil="$build/tool-root/usr/sbin/diskutil"

# shellcheck source=allow_list.sh
. "$here/allow_list.sh"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarnwell-list-bench.XXXXXX")
loops=()

detach_all() {
    for l in "${loops[@]}"; do
        edit_allow - "${l#/dev/}"
        partx -d "$l" 2>/dev/null || true
        losetup -d "$l" 2>/dev/null || true
    done
    loops=()
}
cleanup() {
    detach_all
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

now_ns() { date +%s%N; }
# min and median of the numbers on standard input, in ms with one decimal
stats() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f %.1f\n", v[1] / 1e6, v[int((NR + 1) / 2)] / 1e6 }'; }

# 1. Listing.
echo "listing, $list_rounds alternated rounds each (min / median ms):"
printf '%-8s %-8s %-22s %-22s %-8s %s\n' drives volumes "tarnwell-cli list" "lsblk -J -O" ratio \
    "tool runs"
for count in 1 4 8; do
    while [ "${#loops[@]}" -lt "$count" ]; do
        i=${#loops[@]}
        img="$work/list$i.img"
        truncate -s 96M "$img"
        printf 'label: dos\nstart=2048, size=65536, type=c\nstart=67584, type=7\n' | sfdisk -q "$img"
        l=$(losetup --find --show "$img")
        loops+=("$l")
        partx -a "$l"
        mkfs.fat -F 32 -n "LIST$i" "${l}p1" >/dev/null 2>&1
        mkfs.exfat -L "List$i" "${l}p2" >/dev/null
        edit_allow + "${l#/dev/}"
    done
    ours=0
    listed=$("$cli" list --json)
    for l in "${loops[@]}"; do
        d="disk$(cat "/sys/class/block/${l#/dev/}/diskseq")"
        if grep -q "\"$d\"" <<<"$listed"; then ours=$((ours + 1)); fi
    done
    if [ "$ours" != "$count" ]; then
        echo "only $ours of $count drives listed" >&2
        exit 1
    fi
    : >"$work/cli.ns"
    : >"$work/lsblk.ns"
    for _ in $(seq "$list_rounds"); do
        s=$(now_ns); "$cli" list --json >/dev/null; e=$(now_ns); echo $((e - s)) >>"$work/cli.ns"
        s=$(now_ns); lsblk -J -O >/dev/null; e=$(now_ns); echo $((e - s)) >>"$work/lsblk.ns"
    done
    read -r cli_min cli_med < <(stats <"$work/cli.ns")
    read -r ls_min ls_med < <(stats <"$work/lsblk.ns")
    # Disk-tool processes started by one listing (every allowed loop device counts, ours or not).
    runs=$(strace -f -qq -e trace=execve -e signal=none -o "$work/trace" "$cli" list --json \
        >/dev/null && grep -c "execve(\"$diskutil\"" "$work/trace" || true)
    printf '%-8s %-8s %-22s %-22s %-8s %s\n' "$count" "$((count * 2))" "$cli_min / $cli_med" \
        "$ls_min / $ls_med" "$(awk -v a="$cli_med" -v b="$ls_med" 'BEGIN { printf "%.2f", a / b }')" \
        "$runs"
done
detach_all

# 2. Scan. Random data, so that no reader meets holes answered without I/O.
dd if=/dev/urandom of="$work/scan.img" bs=1M count="$scan_mib" status=none
sync
scan_loop=$(losetup --find --show --direct-io=on "$work/scan.img")
loops+=("$scan_loop")
edit_allow + "${scan_loop#/dev/}"
disk="disk$(cat "/sys/class/block/${scan_loop#/dev/}/diskseq")"
echo "scan of $scan_mib MiB on $scan_loop ($disk), $scan_rounds alternated rounds, caches dropped:"
: >"$work/scan.ns"
: >"$work/dd.ns"
for _ in $(seq "$scan_rounds"); do
    sync; echo 3 >/proc/sys/vm/drop_caches
    s=$(now_ns); "$cli" scan "$disk" >"$work/scan.out"; e=$(now_ns); echo $((e - s)) >>"$work/scan.ns"
    sync; echo 3 >/proc/sys/vm/drop_caches
    s=$(now_ns); dd if="$scan_loop" of=/dev/null bs=1M iflag=direct status=none; e=$(now_ns)
    echo $((e - s)) >>"$work/dd.ns"
done
tail -n 3 "$work/scan.out"
read -r scan_min scan_med < <(stats <"$work/scan.ns")
read -r dd_min dd_med < <(stats <"$work/dd.ns")
awk -v s="$scan_med" -v d="$dd_med" -v sm="$scan_min" -v dm="$dd_min" -v m="$scan_mib" 'BEGIN {
    printf "tarnwell-cli scan: min %.0f / median %.0f ms, %.1f MB/s\n", sm, s, m * 1.048576 / (s / 1000)
    printf "dd bs=1M iflag=direct: min %.0f / median %.0f ms, %.1f MB/s\n", dm, d, m * 1.048576 / (d / 1000)
    printf "scan end to end / dd (throughput, medians): %.2f x\n", d / s
}'
