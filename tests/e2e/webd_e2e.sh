#!/bin/sh
# The web-protection daemon end to end, through scripts/web-sandbox: a network
# namespace with no route out, nginx origins at a public-looking (198.51.100.10), a
# private (10.0.0.2) and an approved (192.0.2.10) address, a private bus, the four
# stand-ins and the daemon intercepting.
# Usage: webd_e2e.sh BUILD-DIR SOURCE-DIR
set -eu
. "$(dirname "$0")/sandbox_test.sh"
in_sandbox() { sandbox exec "$@"; }

# "relayed" when nginx saw the connection come from another port than curl's own
# (the daemon's), "direct" when from curl's; checked against nginx's own log too.
path_to() {
    out=$(in_sandbox curl -sk --max-time 5 -w ' local=%{local_port}' "$@") || { echo failed; return; }
    peer=${out#peer=}
    peer=${peer%%[!0-9.:]*}
    port=${peer##*:}
    # nginx logs a request just after answering it.
    wait_until 2000 grep -q "^$peer -> .*\"GET /peer " "$state/origin/access.log" ||
        { echo "not in nginx's log: $peer"; return; }
    [ "$port" = "${out##*local=}" ] && echo direct || echo relayed
}
expect_path() {
    want=$1
    shift
    got=$(path_to "$@")
    [ "$got" = "$want" ] || fail "$*: $got, expected $want"
}

sandbox start --build "$build" >/dev/null || fail "the sandbox did not start"

# Clean pages: relayed to public and private origins, over HTTP and HTTPS; the
# approved range goes direct.
expect_path relayed http://198.51.100.10/peer
expect_path relayed http://10.0.0.2/peer
expect_path relayed --resolve clean.test:443:198.51.100.10 https://clean.test/peer
expect_path direct http://192.0.2.10/peer
in_sandbox nft list table ip zelmor_webd >/dev/null || fail "no table while running"

# Three blocks in a row (the daemon announces its events at most every 5 s, so
# they are awaited together): a blocked URL gets the block page instead of the
# origin's answer; HTTPS to a blocked server name ends without the origin's answer;
# a body holding the scan pattern gets the content block page instead of the body.
# The agent prints each event within 6 s.
in_sandbox curl -s -i --max-time 5 http://198.51.100.10/blocked/page.html >"$state/blocked.http" ||
    fail "curl of the blocked URL failed"
if out=$(in_sandbox curl -sk --max-time 5 --resolve blocked.test:443:198.51.100.10 https://blocked.test/peer); then
    fail "HTTPS to a blocked server name went through: $out"
fi
in_sandbox curl -s -i --max-time 8 http://198.51.100.10/infected.html >"$state/infected.http" ||
    fail "curl of the infected page failed"

status=$(head -n 1 "$state/blocked.http" | tr -d '\r')
[ "$status" = "HTTP/1.1 403 Forbidden" ] || fail "blocked URL answered '$status'"
grep -q "Access to this site was blocked" "$state/blocked.http" || fail "no block page text"
case $out in *peer=*) fail "the origin's answer reached the client over TLS: $out" ;; esac
status=$(head -n 1 "$state/infected.http" | tr -d '\r')
[ "$status" = "HTTP/1.1 403 Forbidden" ] || fail "infected page answered '$status'"
grep -q "A threat was found" "$state/infected.http" || fail "no content block page text"
! grep -q "ZELMOR-SANDBOX-SCAN-PATTERN" "$state/infected.http" || fail "the infected body reached the client"

await "$state/events.log" "blockedSite=http://198.51.100.10/blocked/page.html" 6
await "$state/events.log" "blockedSite=https://blocked.test" 6
await "$state/events.log" "detectionType=content" 6
event() { grep -- "$1" "$state/events.log" | grep -- "$2" | grep -q -- "$3" || fail "no event with $1, $2, $3"; }
event "blockedSite=http://198.51.100.10/blocked/page.html" "threatName=Sandbox.Test.Phishing" "ruleID=7982"
event "blockedSite=https://blocked.test" "threatName=Sandbox.Test.Malware" "detectionType=url"
event "blockedSite=http://198.51.100.10/infected.html" "threatName=Sandbox.Test.Content" "detectionType=content"

# SIGTERM: within its second (plus what starting and ending the program costs on this
# machine just then) the daemon takes its rules and pid file away, then ends.
stop_daemon $((1000 + 2 * $(start_and_end_ms)))
expect_path direct http://198.51.100.10/peer

# SIGKILL: the kernel drops the table with its owner.
sandbox start-daemon || fail "the daemon did not start again"
kill -KILL "$(cat "$state/daemon.pid")"
wait_until $hang_limit test -e "$state/daemon.exit" || fail "the daemon did not end after SIGKILL"
no_table || fail "table left after SIGKILL"
expect_path direct http://198.51.100.10/peer

# Both flags off: nothing is intercepted; turned on again: relayed again.
sandbox start-daemon || fail "the daemon did not start again"
expect_path relayed http://198.51.100.10/peer
sandbox settings --filtering off --scanning off || fail "settings change not taken"
expect_path direct http://198.51.100.10/peer
expect_path direct http://10.0.0.2/peer
sandbox settings --filtering on || fail "settings change not taken"
expect_path relayed http://198.51.100.10/peer
# A change of the approved sites alone reaches the rules: the range is relayed now.
sandbox settings --approved "" || fail "settings change not taken"
expect_path relayed http://192.0.2.10/peer
echo ok
