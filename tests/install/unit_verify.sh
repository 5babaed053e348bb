#!/bin/sh
# A daemon's service unit: it passes systemd-analyze verify, with its program path
# pointed at the built daemon (the installed one need not exist here), its sandbox
# keeps systemd-analyze security's exposure at or below THRESHOLD (tenths: 49 is
# 4.9), and it holds each REQUIRED line as it stands (what the daemon needs that
# neither check can tell).
# Usage: unit_verify.sh UNIT-FILE DAEMON-BINARY THRESHOLD [REQUIRED-LINE ...]
set -eu
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
unit=$1 daemon=$2 threshold=$3
shift 3
name=$(basename "$unit")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$daemon|" "$unit" >"$dir/$name"
out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$dir/$name" 2>&1) || {
    echo "$out"
    exit 1
}
# verify answers 0 for some warnings; any line about this unit is a fault.
if printf '%s\n' "$out" | grep -qF "$name"; then
    echo "$out"
    exit 1
fi
# Read offline from the file: no service manager needs to run here.
if ! out=$(systemd-analyze security --offline=yes --threshold="$threshold" "$unit" 2>&1); then
    printf '%s\n' "$out" | grep -F '✗'
    printf '%s\n' "$out" | tail -n 1
    echo "exposure above $threshold"
    exit 1
fi
printf '%s\n' "$out" | tail -n 1
for line in "$@"; do
    grep -qxF -- "$line" "$unit" || { echo "missing: $line"; exit 1; }
done
echo ok
