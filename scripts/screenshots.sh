#!/usr/bin/env bash
# Renders the window on the demo drives to PNG files, without a display.
# Usage: scripts/screenshots.sh [output-dir]      (default: docs/screenshots)
# Builds first (scripts/setup.sh). The operations in the pictures run for real in a simulated
# world made for the purpose and removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/screenshots}
scripts/setup.sh build
QT_QPA_PLATFORM=offscreen build/src/app/tarnwell-screenshots "$out" "$PWD/build/src/tarnwell"
