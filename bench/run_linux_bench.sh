#!/bin/bash
# Real-drive figures on loop devices (root only):
#  1. the read scan of a loop device (2 GiB of random data) through the real worker, against
#     dd bs=1M iflag=direct and badblocks -b 4096 -c 256 on the same device;
#  2. the catalog's listing of 8 allowed loop devices with 4 partitions each, against lsblk -J,
#     lsblk -J -O (every column, which reads udev's database) and blkid -p (probes every device).
#
#   bench/run_linux_bench.sh [SIZE_MIB] [SCAN_ROUNDS] [LIST_ROUNDS]     (default 2048 5 10)
#
# The tools take turns round by round (the first of one round is the last of the next), and the
# page cache is dropped before every measured run, so no tool reads what another left in memory.
# Wall times are taken in this shell ($EPOCHREALTIME, no extra process). The worker's scan is
# split by its own events into start-up and read (see bench/linux_drive_bench.cpp).
#
# Builds outside the source tree, in ${TMPDIR:-/var/tmp}/tarnwell-build-bench-linux (or $BUILD_DIR,
# which must be configured with -DTARNWELL_TOOLS_IN_BUILD_TREE=ON). The loop allow-list is shared
# with the tests and other users: it is edited under the same lock the tests take, and only this
# run's own entries are added and removed. Every loop device it attaches is detached on exit.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
    echo "run as root: it attaches loop devices" >&2
    exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-"${TMPDIR:-/var/tmp}/tarnwell-build-bench-linux"}
size_mib=${1:-2048}
scan_rounds=${2:-5}
list_rounds=${3:-10}

if [ ! -f "$build/CMakeCache.txt" ]; then
    launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTARNWELL_TOOLS_IN_BUILD_TREE=ON "${launcher[@]}" >/dev/null
elif ! grep -q "^TARNWELL_TOOLS_IN_BUILD_TREE:BOOL=ON" "$build/CMakeCache.txt"; then
    echo "$build was not configured with -DTARNWELL_TOOLS_IN_BUILD_TREE=ON" >&2
    exit 1
fi
nice ninja -C "$build" -j2 tarnwell tarnwell-linuxtool tarnwell-linux-bench >/dev/null

# shellcheck source=allow_list.sh
. "$here/allow_list.sh"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarnwell-linux-bench.XXXXXX")
loops=()    # attached by this run
allowed=()  # put on the allow-list by this run

allow_loop() {
    edit_allow + "${1#/dev/}"
    allowed+=("${1#/dev/}")
}
release_loop() {  # detach one loop device of ours and take it off the list
    partx -d "$1" 2>/dev/null || true  # kept after a detach where the kernel has no parsers
    losetup -d "$1" 2>/dev/null || true
    edit_allow - "${1#/dev/}"
}
cleanup() {
    for l in "${loops[@]}"; do
        partx -d "$l" 2>/dev/null || true
        losetup -d "$l" 2>/dev/null || true
    done
    for name in "${allowed[@]}"; do
        edit_allow - "$name" || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p /run/tarnwell && chmod 755 /run/tarnwell

diskseq() { echo "disk$(cat "/sys/class/block/${1#/dev/}/diskseq")"; }
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }
results=$work/results  # one line per measured run: SECTION TOOL SECONDS
# Runs one command with the cache dropped first; records its wall time under SECTION TOOL.
timed() {
    local section=$1 tool=$2
    shift 2
    drop_caches
    local start=$EPOCHREALTIME
    "$@"
    local end=$EPOCHREALTIME
    echo "$section $tool $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }')" >>"$results"
}
# The first tool of round R is tool number R, so every tool runs first, middle and last in turn.
rotated() {
    local round=$1
    shift
    local tools=("$@") n=$#
    for ((i = 0; i < n; i++)); do echo "${tools[(round + i) % n]}"; done
}
# Best and median of each tool of a section, in MiB/s (scan, from SIZE) or in ms (listing).
summary() {
    awk -v section="$1" -v mib="${2:-0}" '
        $1 == section { n[$2]++; v[$2, n[$2]] = $3; if (!($2 in seen)) { seen[$2]; order[++k] = $2 } }
        END {
            for (t = 1; t <= k; t++) {
                tool = order[t]; c = n[tool]
                for (i = 1; i <= c; i++) s[i] = v[tool, i]
                for (i = 2; i <= c; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) { x = s[j]; s[j] = s[j - 1]; s[j - 1] = x }
                med = (c % 2) ? s[(c + 1) / 2] : (s[c / 2] + s[c / 2 + 1]) / 2
                if (mib > 0) printf "  %-28s best %7.1f MiB/s  median %7.1f MiB/s  (%d rounds)\n", tool, mib / s[1], mib / med, c
                else printf "  %-28s best %7.1f ms     median %7.1f ms     (%d rounds)\n", tool, s[1] * 1000, med * 1000, c
            }
        }' "$results"
}

# 1. Scan. Random data, so that no reader meets holes answered without I/O.
dd if=/dev/urandom of="$work/scan.img" bs=1M count="$size_mib" status=none
sync
scan_loop=$(losetup --find --show --direct-io=on "$work/scan.img")
loops+=("$scan_loop")
allow_loop "$scan_loop"
scan_disk=$(diskseq "$scan_loop")

worker_scan() {
    local line
    line=$("$build/bench/tarnwell-linux-bench" scan "$scan_disk" "$build/src/tarnwell")
    echo "    $line"
    # "… start-up S s, read R s (…), total T s": the read alone and the start-up alone.
    echo "scan worker-read $(sed -E 's/.*read ([0-9.]+) s.*/\1/' <<<"$line")" >>"$results"
    echo "scan worker-start-up $(sed -E 's/.*start-up ([0-9.]+) s.*/\1/' <<<"$line")" >>"$results"
}
echo "scan of $size_mib MiB on $scan_loop ($scan_disk), $scan_rounds rounds:"
for ((round = 0; round < scan_rounds; round++)); do
    for tool in $(rotated "$round" worker dd badblocks); do
        case $tool in
            worker) timed scan "worker-total" worker_scan ;;
            dd) timed scan "dd-bs=1M-iflag=direct" \
                    dd if="$scan_loop" of=/dev/null bs=1M iflag=direct status=none ;;
            badblocks) timed scan "badblocks-b4096-c256" \
                    badblocks -b 4096 -c 256 "$scan_loop" ;;
        esac
    done
done
summary scan "$size_mib" | grep -v start-up
awk '$1 == "scan" && $2 == "worker-start-up" { s += $3; n++ }
     END { if (n) printf "  worker start-up before reading: mean %.1f ms\n", s * 1000 / n }' "$results"
release_loop "$scan_loop"
loops=()  # its number may go to someone else now
rm -f "$work/scan.img"

# 2. Listing: 8 devices, 4 partitions each, told to the kernel with partx (no parsers needed).
list_loops=()
list_devices=()
for i in 1 2 3 4 5 6 7 8; do
    truncate -s 256M "$work/list$i.img"
    printf 'label: dos\n,32M,c\n,32M,c\n,32M,7\n,,83\n' | sfdisk -q "$work/list$i.img"
    l=$(losetup --find --show "$work/list$i.img")
    loops+=("$l")
    list_loops+=("$l")
    partx -d "$l" 2>/dev/null || true
    partx -a "$l"
    mkfs.fat -F 32 -n "LIST$i" "${l}p1" >/dev/null 2>&1 || mkfs.fat -n "LIST$i" "${l}p1" >/dev/null
    list_devices+=("$l" "${l}p1" "${l}p2" "${l}p3" "${l}p4")
    allow_loop "$l"
done

ours_list() {
    "$build/bench/tarnwell-linux-bench" list 1 | sed 's/^/    /'
}
blkid_probe() {
    # Status 2: a device without a known signature (the unformatted partitions); not a failure.
    local status=0
    blkid -p "${list_devices[@]}" >/dev/null || status=$?
    [ "$status" -le 2 ]
}
echo "listing of 8 allowed loop devices with 4 partitions each, $list_rounds rounds" \
    "(any other allowed device is listed by ours too):"
for ((round = 0; round < list_rounds; round++)); do
    for tool in $(rotated "$round" ours lsblk lsblk-O blkid); do
        case $tool in
            ours) timed list "tarnwell-catalog-list" ours_list ;;
            lsblk) timed list "lsblk-J" lsblk -J "${list_loops[@]}" >/dev/null ;;
            lsblk-O) timed list "lsblk-J-O" lsblk -J -O "${list_loops[@]}" >/dev/null ;;
            blkid) timed list "blkid-p" blkid_probe ;;
        esac
    done
done
summary list
