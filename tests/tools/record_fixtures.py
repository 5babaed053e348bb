#!/usr/bin/python3
"""Records the web-engine fixtures: real clients talk to real servers on loopback
through a recording relay, and each relayed connection becomes a transcript.

    record_fixtures.py OUTDIR [CASE ...]

Needs nginx, openssl, curl and chromium. Every server listens on 127.0.0.1 and
every client is pointed at the relay; nothing leaves the machine (Chromium maps
every host name it does not know to an error). Writes OUTDIR/<case>.transcript
and OUTDIR/expected.json (the URL lookups each fixture must cause)."""

import json
import os
import random
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_servers  # noqa: E402
import transcript  # noqa: E402
from recording_relay import RecordingRelay  # noqa: E402

HOST = "www.example.test"
MARKER = b"ZELMOR-REPLAY-MARKER"

NGINX_CONF = """
daemon off;
master_process off;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections 64; }}
http {{
    include /etc/nginx/mime.types;
    access_log off;
    keepalive_timeout 30;
    gzip on; gzip_types text/plain; gzip_min_length 0;
    server {{
        listen 127.0.0.1:{http};
        server_name {host};
        root {tmp}/www;
    }}
    server {{
        listen 127.0.0.1:{https} ssl;
        server_name {host};
        ssl_certificate {tmp}/cert.pem;
        ssl_certificate_key {tmp}/key.pem;
        root {tmp}/www;
    }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_docroot(www):
    os.makedirs(www)
    rnd = random.Random(7)
    files = {
        "index.html": b"<!doctype html><html><head><title>fixture</title></head>"
                      b"<body><p>index</p></body></html>\n",
        "a.html": b"<html><body>page a</body></html>\n",
        "b.html": b"<html><body>page b " + b"b" * 3000 + b"</body></html>\n",
        "style.css": b"body { color: #123; }\n",
        "big.txt": b"".join(b"line %05d of a long text\n" % i for i in range(2000)),
    }
    blob = bytes(rnd.getrandbits(8) for _ in range(48 * 1024))
    files["download.bin"] = blob[:30000] + MARKER + blob[30000:]
    # FLV header, first previous-tag size, then audio tags of 1 KiB each.
    flv = bytearray(b"FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00")
    for i in range(40):
        payload = bytes([0xAF, 0x01]) + bytes(rnd.getrandbits(8) for _ in range(1022))
        ts = i * 23
        tag = bytes([8]) + len(payload).to_bytes(3, "big") + (ts & 0xFFFFFF).to_bytes(3, "big") \
            + bytes([ts >> 24]) + b"\x00\x00\x00" + payload
        flv += tag + len(tag).to_bytes(4, "big")
    files["media.flv"] = bytes(flv)
    for name, data in files.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)


def make_cert(tmp):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                    "-subj", "/CN=" + HOST,
                    "-addext", "subjectAltName=DNS:%s,DNS:secure.example.test" % HOST,
                    "-keyout", tmp + "/key.pem", "-out", tmp + "/cert.pem"],
                   check=True, capture_output=True)


def run(cmd, stdin=None, timeout=60):
    subprocess.run(cmd, input=stdin, capture_output=True, timeout=timeout, check=False)


def curl(relay_port, *args, stdin=None, port=80):
    run(["curl", "-s", "-o", "/dev/null", "--connect-to",
         "%s:%d:127.0.0.1:%d" % (HOST, port, relay_port), *args], stdin)


def py_pipelined(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        reqs = b"".join(b"GET /%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: fixture-client\r\n%s\r\n"
                        % (p, HOST.encode(), b"Connection: close\r\n" if i == 2 else b"")
                        for i, p in enumerate([b"a.html", b"b.html", b"style.css"]))
        s.sendall(reqs)
        while s.recv(65536):
            pass


def py_websocket(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /chat HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                  % HOST.encode())
        f = s.makefile("rb")
        while f.readline() not in (b"\r\n", b""):
            pass
        s.sendall(fixture_servers.ws_frame(b"hello", 1, b"\x01\x02\x03\x04"))
        fixture_servers.ws_read(f)
        s.sendall(fixture_servers.ws_frame(b"\x03\xe8", 8, b"\x05\x06\x07\x08"))
        fixture_servers.ws_read(f)
        s.shutdown(socket.SHUT_WR)
        while f.read(1):
            pass


def py_smtp(port):
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.example.test", timeout=20) as m:
        m.sendmail("a@example.test", ["b@example.test"], b"Subject: fixture\r\n\r\nhello\r\n")


def chromium(relay_port, profile):
    cmd = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
           "--no-first-run", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--user-data-dir=" + profile, "--ignore-certificate-errors",
           "--host-resolver-rules=MAP %s 127.0.0.1:%d, MAP * ~NOTFOUND" % (HOST, relay_port),
           "--dump-dom", "https://%s/index.html" % HOST]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        proc.wait(60)
    except subprocess.TimeoutExpired:
        pass
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def main():
    outdir = sys.argv[1]
    only = set(sys.argv[2:])
    os.makedirs(outdir, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="fixtures-")
    make_docroot(tmp + "/www")
    make_cert(tmp)
    ports = {"http": free_port(), "https": free_port()}
    with open(tmp + "/nginx.conf", "w") as f:
        f.write(NGINX_CONF.format(tmp=tmp, host=HOST, **ports))
    nginx = subprocess.Popen(["nginx", "-p", tmp, "-c", tmp + "/nginx.conf"])
    time.sleep(0.5)
    py = fixture_servers.start(fixture_servers.Handler)
    mail = fixture_servers.start(fixture_servers.MailHandler)
    proxy = fixture_servers.start(fixture_servers.ProxyHandler,
                                  routes={HOST + ":443": ("127.0.0.1", ports["https"])})
    s_server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % (ports["https"] + 1),
                                 "-cert", tmp + "/cert.pem", "-key", tmp + "/key.pem", "-www", "-quiet"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    nginx_http = ("127.0.0.1", ports["http"])
    nginx_tls = ("127.0.0.1", ports["https"])
    py_http = py.server_address
    u = "http://%s/" % HOST

    # name: (target, client, URL lookups [url, viaProxy] the exchange must cause)
    cases = {
        "http-keepalive-curl-nginx": (nginx_http, lambda p: curl(p, u + "a.html", u + "b.html"),
                                      [[u + "a.html", 0], [u + "b.html", 0]]),
        "http-pipelined-python-nginx": (nginx_http, py_pipelined,
                                        [[u + "a.html", 0], [u + "b.html", 0], [u + "style.css", 0]]),
        "http-post-expect100-curl-python": (
            py_http, lambda p: curl(p, "-H", "Expect: 100-continue", "--data-binary", "@-", u + "upload",
                                    stdin=bytes(range(256)) * 80),
            [[u + "upload", 0]]),
        "http-chunked-both-curl-python": (
            py_http, lambda p: curl(p, "-X", "POST", "-T", "-", "-H", "Expect:", "-H",
                                    "Content-Type: text/plain", u + "echo-chunked",
                                    stdin=b"chunked request body line\n" * 300),
            [[u + "echo-chunked", 0]]),
        "http-gzip-chunked-curl-nginx": (nginx_http, lambda p: curl(p, "--compressed", u + "big.txt"),
                                         [[u + "big.txt", 0]]),
        "http-early-hints-curl-python": (py_http, lambda p: curl(p, u + "early-hints", u + "after"),
                                         [[u + "early-hints", 0], [u + "after", 0]]),
        "websocket-python-python": (py_http, py_websocket, [[u + "chat", 0]]),
        "server-first-smtp-python": (mail.server_address, py_smtp, []),
        "download-marker-curl-nginx": (nginx_http, lambda p: curl(p, u + "download.bin"),
                                       [[u + "download.bin", 0]]),
        "media-flv-curl-nginx": (nginx_http, lambda p: curl(p, u + "media.flv"), [[u + "media.flv", 0]]),
        "tls-sni-curl-nginx": (nginx_tls, lambda p: curl(p, "-k", "https://%s/index.html" % HOST, port=443),
                               [["https://" + HOST, 0]]),
        "tls-sni-openssl": (
            ("127.0.0.1", ports["https"] + 1),
            lambda p: run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % p, "-servername",
                           "secure.example.test", "-quiet", "-no_ign_eof"], b"GET / HTTP/1.0\r\n\r\n"),
            [["https://secure.example.test", 0]]),
        "tls-sni-chromium-nginx": (nginx_tls, lambda p: chromium(p, tmp + "/profile"),
                                   [["https://" + HOST, 0]]),
        "connect-tunnel-curl-nginx": (
            proxy.server_address,
            lambda p: run(["curl", "-s", "-o", "/dev/null", "-k", "-x", "http://127.0.0.1:%d" % p,
                           "https://%s/index.html" % HOST]),
            [["https://%s:443" % HOST, 1], ["https://" + HOST, 1]]),
    }
    expected_path = os.path.join(outdir, "expected.json")
    expected = {}
    if os.path.exists(expected_path):
        with open(expected_path) as f:
            expected = json.load(f)
    try:
        for name, (target, client, urls) in cases.items():
            if only and name not in only:
                continue
            relay = RecordingRelay(target)
            client(relay.port)
            conns = [c for c in relay.finish() if c and c[0][0] in ("C", "S")]
            if name.startswith("tls-"):
                conns = [c for c in conns if c[0][0] == "C" and c[0][1][:1] == b"\x16"]
            good = [c for c in conns if ("timeout", b"") not in c]
            if not good:
                print("%s: no complete connection recorded" % name, file=sys.stderr)
                continue
            transcript.write(os.path.join(outdir, name + ".transcript"), good[0])
            expected[name] = {"url_lookups": urls}
            print("%s: %d records, %d connections" % (name, len(good[0]), len(conns)))
    finally:
        for p in (s_server, nginx):
            p.terminate()
            p.wait()
    with open(expected_path, "w") as f:
        f.write("{\n" + ",\n".join(" %s: %s" % (json.dumps(k), json.dumps(expected[k]))
                                    for k in sorted(expected)) + "\n}\n")


if __name__ == "__main__":
    main()
