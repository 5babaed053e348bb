#!/bin/sh
# A real browser through the web-protection daemon: headless Chromium inside
# scripts/web-sandbox's namespace loads a clean page and a blocked one. The pages'
# text is checked in their DOM; screenshots of both are kept under the build tree
# (tests/e2e/screenshots) for a person to look at.
# Usage: webd_browser.sh BUILD-DIR SOURCE-DIR
set -eu
tools="chromium timeout"
. "$(dirname "$0")/sandbox_test.sh"
logs_too="clean.err blocked.err"
shots=$build/tests/e2e/screenshots

sandbox start --build "$build" >/dev/null || fail "the sandbox did not start"
mkdir -p "$shots" "$state/home"

# One page per browser (each with a profile of its own, both at once). Its home is
# the sandbox's, so nothing of root's own profile is read or written; background
# fetches are off, as the namespace has no route out anyway.
browse() {
    name=$1 url=$2
    rm -f "$shots/$name.png"
    sandbox exec env HOME="$state/home" XDG_CONFIG_HOME="$state/home" XDG_CACHE_HOME="$state/home" \
        timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --disable-default-apps --user-data-dir="$state/profile-$name" --window-size=1024,768 \
        --screenshot="$shots/$name.png" --dump-dom "$url" >"$state/$name.dom" 2>"$state/$name.err"
}
browse clean http://198.51.100.10/ & clean=$!
browse blocked http://198.51.100.10/blocked/page.html & blocked=$!
wait $clean || fail "chromium failed on the clean page (status $?)"
wait $blocked || fail "chromium failed on the blocked page (status $?)"

grep -q "<h1>Sandbox origin</h1>" "$state/clean.dom" || fail "the clean page's text is not in its DOM"
# The clean page came through the daemon: it asked for the URL's reputation.
grep -q "$(printf '\t')http://198.51.100.10/$(printf '\t')clean" "$state/lookups.log" ||
    fail "the daemon did not look the clean page up"
grep -q "Access to this site was blocked" "$state/blocked.dom" || fail "no block page in the DOM"
! grep -q "block list" "$state/blocked.dom" || fail "the blocked page's own text reached the browser"
for name in clean blocked; do
    [ "$(head -c 4 "$shots/$name.png" | tail -c 3)" = PNG ] || fail "no screenshot $shots/$name.png"
done

# The browser's block reaches the notification agent too.
await "$state/events.log" "blockedSite=http://198.51.100.10/blocked/page.html" 6
echo "ok (screenshots in $shots)"
