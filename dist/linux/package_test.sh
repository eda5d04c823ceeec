#!/usr/bin/env bash
# Installs the Debian package on this machine, runs the installed command line, checks the owner
# and mode of every installed file, and removes the package again.
#
#   package_test.sh SOURCE_DIR PACKAGE_BUILD_DIR
#
# Takes the package named by TARNWELL_PACKAGE, or builds it with scripts/package.sh in
# PACKAGE_BUILD_DIR (incremental: a second run rebuilds only what changed). Root only; exits 77
# (skipped) with the reason where it cannot run. Whatever happens after the install, the package
# is purged again, so a failure half-way leaves no package behind.
set -uo pipefail

source_dir=$1
package_build=$2
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; failed=1; }

[ "$(id -u)" -eq 0 ] || skip "not root: installing a package needs root"
for program in dpkg dpkg-query apt-get flock pkaction dbus-daemon; do
  command -v "$program" >/dev/null || skip "$program is missing: not a Debian system"
done

# One package test at a time on a machine; apt's own lock is waited for, not failed on.
exec {lock}>/run/lock/tarnwell-package-test.lock
flock "$lock"

if dpkg-query -W -f='${Status}' tarnwell 2>/dev/null | grep -q "installed"; then
  skip "a tarnwell package is already installed here; the test would replace and remove it"
fi

if [ -n "${TARNWELL_PACKAGE:-}" ]; then
  deb=$TARNWELL_PACKAGE
else
  start=$SECONDS
  deb=$(TARNWELL_SKIP_LINTIAN=1 "$source_dir/scripts/package.sh" "$package_build" | tail -n 1) ||
    { echo "FAILED: scripts/package.sh did not build the package"; exit 1; }
  echo "package built in $((SECONDS - start)) s: $deb"
fi
[ -f "$deb" ] || { echo "FAILED: no package at $deb"; exit 1; }
case "$(basename "$deb")" in
  tarnwell_*_amd64.deb) ;;
  *) echo "FAILED: $deb is not named tarnwell_<version>_amd64.deb"; exit 1 ;;
esac

failed=0
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@"
}
purge() {
  stop_polkit 2>/dev/null
  apt_get purge tarnwell >/dev/null 2>&1 || dpkg --purge tarnwell >/dev/null 2>&1
}
trap purge EXIT

# apt-get takes a local file only with a path ("./x.deb"), and then installs its dependencies too.
case "$deb" in /*) ;; *) deb=./$deb ;; esac
if ! apt_get install "$deb"; then
  echo "FAILED: apt-get install $deb"
  exit 1
fi

mapfile -t files < <(dpkg -L tarnwell)
[ ${#files[@]} -gt 0 ] || fail "dpkg -L lists nothing after the install"

# What the package must hold, at the installed paths.
for path in /usr/bin/tarnwell /usr/bin/tarnwell-cli /usr/libexec/tarnwell/tarnwell-window \
    /usr/lib/tarnwell/tools/usr/sbin/diskutil /usr/lib/tarnwell/tools/sbin/newfs_msdos \
    /usr/lib/tarnwell/tools/sbin/newfs_exfat \
    /usr/share/polkit-1/actions/com.brisvale.tarnwell.policy \
    /usr/share/applications/com.brisvale.tarnwell.desktop \
    /usr/share/icons/hicolor/scalable/apps/com.brisvale.tarnwell.svg \
    /usr/share/man/man1/tarnwell.1.gz /usr/share/man/man1/tarnwell-cli.1.gz \
    /usr/share/doc/tarnwell/copyright; do
  printf '%s\n' "${files[@]}" | grep -qxF "$path" || fail "the package does not install $path"
done
# The installed worker loads no Qt; the installed launcher finds the installed window program (a
# platform plugin that does not exist makes Qt itself answer, so the window got as far as Qt).
if LD_TRACE_LOADED_OBJECTS=1 /usr/bin/tarnwell | grep -q libQt6; then
  fail "/usr/bin/tarnwell loads Qt: the worker would pay for the window's libraries"
fi
answer=$(QT_QPA_PLATFORM=no-such-platform /usr/bin/tarnwell 2>&1 </dev/null) || true
case "$answer" in
  *no-such-platform*) ;;
  *) fail "the installed tarnwell did not start its window program: $answer" ;;
esac
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/tarnwell</annotate>' \
  /usr/share/polkit-1/actions/com.brisvale.tarnwell.policy ||
  fail "the polkit action does not name /usr/bin/tarnwell"

# The installed actions as polkitd itself loads them: a file it cannot parse is skipped without a
# word, and pkexec then falls back to its generic action. pkaction asks polkitd over the system
# bus; where none answers (a container), a private bus and a polkitd on it are started for the
# check and stopped again.
polkit_started=()
stop_polkit() {
  for pid in "${polkit_started[@]}"; do kill "$pid" 2>/dev/null; done
  polkit_started=()
}
bus_dir=
if ! pkaction --action-id org.freedesktop.policykit.exec >/dev/null 2>&1; then
  bus_dir=$(mktemp -d)
  # polkitd gives up root for its own user, which must still reach the bus's socket.
  chmod 755 "$bus_dir"
  printf '%s\n' \
    '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"' \
    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">' \
    '<busconfig>' '  <type>system</type>' "  <listen>unix:path=$bus_dir/bus</listen>" \
    '  <auth>EXTERNAL</auth>' \
    '  <policy context="default"><allow user="*"/><allow own="*"/>' \
    '    <allow send_destination="*"/><allow receive_sender="*"/></policy>' \
    '</busconfig>' >"$bus_dir/bus.conf"
  if bus_pid=$(dbus-daemon --config-file="$bus_dir/bus.conf" --fork --print-pid); then
    polkit_started+=("$bus_pid")
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus_dir/bus"
    /usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
    polkit_started+=("$!")
    for _ in $(seq 50); do
      pkaction --action-id org.freedesktop.policykit.exec >/dev/null 2>&1 && break
      sleep 0.1
    done
  fi
fi
# Reading and ejecting need no password at the active local session; erasing always needs an
# administrator's.
for expected in "disk-reader yes" "disk-eject yes" "disk-worker auth_admin_keep"; do
  read -r action active <<<"$expected"
  if ! answer=$(pkaction --action-id "com.brisvale.tarnwell.$action" --verbose 2>&1); then
    fail "pkaction does not know com.brisvale.tarnwell.$action: $answer"
  elif ! grep -Eq "implicit active: +$active\$" <<<"$answer"; then
    fail "com.brisvale.tarnwell.$action is not '$active' for the active session: $answer"
  else
    echo "pkaction: com.brisvale.tarnwell.$action, active session: $active"
  fi
done
stop_polkit
unset DBUS_SYSTEM_BUS_ADDRESS
[ -n "$bus_dir" ] && rm -rf "$bus_dir"

# Every installed file and folder: root's, and writable by root only. The worker runs the tools as
# root, so a tool another user could replace would be theirs to run as root.
for path in "${files[@]}"; do
  [ -e "$path" ] || [ -L "$path" ] || { fail "$path is listed but missing"; continue; }
  [ -L "$path" ] && continue
  read -r owner group mode < <(stat -c '%U %G %a' "$path")
  if [ "$owner" != root ] || [ "$group" != root ]; then
    fail "$path belongs to $owner:$group"
  fi
  if (( 8#$mode & 8#022 )); then
    fail "$path is writable by group or others (mode $mode)"
  fi
done

# The installed command line, on the real drives of this machine (no simulated world).
version=$(env -u TARNWELL_SIM /usr/bin/tarnwell-cli --version 2>&1)
status=$?
echo "tarnwell-cli --version: $version"
[ $status -eq 0 ] || fail "tarnwell-cli --version ended with $status"
expected=$(basename "$deb" | sed -E 's/^tarnwell_([^_]+)_amd64\.deb$/\1/')
[[ "$version" == *"$expected"* ]] || fail "tarnwell-cli --version does not name $expected"

listing=$(env -u TARNWELL_SIM /usr/bin/tarnwell-cli list 2>&1)
status=$?
echo "tarnwell-cli list (status $status):"
echo "$listing"
[ $status -eq 0 ] || fail "tarnwell-cli list ended with $status"

# Removal: dpkg knows nothing of it any more and every file it installed is gone.
trap - EXIT
if ! apt_get purge tarnwell; then
  fail "apt-get purge tarnwell"
  purge
fi
if dpkg -L tarnwell >/dev/null 2>&1; then
  fail "dpkg -L still lists tarnwell after the purge"
fi
for path in "${files[@]}"; do
  if [ ! -d "$path" ] && { [ -e "$path" ] || [ -L "$path" ]; }; then
    fail "$path is left after the purge"
  fi
done
[ ! -e /usr/lib/tarnwell ] || fail "/usr/lib/tarnwell is left after the purge"

[ $failed -eq 0 ] && echo "package installed, used and removed cleanly"
exit $failed
