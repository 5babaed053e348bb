"""A temporary root for vesk: the engine library where the path table looks for
it, and virus data made by the tests (container, signature files, manifest)."""
import datetime
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile

# The project's own test signature: a harmless marker text, never real malware.
TEST_MARKER = b"ZELMOR-VESK-TEST-SIGNATURE-7f3a"


def container(records, version="4.97.0", suffix="-test", year=2026, month=12, day=1):
    out = b"ZMEXTDAT" + struct.pack("<I", 1)
    out += version.encode().ljust(64, b"\0") + suffix.encode().ljust(20, b"\0")
    out += struct.pack("<HBB", year, month, day) + struct.pack("<I", len(records))
    for name, data in records:
        out += struct.pack("<B", len(name)) + name.encode() + struct.pack("<I", len(data)) + data
    return out


DEFAULT_RECORDS = [
    ("version", b"5.93\n"),
    ("extlist", b"EXE\nCOM\nSH\n.\n"),
    ("archinfo", b"ZipDecompression zip ZIP\nTarDecompression tar TAR\n"),
]


class Root:
    def __init__(self, library, signatures=None, records=None):
        self.dir = tempfile.mkdtemp(prefix="vesk-")
        libdir = os.path.join(self.dir, "opt/zelmor/lib")
        os.makedirs(libdir)
        shutil.copy(library, os.path.join(libdir, "libtesk.so"))
        self.data = os.path.join(self.dir, "var/lib/zelmor/VDL")
        os.makedirs(self.data)
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        self.write("zmext.dat", container(records or DEFAULT_RECORDS))
        if signatures is None:
            signatures = ["sig Test/Marker pattern=%s disinfectable removable" % TEST_MARKER.hex()]
        self.signatures(signatures)
        self.tree = os.path.join(self.dir, "tree")
        os.makedirs(self.tree)

    def write(self, name, data):
        with open(os.path.join(self.data, name), "wb") as f:
            f.write(data)

    def signatures(self, lines, name="test.ide"):
        today = datetime.date.today().isoformat()
        self.write(name, ("ZSIG 1 %s\n" % today + "\n".join(lines) + "\n").encode())

    def manifest(self, names):
        text = "ZMANIFEST 1\nversion 2026.12.1\n"
        for n in names:
            with open(os.path.join(self.data, n), "rb") as f:
                text += hashlib.sha1(f.read()).hexdigest() + " " + n + "\n"
        self.write("manifest.zmf", text.encode())

    def file(self, rel, data=b"clean\n", mode=0o644):
        p = os.path.join(self.tree, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        return p

    def env(self, **extra):
        e = {k: v for k, v in os.environ.items() if not k.startswith(("LYR_", "ZELMOR_"))}
        e["ZELMOR_ROOT"] = self.dir
        e.update(extra)
        return e

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def run(vesk, root, args, stdin=None, env=None, timeout=60):
    p = subprocess.run([vesk] + list(args), input=stdin, capture_output=True, env=env or root.env(),
                       timeout=timeout, cwd=root.dir)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
