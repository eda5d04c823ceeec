#!/usr/bin/env bash
# Builds the Debian package tarnwell_<version>_amd64.deb and checks it with lintian.
#
#   scripts/package.sh [BUILD_DIR]          (default: build-package)
#
# The package is built in a build folder of its own, configured for the real prefix /usr with the
# tool root fixed at /usr/lib/tarnwell/tools: a test build (tool root in the build tree) must never
# be packaged. Only what the package installs is built (no tests or benchmarks), through ccache
# when it is there, so a second run is quick. Prints the path of the package as its last line.
# TARNWELL_SKIP_LINTIAN=1 skips the lintian check (for a test that only needs the package).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=${1:-build-package}
case "$build" in /*) ;; *) build="$source_dir/$build" ;; esac

# Beyond scripts/setup.sh's list: what building and checking a package needs.
packages=(scdoc dpkg-dev file)
[ "${TARNWELL_SKIP_LINTIAN:-0}" = 1 ] || packages+=(lintian)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run this script as root (or install them with apt-get) and try again." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "${missing[@]}" >&2
fi

source scripts/compiler-cache.sh
# The install step must not build everything first: the package needs only its own parts.
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DTARNWELL_TOOLS_IN_BUILD_TREE=OFF -DTARNWELL_MAN_PAGES=ON \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${launcher[@]}" >&2
cmake --build "$build" --target tarnwell-install-parts -j "$(nproc)" >&2

rm -rf "$build/package"
(cd "$build" && cpack -G DEB -C RelWithDebInfo >&2)
debs=("$build"/package/tarnwell_*_amd64.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "cpack made no single tarnwell_*_amd64.deb in $build/package" >&2
  exit 1
fi
deb=${debs[0]}

if [ "${TARNWELL_SKIP_LINTIAN:-0}" != 1 ]; then
  # Errors fail the build; warnings and notes are shown for the reader.
  status=0
  lintian --fail-on error "$deb" >&2 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "lintian found errors in $deb" >&2
    exit 1
  fi
fi
echo "$deb"
