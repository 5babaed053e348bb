#!/usr/bin/python3
"""A scripted HTTP proxy on 127.0.0.1 for the download tests.

    scripted_proxy.py --log FILE --port-file FILE [--auth user:password]

It takes absolute-form GET requests and forwards them to their origin (only
127.0.0.1 and localhost), relaying the answer until the origin closes. With --auth a
request without that Basic Proxy-Authorization gets a 407 with a Basic challenge.
Each request is logged as one JSON line before it is answered: target, version,
headers (lower-case names) and the outcome: "407", "refused" or "forwarded". Prints "ready" once it
listens.
"""
import argparse
import base64
import json
import socket
import sys
import threading
from urllib.parse import urlsplit

lock = threading.Lock()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk or len(data) > 65536:
            return None
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def serve(conn, args):
    try:
        head = read_head(conn)
        if head is None:
            return
        lines = head.split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        entry = {"method": method, "target": target, "version": version, "headers": headers}
        expected = "Basic " + base64.b64encode(args.auth.encode()).decode() if args.auth else None
        url = urlsplit(target)
        if expected and headers.get("proxy-authorization") != expected:
            entry["outcome"] = "407"
        elif method != "GET" or url.hostname not in ("127.0.0.1", "localhost"):
            entry["outcome"] = "refused"
        else:
            entry["outcome"] = "forwarded"
        with lock:
            with open(args.log, "a") as f:
                f.write(json.dumps(entry) + "\n")
        if entry["outcome"] == "407":
            conn.sendall(b"HTTP/1.0 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
                         b"Content-Length: 0\r\n\r\n")
        elif entry["outcome"] == "refused":
            conn.sendall(b"HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        else:
            path = url.path or "/"
            if url.query:
                path += "?" + url.query
            out = "GET %s HTTP/1.0\r\n" % path
            for name, value in headers.items():
                if not name.startswith("proxy-"):
                    out += "%s: %s\r\n" % (name, value)
            upstream = socket.create_connection(("127.0.0.1", url.port or 80))
            upstream.sendall((out + "\r\n").encode("latin-1"))
            while True:
                chunk = upstream.recv(65536)
                if not chunk:
                    break
                conn.sendall(chunk)
            upstream.close()
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--auth")
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(args.port_file, "w") as f:
        f.write(str(listener.getsockname()[1]))
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
