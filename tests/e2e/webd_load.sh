#!/bin/sh
# Blocked pages under load, through scripts/web-sandbox with the real bus (the
# product's policy and dbus-daemon's default limits) and the real daemon: more lookups
# at once than the bus lets one connection wait for must each still get their verdict.
#   - one burst of 150 connections opened at once, each asking once for the blocked
#     URL: every one gets the block page, none the origin's page;
#   - two clients pipelining 100 requests each, the blocked URL among them: both get
#     the clean pages before it, the block page in its place and then the end.
# Usage: webd_load.sh BUILD-DIR SOURCE-DIR
set -eu
. "$(dirname "$0")/sandbox_test.sh"
python=/usr/bin/python3
[ -x $python ] || { echo "skipped: $python is not installed"; exit 77; }
peers=$src/tests/e2e/load_peers.py
logs_too="load.out"
in_sandbox() { sandbox exec "$@"; }

sandbox start --build "$build" >/dev/null || fail "the sandbox did not start"

# Both run, so that a failure says how each went.
failed=""
in_sandbox $python "$peers" burst 198.51.100.10 /blocked/page.html 150 >"$state/load.out" 2>&1 ||
    failed="a burst of 150 connections to the blocked URL;"
in_sandbox $python "$peers" pipelines 198.51.100.10 2 100 40 >>"$state/load.out" 2>&1 ||
    failed="$failed two clients pipelining 100 requests each;"
[ -z "$failed" ] || fail "$failed see load.out"
echo ok
