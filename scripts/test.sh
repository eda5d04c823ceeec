#!/usr/bin/env bash
# Sets up and builds Tarnwell, then runs every test. Tests that need root or loop devices skip
# with their reason when they cannot run. Prints how long the build and the tests took.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
# The root-only tests run the real worker with the linux tools of the build tree.
scripts/setup.sh build -DTARNWELL_TOOLS_IN_BUILD_TREE=ON
built=$(date +%s)
status=0
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --no-label-summary -j "$(nproc)" \
  --timeout 600) || status=$?
echo "test timings: setup and build $((built - start)) s, tests $(($(date +%s) - built)) s"
exit "$status"
