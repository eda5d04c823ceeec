#!/bin/sh
# The capacity check against dd on a loop device (root): the quick probe's time, and the full
# check's speed against writing as many random bytes with `dd oflag=direct` (from a file in
# /dev/shm) plus reading them back with `dd iflag=direct`, in alternated rounds, the page cache
# dropped before every measured command.
#
#   bench/run_check_bench.sh [SIZE_MIB] [ROUNDS]      (default 2048 MiB, 3 rounds)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-"$root/build-bench"}
size_mib=${1:-2048}
rounds=${2:-3}

if [ "$(id -u)" != 0 ]; then
    echo "run as root: the bench attaches a loop device and writes it" >&2
    exit 2
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j2 tarnwell-check-bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarnwell-check-bench.XXXXXX")
loop=""
cleanup() {
    if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
    rm -rf "$work"
    rm -f "${source:-}"
}
trap cleanup EXIT INT TERM

# A fully allocated image, so that no write of either side meets a hole the file system fills.
dd if=/dev/zero of="$work/disk.img" bs=1M count="$size_mib" status=none
# dd writes random bytes from memory, as the check writes bytes that do not repeat: a virtual disk
# may store a block of zeros without writing it.
source=$(mktemp /dev/shm/tarnwell-check-bench.XXXXXX)
dd if=/dev/urandom of="$source" bs=1M count="$size_mib" status=none
sync
loop=$(losetup --find --show --direct-io=on "$work/disk.img")

now() { date +%s.%N; }
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
bench="$build/bench/tarnwell-check-bench"

quick_all=""
full_all=""
dd_all=""
for round in $(seq 1 "$rounds"); do
    drop
    quick=$("$bench" "$loop" quick | awk '{print $2}')
    # Alternate which side goes first.
    if [ $((round % 2)) = 1 ]; then order="check dd"; else order="dd check"; fi
    for side in $order; do
        drop
        if [ "$side" = check ]; then
            full=$("$bench" "$loop" full | awk '{print $2}')
        else
            t0=$(now)
            dd if="$source" of="$loop" bs=1M count="$size_mib" oflag=direct status=none
            dd if="$loop" of=/dev/null bs=1M count="$size_mib" iflag=direct status=none
            ddt=$(echo "$(now) - $t0" | bc -l)
        fi
    done
    printf 'round %s: quick probe %s s; full check %s s; dd write+read %.3f s; speed %.3f x dd\n' \
        "$round" "$quick" "$full" "$ddt" "$(echo "$ddt / $full" | bc -l)"
    quick_all="$quick_all $quick"
    full_all="$full_all $full"
    dd_all="$dd_all $ddt"
done
median() { echo "$@" | tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
qm=$(median $quick_all); fm=$(median $full_all); dm=$(median $dd_all)
printf 'median of %s rounds, %s MiB: quick probe %s s; full check %s s (%.1f MB/s); dd write+read %s s; full check speed %.3f x dd\n' \
    "$rounds" "$size_mib" "$qm" "$fm" "$(echo "2 * $size_mib * 1.048576 / $fm" | bc -l)" "$dm" "$(echo "$dm / $fm" | bc -l)"
