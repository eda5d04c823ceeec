#!/usr/bin/env bash
# Runs a test program with systemd-udevd running, as on a desktop: udevd probes every block
# device, and re-reads a disk's partition table when a writer closes it (its "watch" rule), unless
# the writer holds udev's lock. Starts udevd when it is not running and stops what it started.
# Exit 77 (skipped) when not root or when udevd is not installed.
#   run_with_udevd.sh PROGRAM [ARGUMENTS...]
set -euo pipefail

udevd=/lib/systemd/systemd-udevd
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: not privileged: starting systemd-udevd needs root"
  exit 77
fi
if [ -S /run/udev/control ] && udevadm control --ping --timeout=2 2>/dev/null; then
  exec "$@"
fi
if [ ! -x "$udevd" ]; then
  echo "skipped: systemd-udevd is not installed (Debian's udev package)"
  exit 77
fi

# What this run's udevd leaves goes with it: its database under /run/udev (which an unprivileged
# listing would read for devices made later under the same numbers) and its control socket, which
# would make the tests think udevd still runs. Only what was not there before is removed.
had_run_udev=false
[ -e /run/udev ] && had_run_udev=true
had_control=false
[ -e /run/udev/control ] && had_control=true
"$udevd" >/dev/null 2>&1 &
started=$!
stop() {
  kill "$started" 2>/dev/null || true
  wait "$started" 2>/dev/null || true
  if [ "$had_run_udev" = false ]; then
    rm -rf /run/udev
  elif [ "$had_control" = false ]; then
    rm -f /run/udev/control
  fi
}
trap stop EXIT
for _ in $(seq 100); do
  if udevadm control --ping --timeout=1 2>/dev/null; then
    break
  fi
  if ! kill -0 "$started" 2>/dev/null; then
    echo "skipped: systemd-udevd did not start on this machine"
    exit 77
  fi
  sleep 0.1
done
udevadm control --ping --timeout=2
"$@"
