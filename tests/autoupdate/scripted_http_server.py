#!/usr/bin/python3
"""A scripted HTTP server on 127.0.0.1 for the download tests.

    scripted_http_server.py --script FILE --log FILE --port-file FILE [--overrides FILE]
                            [--root DIR]

The script is JSON: {"routes": {"/path": [answer, ...]}}. The answers of a path are
given in turn, the last one again for every further request. A path without a route
is served from the file below DIR (percent escapes decoded) when there is one, else
it is a 404. The script is read again when it changes; the turns then start again.
An answer:

    status      status code (default 200)
    headers     [[name, value], ...]; "{port}" in a value becomes the server's port
    body        text of the body
    file        path of a file whose bytes are the body (instead of "body"); an
                answer of status 200 without "body", "file", "fill" or "endless" has
                the file below DIR for the path, as it is when asked for
    fill        a body of this many "x" bytes (instead of "body")
    endless     after the body, "x" bytes without end until the client hangs up
    length      Content-Length to announce (default: the body's length; null: none)
    send        send only this many bytes of the body, then close
    stall       after the headers and "send" bytes, send nothing more (until killed)
    drip        send the body this many bytes a second (a server that keeps just
                above any low-speed limit)
    pauses      [[offset, file], ...]: before body byte `offset` is sent, wait until
                `file` exists (a test lets the body go on when it has seen what it
                wanted); each piece between two pauses is sent at once
    auth        "user:password": without that Basic authorization the answer is a
                401 with a Basic challenge instead

Every request is logged as one JSON line before it is answered: method, target,
version, headers (names in lower case); once the answer is done, a second line
{"finished": target, "sent": body bytes written, "complete": the whole body was
written}. Prints "ready" on standard output once it listens.

--overrides names a JSON file {"/path": answer} read at every request when it
exists: a path found there is answered so instead of by its routes, which lets a
test change what one path serves while the server runs.
"""
import argparse
import base64
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from wait_until import HANG_LIMIT, wait_until  # noqa: E402

lock = threading.Lock()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return {"method": method, "target": target, "version": version, "headers": headers}


NOT_FOUND = {"status": 404, "body": "not found"}


class Server:
    def __init__(self, script_path, log, overrides=None, root=None):
        self.script_path = script_path
        self.script_stamp = None
        self.routes = {}
        self.overrides = overrides
        self.counts = {}
        self.log = log
        self.root = os.path.realpath(root) if root else None
        self.forever = threading.Event()
        self.reload()

    def reload(self):
        st = os.stat(self.script_path)
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp == self.script_stamp:
            return
        with open(self.script_path) as f:
            self.routes = json.load(f).get("routes", {})
        self.script_stamp = stamp
        self.counts = {}

    def from_root(self, path):
        """The file below the root that the decoded `path` names, or None."""
        if not self.root:
            return None
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not full.startswith(self.root + os.sep) or not os.path.isfile(full):
            return None
        return full

    def override_for(self, path):
        if not self.overrides:
            return None
        try:
            with open(self.overrides) as f:
                return json.load(f).get(path)
        except FileNotFoundError:
            return None

    def answer_for(self, path, decoded):
        """The answer to `path`; `decoded` is it with its percent escapes decoded."""
        answer = self.override_for(path)
        if answer is None:
            with lock:
                self.reload()
                answers = self.routes.get(path)
                if answers:
                    n = self.counts.get(path, 0)
                    self.counts[path] = n + 1
                    answer = answers[min(n, len(answers) - 1)]
        if answer is None:
            served = self.from_root(decoded)
            return {"file": served} if served else NOT_FOUND
        if not any(k in answer for k in ("file", "body", "fill", "endless")) and \
                answer.get("status", 200) == 200 and self.root:
            served = self.from_root(decoded)
            if not served:
                return NOT_FOUND
            answer = dict(answer, file=served)
        return answer

    def serve(self, conn):
        try:
            request = read_request(conn)
            if request is None:
                return
            path = request["target"]
            if "://" in path:
                path = "/" + path.split("://", 1)[1].partition("/")[2]
            path = path.split("?", 1)[0]
            decoded = urllib.parse.unquote(path)
            # A route names its path as given or, failing that, as a file would be
            # named: percent escapes decoded.
            with lock:
                self.reload()
                if path not in self.routes:
                    path = decoded
            answer = self.answer_for(path, decoded)
            self.write_log(request)
            sent, complete = self.respond(conn, request, answer)
            self.write_log({"finished": request["target"], "sent": sent, "complete": complete})
        finally:
            conn.close()

    def write_log(self, entry):
        with lock:
            with open(self.log, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def respond(self, conn, request, answer):
        status = answer.get("status", 200)
        headers = list(answer.get("headers", []))
        if "file" in answer:
            with open(answer["file"], "rb") as f:
                body = f.read()
        elif "fill" in answer:
            body = b"x" * answer["fill"]
        else:
            body = answer.get("body", "").encode()
        wanted = answer.get("auth")
        if wanted:
            given = request["headers"].get("authorization", "")
            expected = "Basic " + base64.b64encode(wanted.encode()).decode()
            if given != expected:
                status, body = 401, b"who are you"
                headers = [["WWW-Authenticate", 'Basic realm="updates"']]
                answer = {}
        length = answer.get("length", len(body)) if "length" in answer else len(body)
        if answer.get("endless") and "length" not in answer:
            length = None
        head = "HTTP/1.0 %d Scripted\r\n" % status
        for name, value in headers:
            head += "%s: %s\r\n" % (name, value.replace("{port}", str(self.port)))
        if length is not None:
            head += "Content-Length: %d\r\n" % length
        head += "\r\n"
        send = answer.get("send", len(body))
        sent = 0
        try:
            conn.sendall(head.encode("latin-1"))
            view = memoryview(body)[:send]
            drip = answer.get("drip")
            while drip and sent < len(view):
                sent += conn.send(view[sent:sent + drip])
                time.sleep(1)
            pauses = sorted((min(offset, len(view)), name)
                            for offset, name in answer.get("pauses", []))
            for offset, name in pauses + [(len(view), None)]:
                while sent < offset:
                    sent += conn.send(view[sent:offset])
                if name:
                    # A test that fails before it lets go leaves no answer waiting
                    # for ever: past the hang limit the answer ends here, cut short.
                    wait_until(lambda: os.path.exists(name), HANG_LIMIT,
                               "the test to create " + name)
            if answer.get("endless"):
                block = b"x" * 65536
                while True:
                    sent += conn.send(block)
            if answer.get("stall"):
                self.forever.wait()
        except (OSError, AssertionError):
            return sent, False
        return sent, sent == len(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--overrides")
    parser.add_argument("--root")
    args = parser.parse_args()
    server = Server(args.script, args.log, args.overrides, args.root)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    server.port = listener.getsockname()[1]
    with open(args.port_file, "w") as f:
        f.write(str(server.port))
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=server.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
