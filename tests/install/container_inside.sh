#!/usr/bin/env bash
# Run by container_test.sh inside the booted container, as root: the package installed
# with apt, then both daemons under their units as the package ships them. The web
# daemon intercepts, blocks a page with 403 and relays a clean one, and comes back
# after kill -9; the update daemon comes back after kill -9 and installs an update
# over HTTP and then one from a share that another user mounted under /home, which
# root itself may not enter; stopping leaves no error in the journal; removal and
# purge do what the README says. The origin, the stand-ins for the product's other
# services and the update server all run here too, in the container's own network.
# Usage: container_inside.sh SOURCE-DIR BUILD-DIR PACKAGE WORK-DIR HELPER-DIR
set -euo pipefail
src=$1 build=$2 deb=$3 work=$4 helpers=$5
fail() {
    echo "FAIL: $*"
    echo "--- what the daemons' units logged"
    journalctl --no-pager -q -o short-monotonic -u zelmor-webd -u zelmor-autoupdate |
        tail -n 30 || true
    exit 1
}
step() { echo "== $*"; }
# until SECONDS COMMAND...: waits until COMMAND succeeds, polling; fails past SECONDS.
until_within() {
    local limit=$(($1 * 20)) i=0
    shift
    until "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        ((i <= limit)) || return 1
        sleep 0.05
    done
}
# What UNIT logged since this script began.
logged() { journalctl --no-pager -q -o cat -u "$1" --since "@$begin"; }
begin=$(date +%s)
# A service of the test's own: a transient unit, ended when the container stops.
standin() {
    local name=$1
    shift
    systemd-run -q --unit="$name" --collect "$@"
}
standin_ready() { until_within 20 sh -c "journalctl -q -o cat -u $1 | grep -qx ready" ||
    fail "$1 did not report ready"; }
main_pid() { systemctl show -P MainPID "$1"; }

site=$src/tests/e2e/sandbox/site
state=/run/zelmor-container-test
mkdir -p "$state"
# The stand-ins the update daemon's unit starts, where its private /tmp and /var/tmp
# do not hide them (the build tree may lie there).
install -D -m 0755 -t "$helpers" "$build/standins/rollsetter/Rollsetter" \
    "$build/standins/mountprop/Mountprop" "$build/standins/unmountprop/Unmountprop"
debname=$(dpkg-deb -f "$deb" Package)

step "installing $(basename "$deb") with apt (every dependency is in the tree already)"
apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 "$deb" >"$work/apt.log" 2>&1 ||
    fail "apt-get install: $(tail -n 5 "$work/apt.log")"
systemctl reload dbus || fail "the bus did not read the product's policy"

step "the network: an origin at 198.51.100.10, a default route (an update needs one)"
ip addr add 198.51.100.10/32 dev lo
ip route add default dev lo
standin zelmor-ct-origin python3 -m http.server 80 --bind 198.51.100.10 --directory "$site"
until_within 20 curl -sf -o /dev/null http://198.51.100.10/ || fail "the origin did not answer"

step "the product's other services (stand-ins) on the system bus"
cat >"$state/settings.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>com.zelmor.CommonPreferences</key><dict>
<key>WebProtectionFilteringEnabled</key><true/>
<key>WebProtectionScanningEnabled</key><true/>
<key>WebProtectionApprovedSites</key><array/>
</dict><key>com.zelmor.UpdatePreferences</key><dict/></dict></plist>
EOF
standin zelmor-ct-settings "$build/standins/settings-server/settings-server" \
    --store "$state/settings.plist" com.zelmor.CommonPreferences com.zelmor.UpdatePreferences
standin_ready zelmor-ct-settings
standin zelmor-ct-reputation "$build/standins/reputation-daemon/reputation-daemon" \
    --rules "$src/tests/e2e/sandbox/reputation.rules" --log "$state/lookups.log"
standin_ready zelmor-ct-reputation
standin zelmor-ct-scan "$build/standins/scan-server/scan-server" \
    --patterns "$src/tests/e2e/sandbox/scan.patterns"
standin_ready zelmor-ct-scan
standin zelmor-ct-agent "$build/standins/notification-agent/notification-agent" \
    --out "$state/events.log"
standin_ready zelmor-ct-agent

step "the web daemon under its unit"
# Its nftables table lives as long as the daemon that made it.
intercepting() { nft list table ip zelmor_webd; }
blocks() {
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 \
        http://198.51.100.10/blocked/page.html)" = 403 ]
}
systemctl enable --now zelmor-webd.service >"$work/enable.log" 2>&1 ||
    fail "zelmor-webd did not start: $(cat "$work/enable.log")"
until_within 30 intercepting || fail "the web daemon does not intercept"
blocks || fail "the blocked page was not answered 403"
curl -s --max-time 10 http://198.51.100.10/blocked/page.html | grep -q "Access to this site was blocked" ||
    fail "no block page"
curl -sf --max-time 10 http://198.51.100.10/ >"$state/clean.html" || fail "the clean page failed"
cmp -s "$state/clean.html" "$site/index.html" || fail "the clean page was not relayed as it is"
grep -q "$(printf '\t')http://198.51.100.10/$(printf '\t')clean" "$state/lookups.log" ||
    fail "the clean page did not pass the daemon"
echo "   blocked page: 403; clean page relayed; lookups: $(wc -l <"$state/lookups.log")"

step "kill -9 of the web daemon: its unit starts it again"
before=$(main_pid zelmor-webd)
kill -KILL "$before"
restarted() { local p; p=$(main_pid "$1"); [ "$p" != 0 ] && [ "$p" != "$2" ] && systemctl -q is-active "$1"; }
until_within 30 restarted zelmor-webd "$before" || fail "zelmor-webd did not come back"
until_within 30 intercepting || fail "the restarted web daemon does not intercept"
until_within 10 blocks || fail "the restarted web daemon does not block"
echo "   pid $before killed; now $(main_pid zelmor-webd), blocking again"

step "the update daemon under its unit"
# The signed update container_test.sh published: version 1 over HTTP, 2 from the share.
updates=$work/updates
folder=$(cat "$updates/folder") catalogue=$(cat "$updates/catalogue")
mkdir -p /etc/zelmor/update
cp "$updates/root.crt" /etc/zelmor/update/ps_rootca.crt
: >/etc/zelmor/update/ps.crl
mkdir -p "$state/www"
cp -r "$updates/v1" "$state/www/$folder"
standin zelmor-ct-updates python3 -m http.server 8080 --bind 127.0.0.1 --directory "$state/www"
until_within 20 curl -sf -o /dev/null http://127.0.0.1:8080/ || fail "the update server did not answer"

# The share: a folder only uid 65534 may read, mounted by that user with bindfs
# (without allow_other: root may not enter it) under /home, where a desktop mounts.
files=/srv/share-files point=/home/sharer/share
mkdir -p "$files" "$point"
cp -r "$updates/v2" "$files/$folder"
chown -R 65534:65534 "$files" "$point"
chmod 0700 "$files"
setpriv --ruid=65534 --rgid=65534 --clear-groups bindfs --no-allow-other "$files" "$point" ||
    fail "bindfs could not mount the share as uid 65534"
if cat "$point/$folder/$catalogue" >/dev/null 2>&1; then fail "root may read the share"; fi
# The share helpers (not part of the package): the stand-ins, mapping the share's URL
# to where it is mounted.
echo "smb://files.example/mine $point" >"$state/shares.conf"
printf '#!/bin/sh\nexec %s --config %s\n' "$helpers/Mountprop" "$state/shares.conf" \
    >/opt/zelmor/libexec/Mountprop
printf '#!/bin/sh\nexec %s\n' "$helpers/Unmountprop" >/opt/zelmor/libexec/Unmountprop
chmod 0755 /opt/zelmor/libexec/Mountprop /opt/zelmor/libexec/Unmountprop

preferences() { # server type, URL
    cat >/etc/zelmor/com.zelmor.wob.plist <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>PrimaryServerType</key><integer>$1</integer>
<key>PrimaryServerURL</key><string>$2</string>
<key>PrimaryServerProxy</key><integer>2</integer>
<key>UpdateInterval</key><integer>0</integer>
</dict></plist>
EOF
}
preferences 1 http://127.0.0.1:8080/
systemctl enable --now zelmor-autoupdate.service >"$work/enable.log" 2>&1 ||
    fail "zelmor-autoupdate did not start: $(cat "$work/enable.log")"
listening() { ss -xlH | grep -qF " /run/com.zelmor.wob.ipc "; }
until_within 30 listening || fail "the update daemon does not listen"

step "kill -9 of the update daemon: its unit starts it again"
before=$(main_pid zelmor-autoupdate)
kill -KILL "$before"
until_within 30 restarted zelmor-autoupdate "$before" || fail "zelmor-autoupdate did not come back"
until_within 30 listening || fail "the restarted update daemon does not listen"
echo "   pid $before killed; now $(main_pid zelmor-autoupdate), listening again"

update() { # the version the update installs
    local status=0
    timeout 120 /opt/zelmor/bin/ZelmorUpdate >"$state/client.out" 2>"$state/client.err" </dev/null ||
        status=$?
    sed 's/^/   | /' "$state/client.err"
    echo
    ((status == 0)) || fail "ZelmorUpdate ended with status $status"
    grep -q "Zelmor Anti-Virus was updated" "$state/client.err" || fail "no update was installed"
    [ "$(cat /opt/zelmor/version 2>/dev/null)" = "$1" ] || fail "version $1 is not installed"
}
step "ZelmorUpdate over HTTP"
update 1
step "ZelmorUpdate from the share uid 65534 mounted at $point"
preferences 2 smb://files.example/mine
systemctl restart zelmor-autoupdate.service
until_within 30 listening || fail "the update daemon does not listen"
update 2

step "stop: no errors in the journal"
systemctl stop zelmor-webd.service zelmor-autoupdate.service
for unit in zelmor-webd zelmor-autoupdate; do
    if logged "$unit" | grep -F 'Error:'; then fail "$unit's stop wrote errors to the journal"; fi
done
nft list table ip zelmor_webd >/dev/null 2>&1 && fail "the web daemon's table stayed"
until_within 10 sh -c 'curl -sf -o /dev/null --max-time 5 http://198.51.100.10/blocked/page.html' ||
    fail "the blocked page is not reached directly once the daemon stopped"

step "remove, then purge"
umount -l "$point"
apt-get remove -y -q -o Dpkg::Use-Pty=0 "$debname" >"$work/apt.log" 2>&1 ||
    fail "apt-get remove: $(tail -n 5 "$work/apt.log")"
[ ! -e /lib/systemd/system/zelmor-webd.service ] || fail "removal left the web daemon's unit"
[ ! -e /opt/zelmor/libexec/ZelmorAutoUpdate ] || fail "removal left the update daemon"
[ -s /etc/zelmor/cellarn.conf ] || fail "removal did not keep the store's key"
apt-get purge -y -q -o Dpkg::Use-Pty=0 "$debname" >"$work/apt.log" 2>&1 ||
    fail "apt-get purge: $(tail -n 5 "$work/apt.log")"
[ ! -e /etc/zelmor/cellarn.conf ] || fail "purge left the store's key"
dpkg-query -W -f='${Status}' "$debname" 2>/dev/null | grep -q 'install ok' && fail "still installed"
[ -z "$(find /etc/systemd/system -name 'zelmor-*')" ] || fail "purge left the units' links"
echo "ok"
