#!/bin/sh
# The web-protection daemon under real traffic, through scripts/web-sandbox:
#   - pipelined requests with a blocked one in each place, in one write and split,
#     with content scanning on and off: the blocked one always gets the block page
#     and nothing follows it (traffic_peers.py pipeline);
#   - 200 MiB from the public-looking address, byte-exact, with the verdicts quick
#     and with the reputation service stalled (its answers come at the broker's
#     time-out);
#   - an origin that sends more than its Content-Length: the client gets the ten
#     bytes and then the end (traffic_peers.py origin and short).
# Usage: webd_traffic.sh BUILD-DIR SOURCE-DIR
set -eu
tools="sha256sum head"
. "$(dirname "$0")/sandbox_test.sh"
python=/usr/bin/python3
[ -x $python ] || { echo "skipped: $python is not installed"; exit 77; }
peers=$src/tests/e2e/traffic_peers.py
logs_too="pipeline.out origin.out origin.err"
in_sandbox() { sandbox exec "$@"; }

sandbox start --build "$build" >/dev/null || fail "the sandbox did not start"

# Content scanning is on when the infected page gets the block page (403), off when it
# passes; waits (up to 10 s) until the daemon has taken the setting.
infected_page_gets() {
    [ "$(in_sandbox curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
        http://198.51.100.10/infected.html)" = "$1" ]
}
scanning() {
    sandbox settings --scanning "$1" || fail "settings change not taken"
    want=403
    [ "$1" = off ] && want=200
    wait_until 10000 infected_page_gets $want || fail "scanning did not turn $1 within 10 s"
}

# The order table, with scanning on and then off.
for setting in on off; do
    scanning $setting
    in_sandbox $python "$peers" pipeline 198.51.100.10 "$src/tests/e2e/sandbox/site/index.html" \
        >"$state/pipeline.out" 2>&1 || fail "pipelined requests with scanning $setting"
done
scanning on

# 200 MiB from a public address (URL and address looked up, the answer held until
# both verdicts are in), compared by hash. A transfer that stops moving for 5 s has
# stalled.
big=$state/origin/site/big.bin
head -c $((200 << 20)) /dev/urandom >"$big"
chmod a+r "$big"
want=$(sha256sum <"$big")
# True when the download is byte-exact. Nothing arriving for 15 s is a stall.
download() {
    got=$(in_sandbox curl -s --max-time 120 --speed-time 15 --speed-limit 1 \
        http://198.51.100.10/big.bin | sha256sum)
    [ "$got" = "$want" ]
}
download || fail "200 MiB with quick verdicts: not byte-exact"
download || fail "200 MiB again: not byte-exact"
# The reputation service stalls: the lookups are handed back at the broker's
# time-out (2.5 to 5 s), long after the engine's bound on held bytes was reached.
reputation=$(cat "$state/reputation.pid")
kill -STOP "$reputation"
ok=0
download || ok=$?
kill -CONT "$reputation"
[ $ok = 0 ] || fail "200 MiB with the verdicts at the time-out: not byte-exact"

# The short-length origin, on a port of its own; it says its pid once it listens, and
# is ended by that pid (it ends by itself after two minutes in any case).
in_sandbox $python "$peers" origin 198.51.100.10 8080 >"$state/origin.out" 2>"$state/origin.err" &
await "$state/origin.out" ready 10
origin=$(sed -n 's/^ready //p' "$state/origin.out")
trap 'kill "$origin" 2>/dev/null || true; cleanup' EXIT
for path in /small /large; do
    in_sandbox $python "$peers" short 198.51.100.10 8080 $path >>"$state/origin.out" 2>&1 ||
        fail "origin sending more than its Content-Length ($path)"
done
echo ok
