"""Reading and writing exchange transcripts.

A transcript is a sequence of records, each a header line and then its bytes:
``C <n>\\n`` + n bytes the client sent, ``S <n>\\n`` + n bytes the server sent,
``CE\\n`` the client ended its stream, ``SE\\n`` the server ended its stream.
"""

MAX_RECORD = 64 * 1024 * 1024


class TranscriptError(ValueError):
    pass


def write(path, records):
    """records: list of (kind, bytes) with kind in 'C', 'S', 'CE', 'SE'."""
    with open(path, "wb") as out:
        for kind, data in records:
            if kind in ("C", "S"):
                out.write(b"%s %d\n" % (kind.encode(), len(data)))
                out.write(data)
            else:
                out.write(kind.encode() + b"\n")


def read(path):
    with open(path, "rb") as f:
        blob = f.read()
    records, pos = [], 0
    while pos < len(blob):
        end = blob.find(b"\n", pos, pos + 32)
        if end < 0:
            raise TranscriptError("%s: bad record header at byte %d" % (path, pos))
        head = blob[pos:end].decode("ascii", "replace")
        pos = end + 1
        if head in ("CE", "SE"):
            records.append((head, b""))
            continue
        kind, _, count = head.partition(" ")
        if kind not in ("C", "S") or not count.isdigit() or int(count) > MAX_RECORD:
            raise TranscriptError("%s: bad record header %r" % (path, head))
        n = int(count)
        if pos + n > len(blob):
            raise TranscriptError("%s: record of %d bytes is cut short" % (path, n))
        records.append((kind, blob[pos:pos + n]))
        pos += n
    return records


def stream(records, side):
    """All bytes one side sent, in order."""
    return b"".join(data for kind, data in records if kind == side)
