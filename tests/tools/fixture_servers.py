"""Small servers on loopback used when recording fixtures: an HTTP/1.1 server for
what the static server cannot show (100-continue uploads, chunked requests and
responses, 103 Early Hints, a WebSocket upgrade), a mail server that speaks
first, and a CONNECT proxy that only reaches the destinations it is given."""

import base64
import hashlib
import http.server
import socket
import socketserver
import threading
import time

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_chunked(rfile):
    body = b""
    while True:
        size_line = rfile.readline(1024)
        size = int(size_line.split(b";")[0].strip(), 16)
        if size == 0:
            while rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                pass
            return body
        body += rfile.read(size)
        rfile.readline(1024)


def ws_frame(payload, opcode=1, mask=None):
    head = bytes([0x80 | opcode])
    n = len(payload)
    assert n < 126
    if mask is None:
        return head + bytes([n]) + payload
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + bytes([0x80 | n]) + mask + masked


def ws_read(rfile):
    b0, b1 = rfile.read(2)
    n = b1 & 0x7F
    mask = rfile.read(4) if b1 & 0x80 else None
    data = rfile.read(n)
    if mask:
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
    return b0 & 0x0F, data


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fixture-server/1.0"

    def log_message(self, *args):
        pass

    def _reply(self, status, body, ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        if self.path == "/echo-chunked":
            body = read_chunked(self.rfile)
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (body[: len(body) // 2], body[len(body) // 2:].upper()):
                self.wfile.write(b"%x;part=1\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
                time.sleep(0.05)
            self.wfile.write(b"0\r\nX-Trailer: done\r\n\r\n")
            return
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        self._reply(200, b"received %d bytes, sha256 %s\n" % (n, hashlib.sha256(body).hexdigest().encode()))

    def do_GET(self):
        if self.path == "/early-hints":
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n\r\n")
            self.wfile.flush()
            time.sleep(0.05)
            self._reply(200, b"<html><head><link rel=stylesheet href=/style.css></head>hinted</html>\n",
                        "text/html")
        elif self.path == "/chat" and self.headers.get("Upgrade", "").lower() == "websocket":
            key = self.headers["Sec-WebSocket-Key"].encode()
            accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode()
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept)
            self.end_headers()
            self.wfile.flush()
            while True:
                opcode, data = ws_read(self.rfile)
                if opcode == 8:
                    self.wfile.write(ws_frame(data, 8))
                    break
                self.wfile.write(ws_frame(b"echo: " + data))
                self.wfile.flush()
            self.close_connection = True
        else:
            self._reply(200, b"hello from %s\n" % self.path.encode())


class MailHandler(socketserver.StreamRequestHandler):
    """Just enough of a mail server for one message: it greets first."""

    def handle(self):
        self.wfile.write(b"220 mail.example.test ESMTP fixture\r\n")
        in_data = False
        while True:
            line = self.rfile.readline(4096)
            if not line:
                return
            if in_data:
                if line == b".\r\n":
                    in_data = False
                    self.wfile.write(b"250 2.0.0 queued\r\n")
                continue
            verb = line[:4].upper()
            if verb == b"EHLO":
                self.wfile.write(b"250-mail.example.test\r\n250 8BITMIME\r\n")
            elif verb == b"DATA":
                in_data = True
                self.wfile.write(b"354 end with .\r\n")
            elif verb == b"QUIT":
                self.wfile.write(b"221 2.0.0 bye\r\n")
                return
            else:
                self.wfile.write(b"250 2.1.0 ok\r\n")


class ProxyHandler(socketserver.StreamRequestHandler):
    """CONNECT only, and only to the destinations in server.routes."""

    def handle(self):
        line = self.rfile.readline(4096).decode("latin-1")
        while self.rfile.readline(4096) not in (b"\r\n", b"\n", b""):
            pass
        parts = line.split()
        route = self.server.routes.get(parts[1]) if len(parts) == 3 and parts[0] == "CONNECT" else None
        if route is None:
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(route)
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        pump = threading.Thread(target=self._copy, args=(upstream, self.connection), daemon=True)
        pump.start()
        self._copy(self.connection, upstream, self.rfile)
        pump.join(20)
        upstream.close()

    @staticmethod
    def _copy(src, dst, reader=None):
        while True:
            data = reader.read1(65536) if reader else src.recv(65536)
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            dst.sendall(data)


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def start(handler, **attrs):
    server = _Server(("127.0.0.1", 0), handler)
    for k, v in attrs.items():
        setattr(server, k, v)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
