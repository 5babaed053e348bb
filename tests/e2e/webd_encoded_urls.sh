#!/bin/sh
# Spellings of a blocked URL that the origin serves as the blocked page (an escaped
# letter, escaped dots, an encoded slash) are blocked through the daemon: the lookup
# names the URL as the origin acts on it, and a path with an encoded separator is looked
# up a second time as servers that decode it read it. The block event still names the
# URL as the client wrote it.
# Usage: webd_encoded_urls.sh BUILD-DIR SOURCE-DIR
set -eu
. "$(dirname "$0")/sandbox_test.sh"
in_sandbox() { sandbox exec "$@"; }
tab=$(printf '\t')
# The URLs looked up (query type 1) after line $1 of the stand-in's log, sorted.
urls_after() { tail -n +$(($1 + 1)) "$state/lookups.log" | awk -F"$tab" '$2 == 1 { print $3 }' | LC_ALL=C sort | tr '\n' ' '; }
status_of() { in_sandbox curl -s --path-as-is -o "$state/answer" -w '%{http_code}' --max-time 5 "$1" || echo failed; }

sandbox start --build "$build" >/dev/null || fail "the sandbox did not start"

# Each spelling, and what the reputation service is asked for it (one or two URLs).
# The approved address is not intercepted: there the origin shows that it serves the
# spelling as the blocked page itself.
# The daemon announces its block events at most every 5 s: they are awaited together.
spellings=""
while IFS='|' read -r path looked_up; do
    [ -n "$path" ] || continue
    spellings="$spellings $path"
    [ "$(status_of "http://192.0.2.10$path")" = 200 ] || fail "the origin does not serve $path"
    grep -q . "$state/answer" || fail "the origin's answer for $path is empty"
    before=$(wc -l <"$state/lookups.log")
    status=$(status_of "http://198.51.100.10$path")
    [ "$status" = 403 ] || fail "$path answered $status through the daemon"
    grep -q "Access to this site was blocked" "$state/answer" || fail "$path: no block page"
    # Each lookup is logged before it is answered, so before the page went out.
    want=$(for url in $looked_up; do echo "http://198.51.100.10$url"; done | LC_ALL=C sort | tr '\n' ' ')
    [ "$(urls_after "$before")" = "$want" ] || fail "$path looked up as '$(urls_after "$before")', not '$want'"
done <<'EOF'
/%62locked/page.html|/blocked/page.html
/blocked%2Fpage.html|/blocked%2Fpage.html /blocked/page.html
/blocked%2fpage.html|/blocked%2Fpage.html /blocked/page.html
/x/%2E%2e/blocked/page.html|/blocked/page.html
/x%2F..%2Fblocked/page.html|/x%2F..%2Fblocked/page.html /blocked/page.html
/blocked%2Fx/../page.html|/page.html /blocked/page.html
EOF

for path in $spellings; do
    await "$state/events.log" "blockedSite=http://198.51.100.10$path$tab" 8
done

# Servers that read "\" as "/" (the origin here does not) get the blocked path too.
before=$(wc -l <"$state/lookups.log")
status=$(status_of "http://198.51.100.10/blocked%5Cpage.html")
[ "$status" = 403 ] || fail "/blocked%5Cpage.html answered $status through the daemon"
want="http://198.51.100.10/blocked%5Cpage.html http://198.51.100.10/blocked/page.html "
[ "$(urls_after "$before")" = "$want" ] || fail "%5C looked up as '$(urls_after "$before")'"

# A clean page with an escaped letter is looked up normalised, once, and passes.
before=$(wc -l <"$state/lookups.log")
[ "$(status_of "http://198.51.100.10/%69ndex.html")" = 200 ] || fail "the clean page did not pass"
cmp -s "$state/answer" "$src/tests/e2e/sandbox/site/index.html" || fail "the clean page changed"
[ "$(urls_after "$before")" = "http://198.51.100.10/index.html " ] ||
    fail "the clean page looked up as '$(urls_after "$before")'"
echo ok
