"""Peers for the relay-bounds test (webd_relay_bounds.sh), run inside the sandbox.

  relay_peers.py silent PORT            an origin that takes every connection, reads
                                        what comes and never answers nor closes; prints
                                        "ready" once it listens and "ended N" each time
                                        a client's end has come through (N in all)
  relay_peers.py trickle PORT COUNT MS  an origin that, on each connection, reads until
                                        the client's end, then sends one byte every MS
                                        milliseconds, COUNT in all, and closes; prints
                                        "ready" once it listens
  relay_peers.py leave HOST PORT        a client that sends a line and closes
  relay_peers.py wait HOST PORT LIMIT   a client that sends a line, ends its sending
                                        and reads until the connection ends; prints
                                        "<bytes> <seconds>", or "limit" when nothing
                                        came for LIMIT seconds

The line is not HTTP: the daemon relays it as it stands.
"""

import socket
import sys
import threading
import time

LINE = b"hello\r\n"


def listen(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(64)
    print("ready", flush=True)
    return server


def read_to_end(conn):
    while conn.recv(65536):
        pass


def silent(port):
    server = listen(port)
    held = []
    ended = [0]
    lock = threading.Lock()

    def serve(conn):
        read_to_end(conn)
        with lock:
            ended[0] += 1
            print("ended %d" % ended[0], flush=True)

    while True:
        conn, _ = server.accept()
        held.append(conn)  # kept open for as long as the origin runs
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def trickle(port, count, interval_ms):
    server = listen(port)

    def serve(conn):
        with conn:
            read_to_end(conn)
            for _ in range(count):
                time.sleep(interval_ms / 1000)
                conn.sendall(b"x")

    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def leave(host, port):
    with socket.create_connection((host, port)) as conn:
        conn.sendall(LINE)


def wait(host, port, limit):
    with socket.create_connection((host, port)) as conn:
        conn.sendall(LINE)
        conn.shutdown(socket.SHUT_WR)
        start = time.monotonic()
        conn.settimeout(limit)
        received = 0
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                received += len(data)
        except socket.timeout:
            print("limit")
            return
        except ConnectionResetError:
            pass
        print("%d %.3f" % (received, time.monotonic() - start))


def main(argv):
    mode = argv[1] if len(argv) > 1 else ""
    if mode == "silent" and len(argv) == 3:
        silent(int(argv[2]))
    elif mode == "trickle" and len(argv) == 5:
        trickle(int(argv[2]), int(argv[3]), int(argv[4]))
    elif mode == "leave" and len(argv) == 4:
        leave(argv[2], int(argv[3]))
    elif mode == "wait" and len(argv) == 5:
        wait(argv[2], int(argv[3]), float(argv[4]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
