#!/usr/bin/python3
"""Replays one recorded fixture through qov-replay and checks what the engine did.

    check_replay.py --tool QOV_REPLAY --fixtures DIR --resources DIR --fixture NAME --check CHECK

The engine runs under a root prefix (ZELMOR_ROOT) of its own whose Resources
location holds the source tree's block-page template.

Checks:
  pass   clean verdicts: both directions byte-exact, no block or exception, one
         address lookup, and exactly the URL lookups of expected.json, in order
  split  the same in 1-byte and in 7-byte pieces
  defer  the same with every verdict answered one record late
  block  --block-url with the fixture's first URL: the client gets the 403 page
         and there is exactly one block line
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import transcript  # noqa: E402

ADDRESS = "198.51.100.10"
THREAT = "Replay/Block"


class CheckFailed(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise CheckFailed(what)


def make_root(resources):
    root = tempfile.mkdtemp(prefix="qov-replay-root-")
    share = os.path.join(root, "opt", "zelmor", "share")
    os.makedirs(share)
    os.symlink(os.path.join(resources, "blockpage"), os.path.join(share, "blockpage"))
    return root


def remove_root(root):
    share = os.path.join(root, "opt", "zelmor", "share")
    os.unlink(os.path.join(share, "blockpage"))
    os.removedirs(share)


def replay(run, path, *options):
    tool, root = run
    out = tempfile.mkdtemp(prefix="qov-replay-")
    proc = subprocess.run([tool, *options, "--out", out, path], capture_output=True, timeout=240,
                          env=dict(os.environ, ZELMOR_ROOT=root))
    if proc.returncode != 0:
        raise CheckFailed("qov-replay %s exited with %d: %s"
                          % (" ".join(options), proc.returncode, proc.stderr.decode(errors="replace")[-2000:]))
    with open(os.path.join(out, "to_server.bin"), "rb") as f:
        to_server = f.read()
    with open(os.path.join(out, "to_client.bin"), "rb") as f:
        to_client = f.read()
    with open(os.path.join(out, "events.log"), encoding="latin-1") as f:
        events = f.read().splitlines()
    for name in ("to_server.bin", "to_client.bin", "events.log"):
        os.unlink(os.path.join(out, name))
    os.rmdir(out)
    return to_server, to_client, events


def first_difference(a, b):
    n = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return "lengths %d and %d, first difference at byte %d: %r / %r" % (
        len(a), len(b), n, a[n:n + 40], b[n:n + 40])


def check_clean(records, expected_urls, result, label):
    to_server, to_client, events = result
    sent_c, sent_s = transcript.stream(records, "C"), transcript.stream(records, "S")
    expect(to_server == sent_c, "%s: bytes to the server differ: %s" % (label, first_difference(to_server, sent_c)))
    expect(to_client == sent_s, "%s: bytes to the client differ: %s" % (label, first_difference(to_client, sent_s)))
    bad = [e for e in events if e.startswith(("block ", "exception "))]
    expect(not bad, "%s: unexpected events: %s" % (label, bad))
    ips = [e.split(" ") for e in events if e.startswith("ip-lookup ")]
    expect(len(ips) == 1 and ips[0][2] == ADDRESS, "%s: address lookups %s" % (label, ips))
    urls = [e.split(" ")[2:] for e in events if e.startswith("url-lookup ")]
    want = [[u, str(v)] for u, v in expected_urls]
    expect(urls == want, "%s: URL lookups %s, expected %s" % (label, urls, want))
    tokens = [int(e.split(" ")[1]) for e in events if e.startswith(("ip-lookup ", "url-lookup ", "scan "))]
    expect(len(set(tokens)) == len(tokens), "%s: a token was issued twice: %s" % (label, tokens))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--resources", required=True)
    ap.add_argument("--fixture", required=True)
    ap.add_argument("--check", required=True, choices=["pass", "split", "defer", "block"])
    a = ap.parse_args()
    path = os.path.join(a.fixtures, a.fixture + ".transcript")
    records = transcript.read(path)
    with open(os.path.join(a.fixtures, "expected.json")) as f:
        urls = json.load(f)[a.fixture]["url_lookups"]
    root = make_root(a.resources)
    run = (a.tool, root)
    try:
        if a.check == "pass":
            check_clean(records, urls, replay(run, path), "whole records")
        elif a.check == "split":
            for n in ("1", "7"):
                check_clean(records, urls, replay(run, path, "--segment", n), "pieces of %s" % n)
        elif a.check == "defer":
            check_clean(records, urls, replay(run, path, "--defer"), "deferred verdicts")
        else:
            expect(urls, "the fixture makes no URL lookup to block")
            blocked = urls[0][0]
            _, to_client, events = replay(run, path, "--block-url", blocked)
            expect(to_client.startswith(b"HTTP/1.1 403 Forbidden\r\n"),
                   "the client got %r, not the 403 page" % to_client[:80])
            blocks = [e for e in events if e.startswith("block ")]
            expect(len(blocks) == 1, "block lines: %s" % blocks)
            expect(blocks[0].split(" ")[1] == blocked and blocks[0].endswith(" " + THREAT),
                   "block line %r does not name %s and %s" % (blocks[0], blocked, THREAT))
            expect(not [e for e in events if e.startswith("exception ")], "exceptions: %s" % events)
    except CheckFailed as e:
        print("%s (%s): %s" % (a.fixture, a.check, e), file=sys.stderr)
        return 1
    finally:
        remove_root(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
