# Shared by the end-to-end tests that run in scripts/web-sandbox, sourced by a test
# called with BUILD-DIR SOURCE-DIR, after it set $tools to what it needs beyond the
# sandbox's own tools. Skips (exit 77, saying why) without root or without one of
# the tools; else gives
# $build, $src, a fresh $state folder, sandbox (the script on that folder), fail
# (shows the sandbox's logs and $logs_too), await FILE TEXT [SECONDS], and a clean-up
# that stops the sandbox and removes $state on exit.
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
# Waits up to $3 seconds (default 5) until the file holds the text.
await() {
    i=0 limit=$((${3:-5} * 100))
    until grep -q -- "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt $limit ] && fail "no '$2' in $1 within ${3:-5} s"
        sleep 0.01
    done
}
