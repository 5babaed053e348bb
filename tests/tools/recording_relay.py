"""A relay on loopback that records every connection it carries as a transcript.

Each accepted connection is relayed to a target chosen when it arrives; every read
from either side becomes one record, in the order the relay saw them, and an end
of stream on one side is passed on as a half-close to the other.
"""

import selectors
import socket
import threading

IDLE_LIMIT = 20.0  # seconds without traffic before a stuck recording is given up
# A connection whose recording was given up carries a ("timeout", b"") record.


class RecordingRelay:
    def __init__(self, target):
        """target: (host, port) on loopback, or a callable giving one."""
        self._target = target
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.connections = []  # one list of (kind, bytes) records per connection
        self._threads = []
        self._lock = threading.Lock()
        self._accepting = threading.Thread(target=self._accept, daemon=True)
        self._accepting.start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            records = []
            with self._lock:
                self.connections.append(records)
            t = threading.Thread(target=self._relay, args=(client, records), daemon=True)
            with self._lock:
                self._threads.append(t)
            t.start()

    def _relay(self, client, records):
        target = self._target() if callable(self._target) else self._target
        server = socket.create_connection(target)
        sel = selectors.DefaultSelector()
        peers = {client: (server, "C"), server: (client, "S")}
        for s in peers:
            sel.register(s, selectors.EVENT_READ)
        open_sides = 2
        try:
            while open_sides:
                ready = sel.select(IDLE_LIMIT)
                if not ready:
                    records.append(("timeout", b""))
                    break
                for key, _ in ready:
                    src = key.fileobj
                    dst, kind = peers[src]
                    try:
                        data = src.recv(65536)
                    except ConnectionResetError:
                        data = b""
                    if data:
                        records.append((kind, data))
                        try:
                            dst.sendall(data)
                        except OSError:
                            records.append(("timeout", b""))  # marks the recording unusable
                            return
                        continue
                    records.append((kind + "E", b""))
                    sel.unregister(src)
                    open_sides -= 1
                    try:
                        dst.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
        finally:
            sel.close()
            client.close()
            server.close()

    def finish(self, timeout=20.0):
        """Stops accepting and waits for the recorded connections to end."""
        self._listener.close()
        with self._lock:
            threads = list(self._threads)
        for t in threads:
            t.join(timeout)
        return [list(c) for c in self.connections]
