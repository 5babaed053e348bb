# Shared by the end-to-end tests that run in scripts/web-sandbox, sourced by a test
# called with BUILD-DIR SOURCE-DIR, after it set $tools to what it needs beyond the
# sandbox's own tools. Skips (exit 77, saying why) without root or without one of
# the tools; else gives
# $build, $src, a fresh $state folder, sandbox (the script on that folder), fail
# (shows the sandbox's logs and $logs_too), wait_until MS COMMAND..., await FILE TEXT
# [SECONDS], now_ms, start_and_end_ms, no_table, stop_daemon BOUND, $hang_limit, and
# a clean-up that stops the sandbox and removes $state on exit.
build=$1 src=$2
[ "$(id -u)" = 0 ] || { echo "skipped: a network namespace and nftables need root"; exit 77; }
for p in curl nginx openssl dbus-daemon dbus-send nft ip ${tools:-}; do
    command -v "$p" >/dev/null || { echo "skipped: $p is not installed"; exit 77; }
done

state=$(mktemp -d /tmp/zelmor-e2e-XXXXXX)
logs_too=""
sandbox() { bash "$src/scripts/web-sandbox" --state "$state" "$@"; }
cleanup() { sandbox stop >/dev/null 2>&1 || true; rm -rf "$state"; }
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    for f in $logs_too daemon.log daemon.err events.log lookups.log origin/access.log; do
        [ -s "$state/$f" ] && { echo "--- $f"; tail -n 15 "$state/$f"; }
    done
    exit 1
}
# The scripts' one way to wait for what the sandbox brings about: runs the command
# (the arguments after MS) until it succeeds, looking again every 10 ms; answers 1
# once MS milliseconds have passed without it, for the caller to say what it awaited.
wait_until() {
    wait_ms=$1 wait_start=$(date +%s%N)
    shift
    until "$@"; do
        [ $((($(date +%s%N) - wait_start) / 1000000)) -ge "$wait_ms" ] && return 1
        sleep 0.01
    done
}
# Waits up to $3 seconds (default 5) until the file holds the text.
await() {
    wait_until $((${3:-5} * 1000)) grep -q -- "$2" "$1" 2>/dev/null ||
        fail "no '$2' in $1 within ${3:-5} s"
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# What starting the daemon's program and letting it end costs on this machine now, in
# ms: the slowest of three runs that print the usage (a sanitized build's start and
# exit checks included). A bound on the daemon's own stop adds it, twice, so that a
# loaded machine does not read as a slow daemon.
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
# True when the sandbox holds no rules of the daemon's.
no_table() { ! sandbox exec nft list table ip zelmor_webd >/dev/null 2>&1; }
# Waits that only tell a hang from a slow machine, in ms.
hang_limit=60000
# SIGTERM to the sandbox's daemon, which must take its rules and its pid file away
# (the pid file is its last act before it returns) within BOUND ms; sets $took to the
# ms that took. What follows is the process's own teardown (and, in a sanitized build,
# the leak scan): awaited, not timed, and it must end with status 0.
stop_daemon() {
    stop_sent=$(now_ms)
    kill -TERM "$(cat "$state/daemon.pid")"
    wait_until "$1" test ! -e "$state/root/run/com.zelmor.jeb.webd.pid" ||
        fail "the pid file is still there $1 ms after SIGTERM"
    took=$(($(now_ms) - stop_sent))
    no_table || fail "the rules are still there after the pid file went"
    wait_until $hang_limit test -e "$state/daemon.exit" || fail "the daemon never ended after SIGTERM"
    [ "$(cat "$state/daemon.exit")" = 0 ] || fail "exit status $(cat "$state/daemon.exit") after SIGTERM"
}
