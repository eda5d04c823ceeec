#!/usr/bin/env bash
# Installs what Tarnwell needs to build, test and run on Debian 12, then configures and builds it.
# Usage: scripts/setup.sh [build-dir [cmake options...]]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-svg-dev libxkbcommon-dev
  libplist-dev nlohmann-json3-dev
  libblkid-dev libfdisk-dev libmount-dev libudev-dev util-linux mount
  dosfstools exfatprogs exfat-fuse fusefat fdisk
  smartmontools
  # the counterfeit drive of the root-only tests (tests/counterfeit_fs.cpp): libfuse3, and fuse3,
  # which replaces the fuse package and serves fusefat and exfat-fuse as well
  libfuse3-dev fuse3
  pkexec polkitd
  libcli11-dev
  # the man pages (dist/linux/man/*.scd)
  scdoc
  # a compiler cache: the package test compiles the test build's sources again; and a faster linker
  ccache lld
  fonts-inter fonts-jetbrains-mono
  # the fuzz targets (fuzz/: clang's libFuzzer) and the benchmarks (bench/: valgrind, badblocks)
  clang-14 libclang-rt-14-dev valgrind e2fsprogs bc
)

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
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${1:-build}
shift || true
source scripts/compiler-cache.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
