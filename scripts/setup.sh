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
  # systemd-udevd, which the root loop tests run beside once more (tests/run_with_udevd.sh)
  udev
  # ntfsinfo: the boot markers of an unmounted NTFS volume (a Windows system disk)
  ntfs-3g
  smartmontools
  # the counterfeit drive of the root-only tests (tests/counterfeit_fs.cpp): libfuse3, and fuse3,
  # which replaces the fuse package and serves fusefat and exfat-fuse as well
  libfuse3-dev fuse3
  pkexec polkitd
  # images: the decompressors and the block-map reader of write-image, SHA-256 (libcrypto); the
  # tests and benchmarks make block maps with bmaptool and compress with the system tools
  liblzma-dev zlib1g-dev libzstd-dev libbz2-dev libexpat1-dev libssl-dev bmap-tools xz-utils zstd bzip2
  libcli11-dev
  # the man pages (dist/linux/man/*.scd); the checks of the polkit action and the desktop entry
  scdoc libxml2-utils desktop-file-utils
  # a compiler cache: the package test compiles the test build's sources again; and a faster linker
  ccache lld
  fonts-inter fonts-jetbrains-mono
  # the fuzz targets (fuzz/: clang's libFuzzer) and the benchmarks (bench/: valgrind, badblocks)
  clang-14 libclang-rt-14-dev valgrind e2fsprogs bc
  # the capacity check's reference in bench/run_f3probe_bench.sh
  f3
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
