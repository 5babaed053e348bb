#!/bin/sh
# SIGTERM under load: with 40 downloads moving through the daemon and wrk fetching a
# page over 50 connections, the daemon still stops within its own bound of a second
# (plus twice what starting and ending the program costs on this machine just then):
# rules gone and pid file removed (its last act before it returns), then the process
# ends. Two rounds, each bounded: the downloads are cut when the daemon ends, wrk runs
# for 10 s at most.
# Usage: webd_stop_under_load.sh BUILD-DIR SOURCE-DIR
set -eu
tools="wrk truncate"
. "$(dirname "$0")/sandbox_test.sh"
in_sandbox() { sandbox exec "$@"; }
# Starts a program in the sandbox in the background; its pid (the program's own, as
# the sandbox execs it) joins $load.
load=""
load_in_sandbox() {
    bash "$src/scripts/web-sandbox" --state "$state" exec "$@" &
    load="$load $!"
}
descriptors_at_least() { [ "$(ls "/proc/$daemon/fd" | wc -l)" -ge "$1" ]; }
stop_load() {
    for p in $load; do kill "$p" 2>/dev/null || true; done
    for p in $load; do wait "$p" 2>/dev/null || true; done
    load=""
}
trap 'stop_load; cleanup' EXIT

sandbox start --build "$build" >/dev/null || fail "the sandbox did not start"
# A large body the origin reads from no disk; from the private address, where no
# lookup holds it, it streams at once.
truncate -s 1G "$state/origin/site/big.bin"
chmod a+r "$state/origin/site/big.bin"

for round in 1 2; do
    [ $round = 1 ] || sandbox start-daemon || fail "the daemon did not start again"
    daemon=$(cat "$state/daemon.pid")
    # Measured before the load starts, which must not loosen the bound.
    bound=$((1000 + 2 * $(start_and_end_ms)))
    before=$(ls "/proc/$daemon/fd" | wc -l)
    for i in $(seq 40); do
        load_in_sandbox curl -s -o /dev/null --max-time 20 http://10.0.0.2/big.bin
    done
    load_in_sandbox wrk -t2 -c50 -d10s http://198.51.100.10/ >"$state/wrk.out" 2>&1
    # Under load once every download is relayed (two descriptors each).
    wait_until $hang_limit descriptors_at_least $((before + 80)) ||
        fail "round $round: the downloads were never all relayed"

    stop_daemon $bound
    echo "round $round: stopped $took ms after SIGTERM (bound $bound ms)"
    stop_load
done
echo ok
