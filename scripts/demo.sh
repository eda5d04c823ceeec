#!/usr/bin/env bash
# Opens the Tarnwell window on a world of simulated demo drives. Installs only what the window
# needs to build and run (as root), builds only the window and the simulated drives (into
# build-demo/), makes the demo world (demo-world/) and opens the window on it.
#
# Run through sudo, it installs as root and does everything else as the user who ran sudo: the
# build, the world and the window belong to that user, and the window opens on that user's
# desktop. Run by another user, it needs the packages installed already and names what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

# What configuring and building the window and the simulated drives needs (the build's configure
# step also looks for the test framework and the command line's parser), the Qt platform plugins
# to open a window, and the fonts. Not the test tools, the file-system programs or the compilers
# of the fuzz and sanitizer builds.
packages=(
  g++ cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libcli11-dev
  qt6-base-dev qt6-svg-dev qt6-qpa-plugins libxkbcommon-dev
  libplist-dev nlohmann-json3-dev libblkid-dev libfdisk-dev libmount-dev libudev-dev
  fonts-inter fonts-jetbrains-mono
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run this script with sudo (or install them with apt-get) and try again." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Under sudo, the rest runs as the user who asked: the window never runs as root (it only reads,
# and a root window would hand root's rights to the toolkit and its plugins).
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  uid=$(id -u "$SUDO_USER")
  if ! runuser -u "$SUDO_USER" -- test -w "$PWD"; then
    echo "$SUDO_USER cannot write to $PWD: run the demo from a checkout that $SUDO_USER owns." >&2
    exit 1
  fi
  # sudo keeps DISPLAY and XAUTHORITY; a Wayland session is found under the user's runtime folder.
  desktop=(env "XDG_RUNTIME_DIR=/run/user/$uid")
  for name in DISPLAY XAUTHORITY WAYLAND_DISPLAY QT_QPA_PLATFORM TARNWELL_DEMO_WORLD; do
    [ -n "${!name:-}" ] && desktop+=("$name=${!name}")
  done
  if [ -z "${WAYLAND_DISPLAY:-}" ] && [ -S "/run/user/$uid/wayland-0" ]; then
    desktop+=("WAYLAND_DISPLAY=wayland-0")
  fi
  exec runuser -u "$SUDO_USER" -- "${desktop[@]}" "$0" "$@"
fi

build=build-demo
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
# The window (the same executable is its worker), the world builder and the simulated tools.
cmake --build "$build" --target tarnwell tarnwell-world tarnwell-simtool

world=${TARNWELL_DEMO_WORLD:-$PWD/demo-world}
rm -rf "$world"
"$build/tools/tarnwell-world" create "$world" --preset demo
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No desktop session (DISPLAY/WAYLAND_DISPLAY unset): the window cannot open here." >&2
  echo "scripts/screenshots.sh renders it to PNG files without one." >&2
  exit 1
fi
TARNWELL_SIM="$world" exec "$build/src/tarnwell" "$@"
