#!/bin/bash
# Real-drive figures on loop devices (root only):
#  1. the read scan of a 2 GiB loop device through the real worker, against
#     dd bs=1M iflag=direct and badblocks -b 4096 -c 256 on the same device in the same run;
#  2. the catalog's listing of 8 allowed loop devices with 4 partitions each, against lsblk -J.
#
#   bench/run_linux_bench.sh [SIZE_MIB] [LIST_ROUNDS]
#
# Builds in build-bench-linux/ (or $BUILD_DIR) with the tool root in the build tree. Every loop
# device it attaches is detached again and taken off the allow-list on exit.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
    echo "run as root: it attaches loop devices" >&2
    exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-"$root/build-bench-linux"}
size_mib=${1:-2048}
rounds=${2:-20}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTARNWELL_TOOLS_IN_BUILD_TREE=ON >/dev/null
elif ! grep -q "^TARNWELL_TOOLS_IN_BUILD_TREE:BOOL=ON" "$build/CMakeCache.txt"; then
    echo "$build was not configured with -DTARNWELL_TOOLS_IN_BUILD_TREE=ON" >&2
    exit 1
fi
ninja -C "$build" -j2 tarnwell tarnwell-linuxtool tarnwell-linux-bench >/dev/null

allow=/run/tarnwell/external-loop-devices
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarnwell-linux-bench.XXXXXX")
loops=()
saved_allow=""
[ -f "$allow" ] && saved_allow=$(cat "$allow")
cleanup() {
    for l in "${loops[@]}"; do
        partx -d "$l" 2>/dev/null || true  # kept after a detach where the kernel has no parsers
        losetup -d "$l" 2>/dev/null || true
    done
    if [ -n "$saved_allow" ]; then printf '%s\n' "$saved_allow" >"$allow"; else : >"$allow"; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p /run/tarnwell && chmod 755 /run/tarnwell
touch "$allow" && chmod 644 "$allow"

allow_loop() { echo "${1#/dev/}" >>"$allow"; }
diskseq() { echo "disk$(cat "/sys/class/block/${1#/dev/}/diskseq")"; }

# 1. Scan. Random data, so that no reader meets holes answered without I/O.
dd if=/dev/urandom of="$work/scan.img" bs=1M count="$size_mib" status=none
sync
scan_loop=$(losetup --find --show --direct-io=on "$work/scan.img")
loops+=("$scan_loop")
allow_loop "$scan_loop"
echo "scan of $size_mib MiB on $scan_loop:"
"$build/bench/tarnwell-linux-bench" scan "$(diskseq "$scan_loop")" "$build/src/tarnwell"
start=$(date +%s.%N)
dd if="$scan_loop" of=/dev/null bs=1M iflag=direct status=none
awk -v s="$start" -v e="$(date +%s.%N)" -v m="$size_mib" \
    'BEGIN { printf "dd bs=1M iflag=direct: %.2f s, %.1f MB/s\n", e - s, m * 1.048576 / (e - s) }'
start=$(date +%s.%N)
badblocks -b 4096 -c 256 "$scan_loop" >/dev/null
awk -v s="$start" -v e="$(date +%s.%N)" -v m="$size_mib" \
    'BEGIN { printf "badblocks -b 4096 -c 256: %.2f s, %.1f MB/s\n", e - s, m * 1.048576 / (e - s) }'
partx -d "$scan_loop" 2>/dev/null || true
losetup -d "$scan_loop"
loops=()  # its number may go to someone else now
: >"$allow"

# 2. Listing: 8 devices, 4 partitions each, told to the kernel with partx (no parsers needed).
list_loops=()
for i in 1 2 3 4 5 6 7 8; do
    truncate -s 256M "$work/list$i.img"
    printf 'label: dos\n,32M,c\n,32M,c\n,32M,7\n,,83\n' | sfdisk -q "$work/list$i.img"
    l=$(losetup --find --show "$work/list$i.img")
    loops+=("$l")
    list_loops+=("$l")
    partx -d "$l" 2>/dev/null || true
    partx -a "$l"
    mkfs.fat -F 32 -n "LIST$i" "${l}p1" >/dev/null 2>&1 || mkfs.fat -n "LIST$i" "${l}p1" >/dev/null
    allow_loop "$l"
done
echo "listing of 8 allowed loop devices with 4 partitions each:"
"$build/bench/tarnwell-linux-bench" list "$rounds"
start=$(date +%s.%N)
for _ in $(seq "$rounds"); do lsblk -J "${list_loops[@]}" >/dev/null; done
awk -v s="$start" -v e="$(date +%s.%N)" -v r="$rounds" \
    'BEGIN { printf "lsblk -J on the same 8 devices: mean %.1f ms over %d\n", (e - s) * 1000 / r, r }'
