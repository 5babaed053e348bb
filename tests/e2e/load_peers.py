"""Clients that load the web daemon with many requests at once (webd_load.sh and the
benchmark bench/webd_e2e/run.sh), run inside the sandbox.

  load_peers.py burst HOST PATH COUNT
        opens COUNT connections to HOST:80, sends one GET of PATH on each once all are
        open, and reads every answer to its end. Prints one line:
        "burst connections=N blocked=B origin=O other=X last=SECONDS", where blocked
        counts block pages (403 with the block page's text), origin the origin's own
        answers (any 2xx), other anything else (an error, a reset, no answer), and last
        the time from the first request sent to the last answer read. Exits 1 unless
        every answer is a block page.
  load_peers.py pipelines HOST CLIENTS COUNT BLOCKED-AT
        CLIENTS clients at once, each on its own connection, send COUNT pipelined GETs
        in one write: the clean page, with the blocked URL at index BLOCKED-AT (from 0).
        Each must get the clean pages before it, the block page in its place, and then
        the end of its connection. One line per client; exits 1 when one failed.
"""

import selectors
import socket
import sys
import threading
import time

from traffic_peers import Ended, Reader

# Far beyond what the daemon needs for any of this, and bounded so that a failure ends.
TIMEOUT = 20
PORT = 80
BLOCK_TEXT = b"Access to this site was blocked"
CLEAN = "/index.html"
BLOCKED = "/blocked/page.html"


def request(host, path, close):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (
        path, host, "Connection: close\r\n" if close else "")).encode()


def kind(status, body):
    """'blocked', 'origin' or 'other' for an answer's status and body."""
    if status == 403 and BLOCK_TEXT in body:
        return "blocked"
    if 200 <= status < 300:
        return "origin"
    return "other"


def kind_of(answer):
    """kind() of one whole answer as read off a connection."""
    line = answer.split(b"\r\n", 1)[0].split()
    status = int(line[1]) if len(line) > 1 and line[1].isdigit() else 0
    return kind(status, answer)


def burst(host, path, count):
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((host, PORT))
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE)
    # Every connection open before the first request goes.
    deadline = time.monotonic() + TIMEOUT
    pending = set(socks)
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            pending.discard(key.fileobj)
            sel.unregister(key.fileobj)
    answers = {s: b"" for s in socks}
    done = set(pending)  # never connected: counted as "other"
    start = time.monotonic()
    for s in socks:
        if s in done:
            continue
        try:
            s.send(request(host, path, True))
            sel.register(s, selectors.EVENT_READ)
        except OSError:
            done.add(s)
    last = start
    while len(done) < len(socks) and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                answers[s] += data
                continue
            sel.unregister(s)
            done.add(s)
            last = time.monotonic()
    counts = {"blocked": 0, "origin": 0, "other": 0}
    for s in socks:
        counts[kind_of(answers[s]) if s in done else "other"] += 1
        s.close()
    print("burst connections=%d blocked=%d origin=%d other=%d last=%.3f" % (
        count, counts["blocked"], counts["origin"], counts["other"], last - start))
    return counts["blocked"] == count


def pipeline(host, count, blocked_at, results, index):
    try:
        s = socket.create_connection((host, PORT), timeout=TIMEOUT)
        with s:
            paths = [BLOCKED if i == blocked_at else CLEAN for i in range(count)]
            s.sendall(b"".join(request(host, p, False) for p in paths))
            reader = Reader(s)
            for i in range(blocked_at + 1):
                status, _, body = reader.response()
                got = kind(status, body)
                want = "blocked" if i == blocked_at else "origin"
                if got != want:
                    results[index] = "answer %d: %s, expected %s" % (i, got, want)
                    return
            results[index] = "more after the block page" if reader.end() else "ok"
    except (OSError, Ended) as e:
        results[index] = "failed: %r" % e


def pipelines(host, clients, count, blocked_at):
    results = [None] * clients
    threads = [threading.Thread(target=pipeline, args=(host, count, blocked_at, results, i))
               for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, r in enumerate(results):
        print("pipeline %d of %d requests, blocked at %d: %s" % (i, count, blocked_at, r))
    return all(r == "ok" for r in results)


def main(argv):
    if len(argv) == 5 and argv[1] == "burst":
        return 0 if burst(argv[2], argv[3], int(argv[4])) else 1
    if len(argv) == 6 and argv[1] == "pipelines":
        return 0 if pipelines(argv[2], int(argv[3]), int(argv[4]), int(argv[5])) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
