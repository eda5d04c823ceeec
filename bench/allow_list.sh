# The loop allow-list for the bench scripts (sourced by bash, not run). It is shared with the
# tests and anyone else: it is edited under the lock the tests take (tests/linux_drive_test.cpp,
# /run/tarnwell/.test-lock), and each edit keeps every other line: read, change and replace the
# whole list (rename) while holding the lock.
#
#   edit_allow + loop3     add one kernel name
#   edit_allow - loop3     remove it

allow=/run/tarnwell/external-loop-devices
allow_lock=/run/tarnwell/.test-lock
mkdir -p /run/tarnwell && chmod 755 /run/tarnwell

edit_allow() {
    (
        umask 077
        exec {fd}<>"$allow_lock"
        flock "$fd"
        {
            if [ -f "$allow" ]; then grep -vxF -e "$2" -e '' "$allow" || true; fi
            if [ "$1" = + ]; then echo "$2"; fi
        } | sort -u >"$allow.new"
        chmod 644 "$allow.new"
        mv -f "$allow.new" "$allow"
    )
}
