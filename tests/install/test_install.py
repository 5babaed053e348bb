"""The installed tree on its own: `cmake --install` into a temporary DESTDIR, then,
with the source and build trees hidden, the installed scanner loading the
installed engine and starter data, and the store saving and restoring through the
installed module on Debian's python3. Also the Debian package made with cpack."""
import os
import shutil
import stat
import subprocess
import sys

import pytest

BUILD = os.environ["ZELMOR_BUILD_DIR"]
SOURCE = os.environ["ZELMOR_SOURCE_DIR"]
VERSION = os.environ["ZELMOR_VERSION"]
HERE = os.path.dirname(os.path.abspath(__file__))

# The project's own test signature, which the starter data detects.
TEST_MARKER = b"ZELMOR-VESK-TEST-SIGNATURE-7f3a"
THREAT_HOST = "threats.install-test.invalid"

# Every deliverable built so far, where the path table puts it.
DELIVERABLES = [
    "opt/zelmor/bin/vesk",
    "opt/zelmor/bin/Installer",
    "opt/zelmor/bin/ZelmorUpdate",
    "opt/zelmor/share/installer/en.lproj/Installer.strings",
    "opt/zelmor/lib/libtesk.so",
    "opt/zelmor/lib/libtesk.so.%s" % VERSION.split(".")[0],
    "opt/zelmor/lib/libcellarn.so",
    "opt/zelmor/libexec/zelmor-setup-secrets",
    "opt/zelmor/libexec/ZelmorAutoUpdate",
    "opt/zelmor/libexec/ZelmorSurfgard",
    "lib/systemd/system/zelmor-autoupdate.service",
    "opt/zelmor/share/blockpage/body.html",
    "opt/zelmor/share/Base.lproj/blockpages.strings",
    "opt/zelmor/share/magic/magic.mime",
    "opt/zelmor/share/defaults/cellarn.conf",
    "opt/zelmor/share/wob.plist",
    "etc/zelmor/zelmor.conf",
    "var/lib/zelmor/VDL/zmext.dat",
    "var/lib/zelmor/VDL/zelmor-test-signature.ide",
    "usr/share/dbus-1/system.d/com.zelmor.conf",
    "usr/lib/python3/dist-packages/_cellarn.so",
    "usr/lib/python3/dist-packages/cellarn.py",
    "usr/share/doc/zelmor/copyright",
]

# Run inside the hidden trees, with only the temporary directory T reachable: the
# scanner's version and a detection; the secrets written once and kept; a bin made
# and later restored from by the store's test tool (a copy outside both trees, made
# to load the installed libcellarn.so), and a file saved into it through the
# installed module on Debian's python3.
INSIDE = r"""
set -eu
T="$1"
D="$T/dest"
export ZELMOR_ROOT="$D"
"$D/opt/zelmor/bin/vesk" --version > "$T/out.version"
set +e
"$D/opt/zelmor/bin/vesk" "$T/samples" > "$T/out.scan" 2>&1
echo $? > "$T/status.scan"
set -e
"$D/opt/zelmor/libexec/zelmor-setup-secrets"
cp "$D/etc/zelmor/cellarn.conf" "$T/key.first"
"$D/opt/zelmor/libexec/zelmor-setup-secrets"
export LD_LIBRARY_PATH="$D/opt/zelmor/lib"
mkdir "$T/bin"
"$T/cellarn_bin_tool" create "$T/bin" kldb
/usr/bin/python3 -I -c "$2" "$D/usr/lib/python3/dist-packages" "$T" > "$T/out.python"
rm "$T/home/invoice.exe"
id=$("$T/cellarn_bin_tool" list "$T/bin" kldb | cut -f1 | head -n1)
"$T/cellarn_bin_tool" restore "$T/bin" kldb "$id"
"""

# The module from the installed location only (-I ignores PYTHONPATH and the user's
# site, so the installed directory is the one added here).
PYTHON = r"""
import os, sys
modules, t = sys.argv[1], sys.argv[2]
sys.path.insert(0, modules)
import cellarn  # noqa: F401
import _cellarn as c
assert c.__file__.startswith(modules), c.__file__
s = c.CreateSafeSave()
assert s is not None
assert c.ISafeSave_OpenBin(s, os.path.join(t, "bin"), "kldb") == c.ZELMOR_S_OK
box = c.new_S64ptr()
r = c.ISafeSave_SaveFileToBin(s, os.path.join(t, "home"), "invoice.exe", "Test", 1700000000, box)
assert r == c.ZELMOR_S_OK, r
print("saved", c.S64ptr_value(box), "from", c.__file__)
c.ISafeSave_CloseBin(s)
c.IVeskUnknown2_Release(s)
"""


def hide_command():
    hidden = [SOURCE]
    if not os.path.realpath(BUILD).startswith(os.path.realpath(SOURCE) + os.sep):
        hidden.append(BUILD)
    base = ["unshare", "--mount"]
    if os.geteuid() != 0:
        base.append("--map-root-user")
    probe = subprocess.run(base + ["true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a mount namespace here: " + probe.stderr.decode().strip())
    return base + ["/bin/sh", os.path.join(HERE, "hide_and_run.sh")] + hidden + ["--"]


def install(dest):
    env = dict(os.environ, DESTDIR=str(dest))
    subprocess.run(["cmake", "--install", BUILD], check=True, env=env, capture_output=True)


def test_installed_tree_runs_on_its_own(tmp_path):
    hide = hide_command()
    dest = tmp_path / "dest"
    install(dest)
    for rel in DELIVERABLES:
        assert (dest / rel).exists(), rel
    # The setting the block page and the scanner's advice share.
    conf = dest / "etc/zelmor/zelmor.conf"
    conf.write_text(conf.read_text().replace("www.zelmor.example", THREAT_HOST))
    (tmp_path / "samples").mkdir()
    (tmp_path / "samples/clean.txt").write_bytes(b"nothing here\n")
    (tmp_path / "samples/marked.bin").write_bytes(b"head " + TEST_MARKER + b" tail\n")
    (tmp_path / "home").mkdir()
    original = os.urandom(50000)
    (tmp_path / "home/invoice.exe").write_bytes(original)
    shutil.copy(os.path.join(BUILD, "tests/quarantine/cellarn/cellarn_bin_tool"), tmp_path)

    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ZELMOR_", "PYTHON", "LD_"))}
    run = subprocess.run(hide + ["/bin/sh", "-c", INSIDE, "inside", str(tmp_path), PYTHON],
                         capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr

    version = (tmp_path / "out.version").read_text()
    major, minor, patch = VERSION.split(".")
    assert "Engine version            : %s.%02d.%s\n" % (major, int(minor), patch) in version
    assert "Build %s." % VERSION in version
    scan = (tmp_path / "out.scan").read_text()
    assert (tmp_path / "status.scan").read_text().strip() == "3", scan
    assert "Zelmor/Test-Signature" in scan
    assert "https://%s/threats/" % THREAT_HOST in scan

    key = dest / "etc/zelmor/cellarn.conf"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert key.read_text() == (tmp_path / "key.first").read_text(), "a second run keeps the key"
    assert "KeyPrefix = " in key.read_text()
    assert "saved" in (tmp_path / "out.python").read_text()
    assert (tmp_path / "home/invoice.exe").read_bytes() == original


def test_debian_package_lists_every_deliverable(tmp_path):
    subprocess.run(["cpack", "-G", "DEB", "-B", str(tmp_path), "--config",
                    os.path.join(BUILD, "CPackConfig.cmake")],
                   check=True, capture_output=True, cwd=tmp_path)
    debs = list(tmp_path.glob("*.deb"))
    assert len(debs) == 1, debs
    listing = subprocess.run(["dpkg-deb", "-c", str(debs[0])], check=True, capture_output=True,
                             text=True).stdout
    names = {line.split()[5].lstrip(".") for line in listing.splitlines()}
    for rel in DELIVERABLES:
        assert "/" + rel in names, rel
    control = subprocess.run(["dpkg-deb", "-f", str(debs[0]), "Depends", "Version"],
                             check=True, capture_output=True, text=True).stdout
    assert "libsqlcipher" in control and "adduser" in control, control
    assert "Version: " + VERSION in control
