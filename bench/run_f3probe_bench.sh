#!/bin/sh
# The capacity check's quick probe against `f3probe --destructive` (Debian's f3) on the same loop
# devices, in alternated rounds, the page cache dropped before every command (root):
#
#   genuine   2 GiB, a plain image
#   wrap      8 GiB claimed over 256 MiB
#   drop      4 GiB claimed over 100.5 MiB
#   wrap      4 GiB claimed over 300 MiB
#   cache     4 GiB claimed over 500 MiB, writes past it lost, an 8 MiB cache of the last writes
#
# The counterfeit ones are loop devices on the FUSE file of tests/counterfeit_fs.cpp. Prints each
# round and a Markdown table: each tool's verdict (genuine, or the size it calls usable) beside the
# truth, and its median time.
#
#   bench/run_f3probe_bench.sh [ROUNDS]        (default 3)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-"$root/build-bench"}
rounds=${1:-3}
mib=1048576

if [ "$(id -u)" != 0 ]; then
    echo "run as root: the bench attaches loop devices and FUSE mounts and writes them" >&2
    exit 2
fi
command -v f3probe >/dev/null || { echo "f3probe is missing: apt-get install f3" >&2; exit 2; }
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j2 tarnwell-check-bench tarnwell-counterfeit-fs >/dev/null
bench="$build/bench/tarnwell-check-bench"
fake="$build/tests/tarnwell-counterfeit-fs"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarnwell-f3-bench.XXXXXX")
loop=""
fuse=""
mnt=""
detach() {
    if [ -n "$loop" ]; then losetup -d "$loop" || true; loop=""; fi
    if [ -n "$fuse" ]; then
        # The loop device lets go of the file a moment after it is detached.
        for _ in $(seq 1 50); do umount "$mnt" 2>/dev/null && break; sleep 0.1; done
        if mountpoint -q "$mnt"; then umount -l "$mnt" || true; kill "$fuse" 2>/dev/null || true; fi
        wait "$fuse" 2>/dev/null || true
        fuse=""
        rmdir "$mnt" 2>/dev/null || true
    fi
    rm -f "$work/real.img" "$work/disk.img"
}
trap 'detach; rm -rf "$work"' EXIT INT TERM

# attach CLAIMED REAL MODE CACHE: sets $loop (MODE "genuine": a plain image of CLAIMED bytes).
attach() {
    if [ "$3" = genuine ]; then
        truncate -s "$1" "$work/disk.img"
        loop=$(losetup --find --show --direct-io=on "$work/disk.img")
        return
    fi
    mnt=$(mktemp -d "$work/mnt.XXXXXX")
    cacheopt=""
    if [ "$4" != 0 ]; then cacheopt="--cache $4"; fi
    # shellcheck disable=SC2086
    "$fake" "$mnt" --claimed "$1" --real "$2" --mode "$3" $cacheopt --backing "$work/real.img" -f \
        >"$work/fs.log" 2>&1 &
    fuse=$!
    for _ in $(seq 1 200); do
        [ "$(stat -c %s "$mnt/disk" 2>/dev/null || echo 0)" = "$1" ] && break
        sleep 0.05
    done
    loop=$(losetup --find --show --direct-io=off "$mnt/disk")
}

now() { date +%s.%N; }
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
median() { echo "$@" | tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# verdicts: "genuine" or the usable bytes the tool names
ours() {
    out=$("$bench" "$loop" quick)
    real=$(echo "$out" | sed -n 's/.* real \(-\{0,1\}[0-9]*\).*/\1/p')
    if [ "$real" = -1 ]; then echo genuine; else echo "$real"; fi
}
theirs() {
    out=$(f3probe --destructive "$loop" 2>&1 || true)
    if echo "$out" | grep -q "is the real thing"; then echo genuine; return; fi
    kind=$(echo "$out" | sed -n "s/.*is a counterfeit of type \(.*\)/\1/p; s/.*is \(damaged\).*/\1/p" | head -1)
    # "*Usable* size: 100.50 MB (205824 blocks)"
    usable=$(echo "$out" | sed -n 's/.*Usable\** size: .*(\([0-9]*\) blocks).*/\1/p' | head -1)
    echo "${kind:-?}:$(( ${usable:-0} * 512 ))"
}

printf '| drive | truth | our quick probe | median | f3probe --destructive | median | ours / f3probe |\n' > "$work/table"
printf '|---|---|---|---|---|---|---|\n' >> "$work/table"
while read -r name claimed real mode cache; do
    [ -n "$name" ] || continue
    truth=$([ "$mode" = genuine ] && echo genuine || echo "$real")
    ours_all=""; theirs_all=""; ov=""; tv=""
    for round in $(seq 1 "$rounds"); do
        if [ $((round % 2)) = 1 ]; then order="ours theirs"; else order="theirs ours"; fi
        for side in $order; do
            attach "$claimed" "$real" "$mode" "$cache"
            drop
            t0=$(now)
            if [ "$side" = ours ]; then v=$(ours); else v=$(theirs); fi
            t=$(echo "$(now) - $t0" | bc -l)
            detach
            if [ "$side" = ours ]; then ours_all="$ours_all $t"; ov=$v; else theirs_all="$theirs_all $t"; tv=$v; fi
            printf 'round %s %s %s: %s in %.2f s (truth %s)\n' "$round" "$name" "$side" "$v" "$t" "$truth" >&2
        done
    done
    om=$(median $ours_all); tm=$(median $theirs_all)
    printf '| %s | %s | %s | %.2f s | %s | %.2f s | %.2f |\n' "$name" "$truth" "$ov" "$om" "$tv" "$tm" \
        "$(echo "$om / $tm" | bc -l)" >> "$work/table"
done <<CASES
genuine-2GiB $((2048 * mib)) $((2048 * mib)) genuine 0
wrap-8GiB-over-256MiB $((8192 * mib)) $((256 * mib)) wrap 0
drop-4GiB-over-100.5MiB $((4096 * mib)) $((201 * mib / 2)) drop 0
wrap-4GiB-over-300MiB $((4096 * mib)) $((300 * mib)) wrap 0
cache-4GiB-over-500MiB $((4096 * mib)) $((500 * mib)) drop $((8 * mib))
CASES
cat "$work/table"
