#!/usr/bin/env bash
# Sets up and builds Tarnwell, makes the demo drive world and runs the program on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
world=${TARNWELL_DEMO_WORLD:-$PWD/demo-world}
rm -rf "$world"
build/tools/tarnwell-world create "$world" --preset demo
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No desktop session (DISPLAY/WAYLAND_DISPLAY unset): the window cannot open here." >&2
  echo "scripts/screenshots.sh renders it to PNG files without one." >&2
  exit 1
fi
TARNWELL_SIM="$world" exec build/src/tarnwell "$@"
