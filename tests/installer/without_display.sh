#!/bin/sh
# Installer started where there is no window system: it says that it needs a
# graphical session and ends with status 1, whether no display is named at all or
# the named one cannot be reached.
# Usage: without_display.sh INSTALLER
set -u
installer=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
# A display number that no server of this machine serves: its socket does not exist.
n=99
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
for display in "" ":$n"; do
    if [ -z "$display" ]; then
        env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$installer" >"$dir/out" 2>&1
    else
        env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display" XAUTHORITY=/dev/null \
            "$installer" >"$dir/out" 2>&1
    fi
    status=$?
    if [ "$status" -ne 1 ] || ! grep -q '^Installer: needs a graphical session' "$dir/out"; then
        echo "DISPLAY='$display': status $status, output:"
        cat "$dir/out"
        failed=1
    fi
done
exit $failed
