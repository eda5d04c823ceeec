#!/usr/bin/env bash
# Sets up and builds Tarnwell, then runs every test. Tests that need root or loop devices skip
# with their reason when they cannot run.
set -euo pipefail
cd "$(dirname "$0")/.."
# The root-only tests run the real worker with the linux tools of the build tree.
scripts/setup.sh build -DTARNWELL_TOOLS_IN_BUILD_TREE=ON
cd build
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --no-label-summary -j "$(nproc)" --timeout 600
