#!/bin/sh
# Names a client can hide from the daemon, through scripts/web-sandbox:
#   - the server name of a TLS client whose ClientHello comes behind an empty record,
#     split around one, past 64 KiB, or in upper case: blocked.test is refused in
#     every spelling, while clean.test framed the same way still reaches the origin
#     (which shows that the origin takes such a hello);
#   - HTTP/2 with prior knowledge, whose requests the daemon cannot read: the
#     connection ends, where the origin serves the blocked page to it directly.
# Usage: webd_hidden_names.sh BUILD-DIR SOURCE-DIR
set -eu
. "$(dirname "$0")/sandbox_test.sh"
python=/usr/bin/python3
[ -x $python ] || { echo "skipped: $python is not installed"; exit 77; }
peers=$src/tests/e2e/traffic_peers.py
in_sandbox() { sandbox exec "$@"; }

sandbox start --build "$build" >/dev/null || fail "the sandbox did not start"

tls() { in_sandbox $python "$peers" tls 198.51.100.10 "$1" "$2"; }
for framing in plain empty-first empty-inside large; do
    want=page
    [ $framing = large ] && want=serverhello
    got=$(tls clean.test $framing)
    [ "$got" = $want ] || fail "clean.test, $framing: $got, expected $want"
    for name in blocked.test BLOCKED.TEST Blocked.Test; do
        got=$(tls $name $framing)
        [ "$got" = refused ] || fail "$name, $framing: $got through the daemon"
    done
done
await "$state/events.log" "blockedSite=https://BLOCKED.TEST" 8
# Every refusal above was the server name's verdict: the name was looked up.
[ "$(grep -c "https://blocked.test" "$state/lookups.log")" -ge 12 ] ||
    fail "the server name was not looked up for every spelling"

# HTTP/2 with prior knowledge: served directly by the origin in the approved range, ended
# by the daemon at the public address.
h2() { in_sandbox curl -s -o /dev/null -w '%{http_code}' --max-time 5 --http2-prior-knowledge "$1" || true; }
[ "$(h2 http://192.0.2.10:8082/blocked/page.html)" = 200 ] || fail "the origin does not speak HTTP/2"
got=$(h2 http://198.51.100.10:8082/blocked/page.html)
[ "$got" = 000 ] || fail "HTTP/2 with prior knowledge through the daemon answered $got"
echo ok
