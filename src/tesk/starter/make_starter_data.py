#!/usr/bin/python3
"""Writes the starter virus data installed with the engine: the container
zmext.dat and one signature file holding the project's own test signature, a
harmless marker text (never real malware), so that an installed scanner scans out
of the box until the first update brings real data.

usage: make_starter_data.py <output directory> <build version>"""
import datetime
import os
import struct
import sys

# The project's own test signature; the scanner's tests use the same marker.
TEST_MARKER = b"ZELMOR-VESK-TEST-SIGNATURE-7f3a"
SIGNATURE_NAME = "Zelmor/Test-Signature"

# Every archive kind the engine reads, so that each has its option and "-archive"
# opens them all: engine option, command-line word, extensions. The words of kinds
# that also have a row in the scanner's command table (cab, rpm, unix-archive,
# uue, loopback) are those rows' words. ARJ is left out: the engine has no ARJ
# reader, and a type it cannot apply would make every "-archive" warn.
ARCHIVE_TYPES = (b"ZipDecompression zip ZIP\n"
                 b"GZipDecompression gzip GZ TGZ\n"
                 b"CmzDecompression cmz Z TAZ\n"
                 b"TarDecompression tar TAR\n"
                 b"RarDecompression rar RAR\n"
                 b"MSCabinet cab CAB\n"
                 b"UnixArchive unix-archive A DEB\n"
                 b"Rpm rpm RPM\n"
                 b"UueDecompression uue UUE\n"
                 b"LoopBackEnabled loopback ISO\n")

# The product version the scanner shows beside its banner; the data names itself
# as the starter set of this build.
PRODUCT_VERSION = "4.97.0"
RECORDS = [
    ("extlist", b"EXE\nCOM\nSH\n.\n"),
    ("archinfo", ARCHIVE_TYPES),
]


def container(build_version, today):
    records = [("version", ("starter-%s\n" % build_version).encode())] + RECORDS
    out = b"ZMEXTDAT" + struct.pack("<I", 1)
    out += PRODUCT_VERSION.encode().ljust(64, b"\0") + b"".ljust(20, b"\0")
    out += struct.pack("<HBB", today.year, today.month, today.day)
    out += struct.pack("<I", len(records))
    for name, data in records:
        out += struct.pack("<B", len(name)) + name.encode() + struct.pack("<I", len(data)) + data
    return out


def main():
    out_dir, build_version = sys.argv[1], sys.argv[2]
    # A reproducible build dates its data with SOURCE_DATE_EPOCH when it is given.
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    today = (datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).date()
             if epoch else datetime.date.today())
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "zmext.dat"), "wb") as f:
        f.write(container(build_version, today))
    with open(os.path.join(out_dir, "zelmor-test-signature.ide"), "w") as f:
        f.write("# The project's own test signature: a harmless marker text.\n")
        f.write("ZSIG 1 %s\n" % today.isoformat())
        f.write("sig %s pattern=%s\n" % (SIGNATURE_NAME, TEST_MARKER.hex()))


if __name__ == "__main__":
    main()
