#!/usr/bin/python3
"""Reads containers made by the store's writer without any of its code: the header
by hand, the key derivation rebuilt with hashlib, AES-256-CBC through `openssl enc -d`
and the payload through zlib. Usage: decode_container.py <writer-program>"""
import hashlib
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import zlib

HEADER = 88
MAGIC = bytes([0x50, 0x5C, 0x01, 0x00])


def bytes_to_key(password, salt, count, want=48):
    """OpenSSL's EVP_BytesToKey with SHA-256: D_i = H^count(D_(i-1) || password || salt)."""
    out, block = b"", b""
    while len(out) < want:
        block = hashlib.sha256(block + password + salt).digest()
        for _ in range(count - 1):
            block = hashlib.sha256(block).digest()
        out += block
    return out[:32], out[32:48]


def decode(path, password):
    data = open(path, "rb").read()
    assert len(data) > HEADER, "container shorter than its header"
    magic = data[0:4]
    encryption, flags, count = struct.unpack("<III", data[4:16])
    salt, original_sha, payload_sha = data[16:24], data[24:56], data[56:88]
    payload = data[HEADER:]
    assert magic == MAGIC, magic.hex()
    assert payload_sha == hashlib.sha256(payload).digest(), "payload digest"
    if encryption == 1:
        assert count == 4000, count
        key, iv = bytes_to_key(password, salt, count)
        payload = subprocess.run(
            ["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()],
            input=payload, stdout=subprocess.PIPE, check=True).stdout
    else:
        assert encryption == 0 and salt == bytes(8), (encryption, salt.hex())
    if flags & 1:
        inflater = zlib.decompressobj()
        original = inflater.decompress(payload) + inflater.flush()
        assert inflater.eof and not inflater.unused_data, "zlib stream not complete"
    else:
        original = payload
    assert original_sha == hashlib.sha256(original).digest(), "original digest"
    return original, encryption, flags


def main():
    writer = sys.argv[1]
    rng = random.Random(5)
    text = (b"The quick brown fox jumps over the lazy dog 0123456789.\n" * 4000)
    sources = {
        "one": b"x",
        "text100": text[:100],
        "random64k": bytes(rng.getrandbits(8) for _ in range(65536)),
        "text128k": text[:131072],
        "random200k": bytes(rng.getrandbits(8) for _ in range(200000)),
    }
    password = b"independent decoder key"
    checked = 0
    with tempfile.TemporaryDirectory() as work:
        bin_dir = os.path.join(work, "bin") + "/"
        os.mkdir(bin_dir)
        for label, content in sources.items():
            source = os.path.join(work, label)
            with open(source, "wb") as f:
                f.write(content)
            for compression, encryption in ((21, 1), (21, 0), (20, 1), (20, 0)):
                run = subprocess.run([writer, bin_dir, password.hex(), str(compression), str(encryption), source],
                                     stdout=subprocess.PIPE, check=True, text=True)
                name = run.stdout.strip()
                assert re.fullmatch(r"KL\d{17}\.dat", name), name
                original, enc, flags = decode(bin_dir + name, password)
                assert enc == encryption and flags == (1 if compression == 21 else 0), (enc, flags)
                assert original == content, "%s %d %d differs" % (label, compression, encryption)
                checked += 1
    print("decoded %d containers" % checked)


if __name__ == "__main__":
    main()
