#!/bin/sh
# Writing and saving images against dd on a loop device (root), in alternated rounds with the
# page cache dropped before every measured command. Each side is a whole command: for Tarnwell,
# `tarnwell-cli` (as root it starts the worker directly) with its start, the drive listing, the
# worker's checks and identity proofs; for the reference, the dd commands (and xz).
#
#   write raw + read back   tarnwell-cli write-image        dd oflag=direct, then dd iflag=direct
#   write raw               tarnwell-cli write-image --no-verify        dd oflag=direct
#   half-empty + block map  tarnwell-cli write-image --no-verify (FILE.bmap beside it)
#                                                           dd oflag=direct of the whole image
#   xz                      tarnwell-cli write-image --no-verify   xz -dc FILE | dd oflag=direct
#   save                    tarnwell-cli save-image         dd iflag=direct of=FILE
#
#   bench/run_image_bench.sh [SIZE_MIB] [ROUNDS]      (default 1024 MiB, 3 rounds)
#
# A loop device writes at memory speed, far faster than any stick, and there the fixed costs of
# a safe write (starting, proving the drive, flushing it) weigh more than the transfer. With
# DRIVE_WRITE_MBPS and DRIVE_READ_MBPS set (say 60 and 150, a USB 3 stick), the kernel throttles
# the loop device to those speeds for both sides (a block-I/O control group around the bench).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-"$root/build"}
size_mib=${1:-1024}
rounds=${2:-3}

if [ "$(id -u)" != 0 ]; then
    echo "run as root: the bench attaches a loop device and writes it" >&2
    exit 2
fi
for tool in bmaptool xz dd bc losetup flock; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
ninja -C "$build" -j2 tarnwell tarnwell-cli tarnwell-linuxtool >/dev/null

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarnwell-image-bench.XXXXXX")
loop=""
allow=/run/tarnwell/external-loop-devices
group=""
cleanup() {
    if [ -n "$group" ]; then
        echo $$ > "$(dirname "$group")/cgroup.procs" || true
        rmdir "$group" || true
    fi
    if [ -n "$loop" ]; then
        name=$(basename "$loop")
        ( flock 9; if [ -f "$allow" ]; then grep -vx "$name" "$allow" > "$allow.new" || true; mv "$allow.new" "$allow"; fi ) 9>/run/tarnwell/.test-lock
        losetup -d "$loop" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The drive: a fully allocated file under a loop device that bypasses the page cache.
dd if=/dev/zero of="$work/disk.img" bs=1M count=$((size_mib + 64)) status=none
loop=$(losetup --find --show --direct-io=on "$work/disk.img")
mkdir -p /run/tarnwell
( flock 9; echo "$(basename "$loop")" >> "$allow"; chmod 644 "$allow" ) 9>/run/tarnwell/.test-lock
disk="disk$(cat "/sys/block/$(basename "$loop")/diskseq")"

# Throttling: this shell and so every command it starts moves into a control group that limits
# the loop device (cgroup v2's io.max, or v1's blkio throttle).
if [ -n "${DRIVE_WRITE_MBPS:-}${DRIVE_READ_MBPS:-}" ]; then
    numbers=$(cat "/sys/block/$(basename "$loop")/dev")
    wbps=$(( ${DRIVE_WRITE_MBPS:-0} * 1000000 ))
    rbps=$(( ${DRIVE_READ_MBPS:-0} * 1000000 ))
    if grep -qw io /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
        echo +io > /sys/fs/cgroup/cgroup.subtree_control
        group=/sys/fs/cgroup/tarnwell-bench.$$
        mkdir "$group"
        limits=""
        [ "$wbps" -gt 0 ] && limits="$limits wbps=$wbps"
        [ "$rbps" -gt 0 ] && limits="$limits rbps=$rbps"
        echo "$numbers$limits" > "$group/io.max"
    elif [ -d /sys/fs/cgroup/blkio ]; then
        group=/sys/fs/cgroup/blkio/tarnwell-bench.$$
        mkdir "$group"
        [ "$wbps" -gt 0 ] && echo "$numbers $wbps" > "$group/blkio.throttle.write_bps_device"
        [ "$rbps" -gt 0 ] && echo "$numbers $rbps" > "$group/blkio.throttle.read_bps_device"
    else
        echo "no block-I/O control group here: cannot throttle the drive" >&2
        exit 2
    fi
    echo $$ > "$group/cgroup.procs"
    echo "drive throttled to ${DRIVE_WRITE_MBPS:-unlimited} MB/s writing, ${DRIVE_READ_MBPS:-unlimited} MB/s reading"
fi

# The images: random bytes (nothing to gain from holes or compression); a half-empty one whose
# data lies in 64 MiB runs with holes between, and its block map; an xz file of mixed data,
# compressed in blocks so that it decodes on every core.
head -c $((size_mib * 1048576)) /dev/urandom > "$work/raw.img"
truncate -s $((size_mib * 1048576)) "$work/half.img"
i=0
while [ $i -lt $((size_mib / 64)) ]; do
    dd if="$work/raw.img" of="$work/half.img" bs=1M count=32 skip=$((i * 64)) seek=$((i * 64)) conv=notrunc status=none
    i=$((i + 1))
done
bmaptool -q create -o "$work/half.img.bmap" "$work/half.img"
mkdir "$work/xz"
# Mixed: half the megabytes random, half text-like, as a system image compresses.
i=0
while [ $i -lt "$size_mib" ]; do
    if [ $((i % 2)) = 0 ]; then head -c 1048576 /dev/urandom; else yes "tarnwell image bench line $i" | head -c 1048576; fi
    i=$((i + 1))
done > "$work/xz/mixed.img"
xz -T0 -3 --block-size=16MiB -k "$work/xz/mixed.img"
rm "$work/xz/mixed.img"
sync

cli="$build/src/tarnwell-cli"
now() { date +%s.%N; }
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
bytes=$((size_mib * 1048576))
# The worker's lock is system-wide: a run refused as busy (another program's operation, a test)
# is run again, and only the run that went through is timed.
timed() {
    for _ in $(seq 1 120); do
        drop
        t0=$(now)
        "$@" > "$work/out" 2>&1 || true
        t1=$(now)
        if ! grep -q '"issue":"busy"' "$work/out"; then
            echo "$t1 - $t0" | bc -l
            return
        fi
        sleep 1
    done
    echo "the drives stayed busy" >&2
    exit 1
}
ours_verify() { "$cli" write-image "$disk" "$work/raw.img" --confirm "ERASE $disk" --json; }
ref_verify() {
    dd if="$work/raw.img" of="$loop" bs=4M oflag=direct status=none
    dd if="$loop" of=/dev/null bs=4M count=$((size_mib / 4)) iflag=direct status=none
}
ours_write() { "$cli" write-image "$disk" "$work/raw.img" --confirm "ERASE $disk" --no-verify --json; }
ref_write() { dd if="$work/raw.img" of="$loop" bs=4M oflag=direct status=none; }
ours_bmap() { "$cli" write-image "$disk" "$work/half.img" --confirm "ERASE $disk" --no-verify --json; }
ref_bmap() { dd if="$work/half.img" of="$loop" bs=4M oflag=direct status=none; }
ours_xz() { "$cli" write-image "$disk" "$work/xz/mixed.img.xz" --confirm "ERASE $disk" --no-verify --json; }
ref_xz() { xz -T0 -dc "$work/xz/mixed.img.xz" | dd of="$loop" bs=4M iflag=fullblock oflag=direct status=none; }
ours_save() { rm -f "$work/saved.img"; "$cli" save-image "$disk" "$work/saved.img" --json; }
ref_save() { rm -f "$work/saved.img"; dd if="$loop" of="$work/saved.img" bs=4M count=$(((size_mib + 64) / 4)) iflag=direct status=none; }

results="$work/results"
: > "$results"
for round in $(seq 1 "$rounds"); do
    for case in verify write bmap xz save; do
        if [ $((round % 2)) = 1 ]; then order="ours ref"; else order="ref ours"; fi
        for side in $order; do
            t=$(timed "${side}_$case")
            echo "$round $case $side $t" >> "$results"
            printf 'round %s %-6s %-4s %7.3f s\n' "$round" "$case" "$side" "$t"
        done
    done
done

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo
echo "medians over $rounds rounds, $size_mib MiB, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg):"
for case in verify write bmap xz save; do
    o=$(awk -v c=$case '$2 == c && $3 == "ours" {print $4}' "$results" | median)
    r=$(awk -v c=$case '$2 == c && $3 == "ref" {print $4}' "$results" | median)
    per=$(awk -v c=$case '$2 == c {t[$1 " " $3] = $4} END {for (k in t) {split(k, p, " "); if (p[2] == "ours") printf "%.2f ", t[p[1] " ref"] / t[k]}}' "$results")
    printf '%-6s ours %7.3f s  reference %7.3f s  speed %.3f x reference (rounds: %s)\n' "$case" "$o" "$r" "$(echo "$r / $o" | bc -l)" "$per"
done
