#!/bin/sh
# Scan throughput against dd bs=1M iflag=direct and two badblocks runs on the same source.
#
#   bench/run_scan_bench.sh [SIZE_MIB] [ROUNDS]
#
# Builds the benchmark in build-bench/ (or in $BUILD_DIR), writes a test file of SIZE_MIB
# (default 2048) filled with random data, and compares the readers on it, alternating round by
# round. Run as root, it attaches the file to a loop device, reads that through the same backend
# path the worker uses, and drops the page cache before every measured run. The scan is the
# worker's read loop with its surface map, live figures, stop line and identity checks, every
# progress event encoded as the worker writes it (bench/scan_throughput.cpp).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-"$root/build-bench"}
size_mib=${1:-2048}
rounds=${2:-3}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j2 tarnwell-scan-bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarnwell-bench.XXXXXX")
loop=""
cleanup() {
    if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Random data, so that neither reader meets holes that the file system answers without I/O.
dd if=/dev/urandom of="$work/source.img" bs=1M count="$size_mib" status=none
sync

source="$work/source.img"
if [ "$(id -u)" = 0 ] && command -v losetup >/dev/null 2>&1; then
    if loop=$(losetup --find --show --direct-io=on "$work/source.img" 2>/dev/null); then
        source="$loop"
    else
        loop=""
    fi
fi

"$build/bench/tarnwell-scan-bench" "$source" "$rounds"
