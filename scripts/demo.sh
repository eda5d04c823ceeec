#!/usr/bin/env bash
# Sets up and builds Tarnwell, makes the demo drive world and runs the program on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
world=${TARNWELL_DEMO_WORLD:-$PWD/demo-world}
rm -rf "$world"
build/tools/tarnwell-world create "$world" --preset demo
TARNWELL_SIM="$world" exec build/src/tarnwell "$@"
