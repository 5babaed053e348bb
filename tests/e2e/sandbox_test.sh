# Shared by the end-to-end tests that run in scripts/web-sandbox, sourced by a test
# called with BUILD-DIR SOURCE-DIR, after it set $tools to what it needs beyond the
# sandbox's own tools. Skips (exit 77, saying why) without root or without one of
# the tools; else gives
# $build, $src, a fresh $state folder, sandbox (the script on that folder), fail
# (shows the sandbox's logs and $logs_too), wait_until MS COMMAND..., await FILE TEXT
# [SECONDS], and a clean-up that stops the sandbox and removes $state on exit.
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
