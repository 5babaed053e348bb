#!/bin/sh
# The web-protection daemon's service unit passes systemd-analyze verify, with its
# program path pointed at the built daemon (the installed one need not exist here).
# Usage: daemon_unit_verify.sh UNIT-FILE DAEMON-BINARY
set -eu
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
unit=$1 daemon=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$daemon|" "$unit" >"$dir/zelmor-webd.service"
out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$dir/zelmor-webd.service" 2>&1) || {
    echo "$out"
    exit 1
}
# verify answers 0 for some warnings; any line about this unit is a fault.
if printf '%s\n' "$out" | grep -q 'zelmor-webd.service'; then
    echo "$out"
    exit 1
fi
for key in Type=simple Restart=on-failure LimitNOFILE=65536 CapabilityBoundingSet=CAP_NET_ADMIN \
    NoNewPrivileges=yes ProtectSystem=strict ReadWritePaths=/run ProtectHome=yes; do
    grep -qx "$key" "$unit" || { echo "missing $key"; exit 1; }
done
grep -q '^ExecStopPost=.*nft delete table ip zelmor_webd$' "$unit" || { echo "no table removal at stop"; exit 1; }
echo ok
