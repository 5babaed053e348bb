"""Peers for the web daemon's traffic test (webd_traffic.sh), run inside the sandbox.

  traffic_peers.py pipeline HOST PAGE   the order table: four GETs on one connection,
                                        the blocked one in each place, sent in one write,
                                        one request per write and in small pieces; every
                                        row must get the clean pages before the blocked
                                        one, the block page in its place and then the
                                        end of the connection. PAGE is the clean page's
                                        file, to compare bodies with.
  traffic_peers.py origin HOST PORT     an origin that answers "Content-Length: 10",
                                        sends the ten bytes and then more that no request
                                        asked for (64 bytes for /small, 2 MiB for
                                        /large), and keeps its connection open; prints
                                        "ready PID" once it listens, and ends by itself
                                        after two minutes
  traffic_peers.py short HOST PORT PATH a client of that origin: it must get the ten
                                        bytes and then the end of the connection
  traffic_peers.py tls HOST NAME FRAMING
                                        a TLS client of HOST:443 asking for NAME, its
                                        ClientHello framed as FRAMING says (see
                                        FRAMINGS); prints what came of it: "page" (the
                                        handshake completed and /peer answered),
                                        "serverhello" (the server answered the hello)
                                        or "refused" (neither)

Each check prints one line per row and exits 1 when a row failed.
"""

import os
import socket
import ssl
import struct
import sys
import threading
import time

# How long a row waits for an answer or for the end of the connection; far beyond
# what the daemon needs, and bounded so that a failure ends the test.
TIMEOUT = 10

BLOCKED = "/blocked/page.html"
CLEAN = "/index.html"


class Ended(Exception):
    pass


class Reader:
    """Reads HTTP/1.1 responses framed by Content-Length off one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise Ended()
        self.buf += data

    def response(self):
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        length = int(fields.get("content-length", "0"))
        while len(self.buf) < length:
            self.fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, fields, body

    def end(self):
        """Whatever comes before the end of the connection (empty when nothing does).
        A reset is an end too: the daemon may close on bytes the client still sent."""
        rest = self.buf
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return rest
                rest += data
        except ConnectionResetError:
            return rest
        except socket.timeout:
            raise Ended() from None


def request(host, path):
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUser-Agent: traffic-test\r\n\r\n".encode()


def send(sock, requests, mode):
    if mode == "one write":
        sock.sendall(b"".join(requests))
    elif mode == "per request":
        for r in requests:
            sock.sendall(r)
            time.sleep(0.02)  # shapes the traffic into separate reads; nothing waits on it
    else:  # "pieces": seven bytes at a time, cutting lines and requests apart
        data = b"".join(requests)
        for at in range(0, len(data), 7):
            sock.sendall(data[at:at + 7])
            time.sleep(0.002)


def pipeline_row(host, page, blocked, mode):
    paths = [BLOCKED if i == blocked else CLEAN for i in range(4)]
    with socket.create_connection((host, 80), timeout=TIMEOUT) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            send(sock, [request(host, p) for p in paths], mode)
        except OSError:
            pass  # after a block page the daemon may end the connection while we send
        reader = Reader(sock)
        try:
            for i in range(blocked):
                status, _, body = reader.response()
                if status != 200 or body != page:
                    return f"answer {i + 1}: {status}, {len(body)} bytes, not the clean page"
            status, fields, body = reader.response()
            if status != 403 or b"Access to this site was blocked" not in body:
                return f"answer {blocked + 1} (blocked): {status}, not the block page"
            if fields.get("connection", "").lower() != "close":
                return "the block page does not close the connection"
        except (socket.timeout, ConnectionError):
            return "no answer in time"
        except Ended:
            return "the connection ended before the block page"
        try:
            rest = reader.end()
        except Ended:
            return "the connection did not end after the block page"
        if rest:
            return f"{len(rest)} bytes after the block page: {rest[:60]!r}"
    return None


def pipeline(host, page_file):
    with open(page_file, "rb") as f:
        page = f.read()
    failed = 0
    for mode in ("one write", "per request", "pieces"):
        for blocked in range(4):
            problem = pipeline_row(host, page, blocked, mode)
            print(f"blocked {blocked + 1} of 4, {mode}: {problem or 'ok'}", flush=True)
            failed += problem is not None
    return 1 if failed else 0


def serve(conn, extra):
    with conn:
        conn.settimeout(TIMEOUT)
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            path = data.split(b" ", 2)[1].decode()
            junk = b"X" * extra.get(path, 0)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789" + junk)
            # Kept open: an end the client sees is the daemon's.
            while conn.recv(65536):
                pass
        except OSError:
            pass


# The origin's whole life: whoever started it ends it long before.
ORIGIN_LIFETIME = 120


def origin(host, port):
    extra = {"/small": 64, "/large": 2 << 20}
    listener = socket.create_server((host, port))
    print(f"ready {os.getpid()}", flush=True)
    end = time.monotonic() + ORIGIN_LIFETIME
    while (left := end - time.monotonic()) > 0:
        listener.settimeout(left)
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            break
        threading.Thread(target=serve, args=(conn, extra), daemon=True).start()
    return 0


def short(host, port, path):
    problem = None
    with socket.create_connection((host, port), timeout=TIMEOUT) as sock:
        sock.sendall(request(host, path))
        reader = Reader(sock)
        try:
            status, _, body = reader.response()
            if status != 200 or body != b"0123456789":
                problem = f"{status} with {body[:20]!r}, not the ten bytes"
        except (socket.timeout, ConnectionError):
            problem = "no answer in time"
        except Ended:
            problem = "the connection ended before the ten bytes"
        if not problem:
            try:
                rest = reader.end()
                if rest:
                    problem = f"{len(rest)} bytes after the ten"
            except Ended:
                problem = "the connection did not end after the ten bytes"
    print(f"{path}: {problem or 'ok'}", flush=True)
    return 1 if problem else 0


# How the tls peer frames its ClientHello. A real client's hello keeps its handshake
# message and is only framed differently, so that the handshake can still complete;
# "large" is a hello of the peer's own, past 64 KiB, that the server can only answer.
FRAMINGS = ("plain", "empty-first", "empty-inside", "large")


def records(message, size, empty_before=()):
    """The handshake message in records of at most `size` bytes, with an empty record
    before the pieces whose indexes are listed."""
    out = b""
    pieces = [message[at:at + size] for at in range(0, len(message), size)]
    for i, piece in enumerate(pieces):
        out += b"\x16\x03\x01\x00\x00" * empty_before.count(i)
        out += b"\x16\x03\x01" + struct.pack(">H", len(piece)) + piece
    return out


def handshake_messages(data):
    """The handshake bytes of a run of TLS records."""
    out = b""
    while len(data) >= 5:
        length = struct.unpack(">H", data[3:5])[0]
        out += data[5:5 + length]
        data = data[5 + length:]
    return out


def large_hello(name, size):
    """A TLS 1.2 ClientHello of `size` bytes as clients with long cipher lists and
    padding send them: the suites the sandbox's origin takes, then filler suites, and a
    padding extension."""
    def ext(kind, data):
        return struct.pack(">HH", kind, len(data)) + data
    host = name.encode()
    extensions = (ext(0, struct.pack(">HBH", len(host) + 3, 0, len(host)) + host) +
                  ext(10, struct.pack(">H", 4) + b"\x00\x1d\x00\x17") +
                  ext(11, b"\x01\x00") +
                  ext(13, struct.pack(">H", 6) + b"\x04\x03\x08\x04\x04\x01"))
    fixed = 4 + 2 + 32 + 1 + 2 + 1 + 1 + 2 + len(extensions) + 4
    suites = b"\xc0\x2b\xc0\x2f\x00\x9c"
    fill = size - fixed - len(suites)
    filler = min(65534 - len(suites), fill) // 2 * 2
    suites += b"\x0a\x0a" * (filler // 2)
    extensions += ext(21, b"\x00" * (fill - filler))
    body = (b"\x03\x03" + os.urandom(32) + b"\x00" + struct.pack(">H", len(suites)) + suites +
            b"\x01\x00" + struct.pack(">H", len(extensions)) + extensions)
    return b"\x01" + struct.pack(">I", len(body))[1:] + body


def tls(host, name, framing):
    sock = socket.create_connection((host, 443), timeout=TIMEOUT)
    try:
        if framing == "large":
            sock.sendall(records(large_hello(name, 120000), 16384))
            reader = b""
            while len(reader) < 6:
                data = sock.recv(65536)
                if not data:
                    break
                reader += data
            # A ServerHello: a handshake record whose first message is of type 2.
            return "serverhello" if reader[:1] == b"\x16" and reader[5:6] == b"\x02" else "refused"
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls_object = context.wrap_bio(incoming, outgoing, server_hostname=name)
        try:
            tls_object.do_handshake()
        except ssl.SSLWantReadError:
            pass
        message = handshake_messages(outgoing.read())
        if framing == "plain":
            sock.sendall(records(message, 16384))
        elif framing == "empty-first":
            sock.sendall(records(message, 16384, (0,)))
        else:
            sock.sendall(records(message, len(message) // 2 + 1, (1,)))

        def exchange():
            pending = outgoing.read()
            if pending:
                sock.sendall(pending)
            data = sock.recv(65536)
            if not data:
                raise Ended()
            incoming.write(data)

        while True:
            try:
                tls_object.do_handshake()
                break
            except ssl.SSLWantReadError:
                exchange()
        tls_object.write(f"GET /peer HTTP/1.1\r\nHost: {name}\r\nConnection: close\r\n\r\n"
                         .encode())
        answer = b""
        while b"peer=" not in answer:
            try:
                answer += tls_object.read(65536)
            except ssl.SSLWantReadError:
                exchange()
        return "page"
    except (OSError, ssl.SSLError, Ended):
        return "refused"
    finally:
        sock.close()


def main(argv):
    if len(argv) == 3 and argv[0] == "pipeline":
        return pipeline(argv[1], argv[2])
    if len(argv) == 3 and argv[0] == "origin":
        return origin(argv[1], int(argv[2]))
    if len(argv) == 4 and argv[0] == "short":
        return short(argv[1], int(argv[2]), argv[3])
    if len(argv) == 4 and argv[0] == "tls" and argv[3] in FRAMINGS:
        print(tls(argv[1], argv[2], argv[3]), flush=True)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
