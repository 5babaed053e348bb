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
no_table() { ! in_sandbox nft list table ip zelmor_webd >/dev/null 2>&1; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
descriptors_at_least() { [ "$(ls "/proc/$daemon/fd" | wc -l)" -ge "$1" ]; }
# Waits that only tell a hang from a slow machine, in ms.
hang_limit=60000
pid_file=$state/root/run/com.zelmor.jeb.webd.pid
# What starting the daemon's program and letting it end costs on this machine now, in
# ms: the slowest of three runs that print the usage (a sanitized build's start and
# exit checks included).
start_and_end_ms() {
    slowest=0
    for run in 1 2 3; do
        t0=$(now_ms)
        "$build/src/webd/daemon/ZelmorSurfgard" --help >/dev/null 2>&1 || true
        t=$(($(now_ms) - t0))
        [ $t -le $slowest ] || slowest=$t
    done
    echo $slowest
}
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

    sent=$(now_ms)
    kill -TERM "$daemon"
    wait_until $bound test ! -e "$pid_file" ||
        fail "round $round: the pid file is still there $bound ms after SIGTERM"
    took=$(($(now_ms) - sent))
    no_table || fail "round $round: the rules are still there after the pid file went"
    # What follows the pid file is the process's own teardown (and, in a sanitized
    # build, the leak scan): awaited, not timed.
    wait_until $hang_limit test -e "$state/daemon.exit" || fail "round $round: the daemon never ended"
    [ "$(cat "$state/daemon.exit")" = 0 ] || fail "round $round: exit status $(cat "$state/daemon.exit")"
    echo "round $round: stopped $took ms after SIGTERM (bound $bound ms)"
    stop_load
done
echo ok
