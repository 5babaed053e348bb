#!/bin/sh
# The daemon's bounds on what relays may hold, through the real daemon:
# - a relay whose client has gone (or has ended its sending) while the origin keeps its
#   end silently is closed once its half-open time-out (3 s here) has passed without a
#   byte, and not before; an origin that keeps sending is carried to its end;
# - at the descriptor limit (lowered with prlimit to what eight relays need) a new
#   connection is refused at once instead of waiting in the queue, the daemon does not
#   spin meanwhile, and once relays go, new ones are taken again.
# Usage: webd_relay_bounds.sh BUILD-DIR SOURCE-DIR
set -eu
tools="prlimit /usr/bin/python3"
. "$(dirname "$0")/sandbox_test.sh"
in_sandbox() { sandbox exec "$@"; }
peers() { in_sandbox /usr/bin/python3 "$src/tests/e2e/relay_peers.py" "$@"; }
peer_program=$build/bench/webd_e2e/webd_e2e_peer
[ -x "$peer_program" ] || fail "not built: $peer_program"
timeout=3

# Programs that run through the test, ended by their pid at the end.
background=""
in_background() {
    out=$1
    shift
    bash "$src/scripts/web-sandbox" --state "$state" exec "$@" >"$out" 2>&1 &
    background="$background $!"
}
trap 'for p in $background; do kill "$p" 2>/dev/null || true; done; cleanup' EXIT

sandbox start --build "$build" --half-open-timeout $timeout >/dev/null || fail "the sandbox did not start"
daemon=$(cat "$state/daemon.pid")
# The daemon's TCP sockets other than its listener: two per relay.
relay_sockets() { in_sandbox ss -tanp | grep "pid=$daemon," | grep -vc LISTEN || true; }
# Waits up to $1 s until the daemon relays nothing.
relay_sockets_are() { [ "$(relay_sockets)" = "$1" ]; }
await_no_relay() {
    wait_until $(($1 * 1000)) relay_sockets_are 0 ||
        fail "the daemon still holds $(relay_sockets) relay sockets after $1 s"
}
seconds_at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

# --- half-open relays --------------------------------------------------------------
in_background "$state/silent.out" /usr/bin/python3 "$src/tests/e2e/relay_peers.py" silent 8601
in_background "$state/trickle.out" /usr/bin/python3 "$src/tests/e2e/relay_peers.py" trickle 8602 20 200
await "$state/silent.out" ready
await "$state/trickle.out" ready
logs_too="silent.out trickle.out"

# A client that ended its sending waits for an answer that never comes: its end comes
# with the time-out, not before.
got=$(peers wait 10.0.0.2 8601 $((timeout + 10)))
[ "$got" != limit ] || fail "a silent half-open relay was still open $((timeout + 10)) s on"
[ "${got%% *}" = 0 ] || fail "bytes from a silent origin: $got"
seconds_at_least "${got#* }" $timeout || fail "a half-open relay ended after ${got#* } s, before its time-out"

# The client leaves altogether (the case of relays left in FIN-WAIT-2 and CLOSE-WAIT):
# once its end has come through, the relay holds its two sockets only until the
# time-out.
peers leave 10.0.0.2 8601
await "$state/silent.out" "ended 2" 5
await_no_relay $((timeout + 10))

# An origin that keeps sending after the client's end, for longer than the time-out,
# is carried to its own end.
got=$(peers wait 10.0.0.2 8602 $((timeout + 10)))
[ "${got%% *}" = 20 ] || fail "a trickling origin's answer was cut: $got"
seconds_at_least "${got#* }" 4 || fail "the trickle took ${got#* } s, less than its own 4 s"

# --- the descriptor limit ----------------------------------------------------------
# Relays that hold their descriptors, then the limit lowered to what the daemon holds
# now. (Lowered only once they have settled, and raised again before they go: a
# sanitized build checks types with a pipe of its own, which needs free descriptors.)
relays=4
await_no_relay 10
in_background "$state/sink.out" "$peer_program" sink 8500 $relays
await "$state/sink.out" ready
in_background "$state/hold.out" "$peer_program" hold 10.0.0.2 8500 $relays
holder=${background##* }
logs_too="$logs_too sink.out hold.out"
await "$state/sink.out" "held $relays" 10
wait_until 10000 relay_sockets_are $((2 * relays)) ||
    fail "the daemon holds $(relay_sockets) relay sockets, not $((2 * relays))"
# A descriptor is the lowest number free: with the limit there, none is left.
lowest_free() {
    n=0
    while [ -e "/proc/$daemon/fd/$n" ]; do n=$((n + 1)); done
    echo $n
}
# The soft limit only: the hard one could not be raised again.
limit=$(prlimit --pid "$daemon" --nofile --raw --noheadings --output SOFT,HARD)
set -- $limit
prlimit --pid "$daemon" --nofile="$(lowest_free):$2" || fail "prlimit failed"

# Every descriptor is taken: a new connection is refused at once (a reset: curl's 7, 55
# or 56, by when it comes; an empty answer, 52), never left to wait for curl's own
# time-out (28).
ticks() { awk '{ print $14 + $15 }' "/proc/$daemon/stat"; }
cpu_before=$(ticks)
for i in 1 2 3 4 5; do
    code=0
    in_sandbox curl -s -o /dev/null --max-time 5 http://10.0.0.2/peer || code=$?
    case $code in
        7 | 52 | 55 | 56) ;;
        *) fail "connection $i at the descriptor limit: curl ended with $code" ;;
    esac
done
# Over a second of the daemon at its limit with nothing more to refuse, it uses next to
# no processor time: it does not spin on the listener.
sleep 1
spent=$(($(ticks) - cpu_before))
[ $spent -lt 50 ] || fail "the daemon used $spent ticks at its limit"

# The held connections go; the daemon takes new ones again.
set -- $limit
prlimit --pid "$daemon" --nofile="$1:$2" || fail "prlimit failed"
kill -USR1 "$holder"
await "$state/sink.out" "held 0" 10
await_no_relay 10
out=$(in_sandbox curl -s --max-time 5 http://10.0.0.2/peer) || fail "no answer once below the limit"
case $out in peer=*) ;; *) fail "unexpected answer once below the limit: $out" ;; esac
echo ok
