#!/bin/sh
# The web-protection daemon end to end, in a network namespace this test creates (no
# route out): origins on its loopback at a public-looking, a private and an approved
# address, a private bus, the settings stand-in and the daemon intercepting.
# Usage: webd_e2e.sh BUILD-DIR SOURCE-DIR
set -eu
if [ "${1:-}" != inner ]; then
    [ "$(id -u)" = 0 ] || { echo "skipped: a network namespace and nftables need root"; exit 77; }
    for p in curl python3 dbus-daemon nft unshare ip; do
        command -v $p >/dev/null || { echo "skipped: $p is not installed"; exit 77; }
    done
    exec unshare -n sh "$0" inner "$@"
fi
build=$2 src=$3
tmp=$(mktemp -d)
pids=""
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$tmp/log" ] && tail -20 "$tmp/log"; exit 1; }
# Waits (up to 5 s) until the file holds the text.
await() { i=0; until grep -q -- "$2" "$1" 2>/dev/null; do i=$((i+1)); [ $i -gt 500 ] && fail "no '$2' in $1"; sleep 0.01; done; }

ip link set lo up
for a in 198.51.100.10 10.0.0.2 192.0.2.10; do
    ip addr add $a/32 dev lo
    python3 "$src/tests/e2e/webd_origin.py" $a 8080 >"$tmp/origin-$a" 2>&1 & pids="$pids $!"
    await "$tmp/origin-$a" ready
done

mkdir -p "$tmp/run"
export ZELMOR_ROOT="$tmp" ZELMOR_LOG_CAPTURE="$tmp/log" ZELMOR_RESOURCES="$src/resources"
dbus-daemon --nofork --nopidfile --config-file="$src/tests/support/private-bus.conf" \
    --address="unix:path=$tmp/bus" --print-address=1 >"$tmp/bus-address" & pids="$pids $!"
await "$tmp/bus-address" unix
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/bus"

cat >"$tmp/settings.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>com.zelmor.CommonPreferences</key><dict>
<key>WebProtectionFilteringEnabled</key><true/>
<key>WebProtectionScanningEnabled</key><true/>
<key>WebProtectionApprovedSites</key><array><string>192.0.2.0/24</string></array>
</dict></dict></plist>
PLIST
"$build/standins/settings-server/settings-server" --store "$tmp/settings.plist" \
    com.zelmor.CommonPreferences >"$tmp/settings-out" 2>&1 & pids="$pids $!"
await "$tmp/settings-out" ready

start_daemon() {
    : >"$tmp/log"
    "$build/src/webd/daemon/ZelmorSurfgard" --foreground 2>"$tmp/daemon-err" & daemon=$!
    await "$tmp/log" "Intercpting Web Traffic"
}
# "relayed" when the origin saw another port than curl's own, "direct" when the same.
path_to() {
    out=$(curl -s --max-time 5 -w ' local=%{local_port}' "http://$1:8080/") || { echo "failed"; return; }
    peer=${out#*peer=*:}; peer=${peer%%[!0-9]*}
    [ "$peer" = "${out##*local=}" ] && echo direct || echo relayed
}

start_daemon
[ "$(path_to 198.51.100.10)" = relayed ] || fail "public origin not relayed: $(path_to 198.51.100.10)"
[ "$(path_to 10.0.0.2)" = relayed ] || fail "private origin not relayed"
[ "$(path_to 192.0.2.10)" = direct ] || fail "approved range not direct"
nft list table ip zelmor_webd >/dev/null || fail "no table while running"

kill -TERM $daemon
i=0; while kill -0 $daemon 2>/dev/null; do i=$((i+1)); [ $i -gt 100 ] && fail "no exit within 1 s of SIGTERM"; sleep 0.01; done
wait $daemon || fail "exit status $? after SIGTERM"
nft list table ip zelmor_webd >/dev/null 2>&1 && fail "table left after SIGTERM"
[ "$(path_to 198.51.100.10)" = direct ] || fail "not direct after SIGTERM"
[ ! -e "$tmp/run/com.zelmor.jeb.webd.pid" ] || fail "pid file left"

start_daemon
kill -KILL $daemon; wait $daemon 2>/dev/null || true
nft list table ip zelmor_webd >/dev/null 2>&1 && fail "table left after SIGKILL"
[ "$(path_to 198.51.100.10)" = direct ] || fail "not direct after SIGKILL"
echo ok
