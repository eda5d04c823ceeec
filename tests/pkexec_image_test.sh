#!/bin/sh
# Writing and saving an image through the real elevation program: /usr/bin/pkexec (which closes
# every descriptor above 2) starts the built worker, which must still get the image's pipe from
# its standard input. Root only; it runs its own system bus and polkitd in a private mount
# namespace (a tmpfs over /run/dbus), so the machine's own services, if any, are not touched. As
# root, polkit grants the right without a prompt. A loop device stands in for the stick.
#
#   pkexec_image_test.sh BUILD_DIR          exit 0 passed, 77 skipped, anything else failed
set -eu

build=$1
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "not root"
for tool in unshare pkexec dbus-daemon losetup flock cmp; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -x /usr/lib/polkit-1/polkitd ] || skip "polkitd is not installed"
# The worker runs the disk tools of the build tree only in a build made for that; any other build
# runs the installed ones, which a test must not use.
grep -qx 'TARNWELL_TOOLS_IN_BUILD_TREE:BOOL=ON' "$build/CMakeCache.txt" ||
    skip "the tool root is not the build tree: configure with -DTARNWELL_TOOLS_IN_BUILD_TREE=ON"

if [ "${TARNWELL_IN_NAMESPACE:-}" != 1 ]; then
    TARNWELL_IN_NAMESPACE=1 exec unshare -m --propagation private "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarnwell-pkexec-test.XXXXXX")
loop=""
bus=""
authority=""
allow=/run/tarnwell/external-loop-devices
cleanup() {
    [ -n "$authority" ] && kill "$authority" 2>/dev/null || true
    [ -n "$bus" ] && kill "$bus" 2>/dev/null || true
    if [ -n "$loop" ]; then
        name=$(basename "$loop")
        (
            flock 9
            if [ -f "$allow" ]; then
                grep -vx "$name" "$allow" > "$allow.new" || true
                mv "$allow.new" "$allow"
            fi
        ) 9>/run/tarnwell/.test-lock
        losetup -d "$loop" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mount -t tmpfs tmpfs /run/dbus
bus=$(dbus-daemon --system --fork --print-pid)
/usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
authority=$!
for _ in $(seq 1 50); do
    pkexec /bin/true 2>/dev/null && break
    sleep 0.2
done
pkexec /bin/true || { echo "pkexec does not work in the namespace"; exit 1; }

mkdir -p /run/tarnwell
dd if=/dev/zero of="$work/disk.img" bs=1M count=48 status=none
loop=$(losetup --find --show "$work/disk.img")
( flock 9; echo "$(basename "$loop")" >> "$allow"; chmod 644 "$allow" ) 9>/run/tarnwell/.test-lock
disk="disk$(cat "/sys/block/$(basename "$loop")/diskseq")"

head -c 20000000 /dev/urandom > "$work/image.img"
xz -0 -T2 -k "$work/image.img"
# The elevation program by another path: as root the launcher only uses one that was named.
ln -s /usr/bin/pkexec "$work/pkexec"
export TARNWELL_ELEVATOR="$work/pkexec"
cli="$build/src/tarnwell-cli"

# The worker's lock is system-wide: a run refused as busy (a test elsewhere) is run again.
run() {
    out=$1
    shift
    for _ in $(seq 1 60); do
        "$@" > "$out" || true
        grep -q '"issue":"busy"' "$out" || return 0
        sleep 1
    done
}

# Compressed: the image's data through the pipe.
run "$work/write.json" "$cli" write-image "$disk" "$work/image.img.xz" --confirm "ERASE $disk" --json
grep -q '"verified":true' "$work/write.json" || { cat "$work/write.json"; exit 1; }
cmp -n 20000000 "$loop" "$work/image.img"

# Raw: the file's own descriptor follows the pipe on the worker's standard input.
head -c 16000000 /dev/urandom > "$work/raw.img"
run "$work/raw.json" "$cli" write-image "$disk" "$work/raw.img" --confirm "ERASE $disk" --json
grep -q '"verified":true' "$work/raw.json" || { cat "$work/raw.json"; exit 1; }
cmp -n 16000000 "$loop" "$work/raw.img"

run "$work/save.json" "$cli" save-image "$disk" "$work/saved.img" --json
grep -q '"result"' "$work/save.json" || { cat "$work/save.json"; exit 1; }
cmp "$work/saved.img" "$loop"
# The saved file is this user's, made by this process, never by the worker.
[ "$(stat -c %U "$work/saved.img")" = "$(id -un)" ]
echo "passed: write-image and save-image through pkexec on $loop ($disk)"
