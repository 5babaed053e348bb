"""The installed tree on its own: `cmake --install` into a temporary DESTDIR, then,
with the source and build trees hidden, the installed scanner loading the
installed engine and starter data, and the store saving and restoring through the
installed module on Debian's python3; the installed programs hardened as Debian's
own. Also the Debian package made with cpack: its contents, its dependencies, what
lintian says of it, and its maintainer scripts through an install, an upgrade, a
removal and a purge."""
import os
import re
import shutil
import stat
import subprocess
import sys

import pytest

BUILD = os.environ["ZELMOR_BUILD_DIR"]
SOURCE = os.environ["ZELMOR_SOURCE_DIR"]
VERSION = os.environ["ZELMOR_VERSION"]
# What the build says it hardened: nothing in a sanitized build, no fortified calls
# in a build that does not optimize.
HARDENED = os.environ.get("ZELMOR_HARDENED") == "1"
FORTIFIED = os.environ.get("ZELMOR_FORTIFIED") == "1"
UNITS = ["zelmor-autoupdate.service", "zelmor-webd.service"]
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
    "opt/zelmor/libexec/zelmor-setup",
    "opt/zelmor/libexec/ZelmorAutoUpdate",
    "opt/zelmor/libexec/ZelmorSurfgard",
    "lib/systemd/system/zelmor-autoupdate.service",
    "lib/systemd/system/zelmor-webd.service",
    "opt/zelmor/share/blockpage/body.html",
    "opt/zelmor/share/Base.lproj/blockpages.strings",
    "opt/zelmor/share/magic/magic.mime",
    "opt/zelmor/share/defaults/cellarn.conf",
    "opt/zelmor/share/wob.plist",
    "opt/zelmor/version",
    "etc/zelmor/zelmor.conf",
    "opt/zelmor/share/VDL/zmext.dat",
    "opt/zelmor/share/VDL/zelmor-test-signature.ide",
    "usr/share/dbus-1/system.d/com.zelmor.conf",
    "usr/lib/python3/dist-packages/_cellarn.so",
    "usr/lib/python3/dist-packages/cellarn.py",
    "usr/share/doc/zelmor/copyright",
]

# Run inside the hidden trees, with only the temporary directory T reachable: the
# machine's set-up (the starter data copied where the scanner reads it, the secrets
# written once and kept); the scanner's version and a detection; a bin made
# and later restored from by the store's test tool (a copy outside both trees, made
# to load the installed libcellarn.so), and a file saved into it through the
# installed module on Debian's python3.
INSIDE = r"""
set -eu
T="$1"
D="$T/dest"
export ZELMOR_ROOT="$D"
"$D/opt/zelmor/libexec/zelmor-setup"
cp "$D/etc/zelmor/cellarn.conf" "$T/key.first"
"$D/opt/zelmor/libexec/zelmor-setup"
"$D/opt/zelmor/bin/vesk" --version > "$T/out.version"
set +e
"$D/opt/zelmor/bin/vesk" "$T/samples" > "$T/out.scan" 2>&1
echo $? > "$T/status.scan"
set -e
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
    # The floor the update daemon holds updates to before it has installed one.
    assert (dest / "opt/zelmor/version").read_text() == VERSION + "\n"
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
    for name in ("zmext.dat", "zelmor-test-signature.ide"):
        copied = dest / "var/lib/zelmor/VDL" / name
        assert copied.read_bytes() == (dest / "opt/zelmor/share/VDL" / name).read_bytes(), name
        assert stat.S_IMODE(copied.stat().st_mode) == 0o644, name


def readelf(option, path):
    return subprocess.run(["readelf", "-W", option, str(path)], check=True, capture_output=True,
                          text=True).stdout


def elf_files(dest):
    for rel in ["opt/zelmor/bin", "opt/zelmor/libexec", "opt/zelmor/lib",
                "usr/lib/python3/dist-packages"]:
        for path in sorted((dest / rel).iterdir()):
            if path.is_file() and not path.is_symlink() and path.read_bytes()[:4] == b"\x7fELF":
                yield path


# Calls that glibc has a checked (__<name>_chk) form of, as lintian counts them.
FORTIFIABLE = {"memcpy", "memmove", "memset", "mempcpy", "strcpy", "stpcpy", "strncpy",
               "strcat", "strncat", "sprintf", "snprintf", "vsprintf", "vsnprintf", "printf",
               "fprintf", "vfprintf", "read", "pread", "recv", "recvfrom", "fread", "fgets",
               "readlink", "realpath", "getcwd", "poll", "ppoll", "wcscpy", "explicit_bzero"}


def test_installed_programs_are_hardened(tmp_path):
    if not HARDENED:
        pytest.skip("a sanitized build is not hardened: the sanitizers check more")
    dest = tmp_path / "dest"
    install(dest)
    files = list(elf_files(dest))
    names = {f.name for f in files}
    assert {"vesk", "ZelmorSurfgard", "ZelmorAutoUpdate", "libtesk.so." + VERSION,
            "_cellarn.so"} <= names, names
    for path in files:
        header, segments, dynamic = (readelf(o, path) for o in ("-h", "-l", "-d"))
        imported = set(re.findall(r" UND (\S+?)(?:@\S+)?(?: \(\d+\))?$", readelf("--dyn-syms", path),
                                  re.M))
        flags = next((l for l in dynamic.splitlines() if "(FLAGS_1)" in l), "")
        assert re.search(r"Type:\s+DYN\b", header), (path, "not position-independent")
        if path.parent.name in ("bin", "libexec"):
            assert " PIE" in flags, (path, "not a position-independent executable")
        assert "GNU_RELRO" in segments, (path, "no read-only relocations")
        assert " NOW" in flags, (path, "relocations not bound at start")
        assert "__stack_chk_fail" in imported, (path, "no stack protection")
        if FORTIFIED and imported & FORTIFIABLE:
            assert any(n.startswith("__") and n.endswith("_chk") for n in imported), \
                (path, "no fortified calls", sorted(imported & FORTIFIABLE))


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    """The package, made once for the tests below."""
    out = tmp_path_factory.mktemp("package")
    subprocess.run(["cpack", "-G", "DEB", "-B", str(out), "--config",
                    os.path.join(BUILD, "CPackConfig.cmake")],
                   check=True, capture_output=True, cwd=out)
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def test_debian_package_lists_every_deliverable(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], check=True, capture_output=True,
                             text=True).stdout
    names = {line.split()[5].lstrip(".") for line in listing.splitlines()}
    for rel in DELIVERABLES:
        assert "/" + rel in names, rel
    # The updater owns the data directory: the package ships nothing there.
    assert not [n for n in names if n.startswith("/var/lib/zelmor/")], names
    control = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends", "Version"],
                             check=True, capture_output=True, text=True).stdout
    assert "libsqlcipher" in control and "adduser" in control, control
    assert "Version: " + VERSION in control
    # The module loads into the CPython it was built for and no other.
    major, minor = sys.version_info[:2]
    line = next(l for l in control.splitlines() if l.startswith("Depends:"))
    depends = [d.strip() for d in line.split(":", 1)[1].split(",")]
    assert "python3 (>= %d.%d~)" % (major, minor) in depends, depends
    assert "python3 (<< %d.%d)" % (major, minor + 1) in depends, depends
    assert "python3" not in depends, depends



def test_debian_package_passes_lintian(deb):
    """lintian as Debian runs it on its own packages: no error or warning (the notes the
    package ships name what is by design), and at no level a tag for hardening this
    build was given, nor for what a stripped binary should not hold."""
    run = subprocess.run(["lintian", "--display-info", "--fail-on", "error,warning", str(deb)],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    found = {line.split()[2] for line in run.stdout.splitlines() if re.match(r"[EWIP]: ", line)}
    unwanted = {"binary-has-unneeded-section"}
    if HARDENED:
        unwanted |= {"hardening-no-pie", "hardening-no-relro", "hardening-no-bindnow"}
    if FORTIFIED:
        unwanted.add("hardening-no-fortify-functions")
    assert not found & unwanted, run.stdout

# The package's life on a machine, its maintainer scripts run as dpkg runs them, in a
# root of their own: the package's files, a minimal /etc, the system's programs
# (/usr bound read-only), and a service manager that seems to run. The service
# helpers and addgroup are stand-ins that write down how they were called; the
# helper keeps a state per unit as the real one does (registered, enabled).
STUBS = {
    "systemctl": "",
    "deb-systemd-invoke": "",
    "addgroup": 'echo "$3:x:999:" >> /etc/group\n',
    "deb-systemd-helper": r'''
state=/stub-state
mkdir -p $state
quiet=
[ "$1" = --quiet ] && { quiet=1; shift; }
action=$1; shift
for unit in "$@"; do
    case $action in
        debian-installed) [ -e $state/$unit ] || exit 1 ;;
        was-enabled) [ -e $state/$unit.enabled ] || exit 1 ;;
        update-state) touch $state/$unit ;;
        enable) touch $state/$unit $state/$unit.enabled ;;
        disable) rm -f $state/$unit.enabled ;;
        purge) rm -f $state/$unit $state/$unit.enabled ;;
    esac
done
''',
}

CHROOT = r'''
set -e
R=$1; shift
mount --rbind /dev "$R/dev"
mount -o bind,ro /usr "$R/usr"
# The package's /lib (its units) took the place of the link into /usr: the system's
# own is put over it, as the scripts need the system's libraries, not the units.
for d in bin sbin lib lib64; do
    if [ -L "/$d" ] && [ -d "$R/$d" ] && [ ! -L "$R/$d" ]; then
        mount -o bind,ro "/$d/" "$R/$d"
    fi
done
exec chroot "$R" /usr/bin/env -i PATH=/stub:/usr/sbin:/usr/bin "$@"
'''


class Machine:
    def __init__(self, tmp_path, deb, booted=True):
        self.deb = str(deb)
        self.root = tmp_path / "root"
        self.control = tmp_path / "control"
        subprocess.run(["dpkg-deb", "-e", self.deb, str(self.control)], check=True)
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], check=True, capture_output=True,
                                 text=True).stdout
        self.entries = [line.split()[5].lstrip(".").rstrip("/") for line in listing.splitlines()]
        self.conffiles = (self.control / "conffiles").read_text().split()
        for d in ("dev", "usr", "etc", "stub", "control"):
            (self.root / d).mkdir(parents=True, exist_ok=True)
        if booted:
            (self.root / "run/systemd/system").mkdir(parents=True)
        for link in ("bin", "sbin", "lib", "lib64"):
            if os.path.islink("/" + link):
                os.symlink(os.readlink("/" + link), self.root / link)
        (self.root / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
        (self.root / "etc/group").write_text("root:x:0:\n")
        (self.root / "etc/nsswitch.conf").write_text("passwd: files\ngroup: files\n")
        for name, body in STUBS.items():
            stub = self.root / "stub" / name
            stub.write_text("#!/bin/sh\necho \"%s $*\" >> /calls\n%s" % (name, body))
            stub.chmod(0o755)
        for name in ("postinst", "prerm", "postrm"):
            shutil.copy(self.control / name, self.root / "control" / name)

    def unpack(self):
        subprocess.run(["dpkg-deb", "-x", self.deb, str(self.root)], check=True)

    def run(self, script, *args):
        """Runs a maintainer script; answers the calls it made of the stand-ins."""
        calls = self.root / "calls"
        calls.write_text("")
        run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", CHROOT,
                              "chroot", str(self.root), "/control/" + script]
                             + list(args), capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, (script, args, run.stdout + run.stderr)
        return calls.read_text().splitlines()

    # Directories the system owns, which dpkg leaves to their owners.
    SYSTEM_DIRS = {"/etc", "/lib", "/opt", "/usr", "/var"}

    def remove_files(self, keep_conffiles=True):
        """What dpkg does between prerm and postrm: the package's files go, then its
        directories as far as they are empty."""
        for entry in sorted(self.entries, key=len, reverse=True):
            if entry in self.SYSTEM_DIRS:
                continue
            path = self.root / entry.lstrip("/")
            if keep_conffiles and entry in self.conffiles:
                continue
            if path.is_symlink() or path.is_file():
                path.unlink()
            elif path.is_dir() and entry not in ("", "/"):
                try:
                    path.rmdir()
                except OSError:
                    pass

    def path(self, rel):
        return self.root / rel


def needs_root_of_its_own():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("chroot"):
        pytest.skip("the maintainer scripts run as root, in a root of their own: needs root")


def test_debian_package_through_install_upgrade_remove_and_purge(tmp_path, deb):
    needs_root_of_its_own()
    m = Machine(tmp_path, deb)
    for script in ("postinst", "prerm", "postrm"):
        assert os.access(m.control / script, os.X_OK), script
    units = " ".join(UNITS)
    data = m.path("var/lib/zelmor/VDL")
    starter = m.path("opt/zelmor/share/VDL")

    # First install: the data copied, the units registered, nothing started.
    m.unpack()
    calls = m.run("postinst", "configure")
    assert sorted(os.listdir(data)) == sorted(os.listdir(starter))
    for name in os.listdir(starter):
        assert (data / name).read_bytes() == (starter / name).read_bytes(), name
    assert m.path("etc/zelmor/cellarn.conf").exists()
    assert "zelmor:x:" in m.path("etc/group").read_text()
    for unit in UNITS:
        assert "deb-systemd-helper update-state %s" % unit in calls, calls
    assert "systemctl --system daemon-reload" in calls, calls
    assert not [c for c in calls if c.startswith("deb-systemd-invoke") or " enable " in c], calls

    # The administrator enables web protection; the updater replaces the data.
    (m.path("stub-state") / "zelmor-webd.service.enabled").touch()
    (data / "zmext.dat").write_bytes(b"the updater's container")
    (data / "zelmor-test-signature.ide").unlink()
    key = m.path("etc/zelmor/cellarn.conf").read_text()

    # Upgrade: nothing stopped before; afterwards what ran is restarted, the enabled
    # unit keeps its links, and the data and the key stay as they were.
    assert not m.run("prerm", "upgrade", VERSION)
    m.unpack()
    assert not m.run("postrm", "upgrade", VERSION)
    calls = m.run("postinst", "configure", VERSION)
    assert "deb-systemd-invoke try-restart %s" % units in calls, calls
    assert "deb-systemd-helper enable zelmor-webd.service" in calls, calls
    assert "deb-systemd-helper enable zelmor-autoupdate.service" not in calls, calls
    assert "systemctl --system daemon-reload" in calls, calls
    assert sorted(os.listdir(data)) == ["zmext.dat"]
    assert (data / "zmext.dat").read_bytes() == b"the updater's container"
    assert m.path("etc/zelmor/cellarn.conf").read_text() == key

    # Removal: the daemons stopped and their units disabled first; the data, the
    # secrets and the store's default bins survive the package's files.
    bin_file = m.path("var/spool/Zelmor/Cellarn2/bin.db")
    bin_file.parent.mkdir(parents=True)
    bin_file.write_bytes(b"a bin")
    m.path("var/spool/other").mkdir()
    calls = m.run("prerm", "remove")
    assert calls == ["deb-systemd-invoke stop %s" % units,
                     "deb-systemd-helper disable %s" % units], calls
    assert not m.path("stub-state/zelmor-webd.service.enabled").exists()
    m.remove_files()
    assert not m.path("opt/zelmor/bin/vesk").exists()
    calls = m.run("postrm", "remove")
    assert calls == ["systemctl --system daemon-reload"], calls
    assert (data / "zmext.dat").read_bytes() == b"the updater's container"
    assert m.path("etc/zelmor/cellarn.conf").read_text() == key
    assert bin_file.read_bytes() == b"a bin"

    # Purge: the configuration files go first, then the machine's own state, with the
    # store's default bins, which the key's going leaves unreadable; the rest of the
    # spool and the group stay.
    m.remove_files(keep_conffiles=False)
    calls = m.run("postrm", "purge")
    assert "deb-systemd-helper purge %s" % units in calls, calls
    for gone in ("var/lib/zelmor", "etc/zelmor", "stub-state/zelmor-webd.service",
                 "var/spool/Zelmor"):
        assert not m.path(gone).exists(), gone
    assert m.path("var/spool/other").is_dir()
    assert "zelmor:x:" in m.path("etc/group").read_text()


def test_debian_package_without_a_running_service_manager(tmp_path, deb):
    """A chroot or an image being built: no service manager runs, so nothing asks one
    (it would fail or start a daemon where none belongs); the units are still
    registered and disabled."""
    needs_root_of_its_own()
    m = Machine(tmp_path, deb, booted=False)
    m.unpack()
    for args in (["configure"], ["configure", VERSION]):
        calls = m.run("postinst", *args)
        for unit in UNITS:
            assert "deb-systemd-helper update-state %s" % unit in calls, (args, calls)
        assert not [c for c in calls if c.startswith(("systemctl", "deb-systemd-invoke"))], \
            (args, calls)
    assert m.run("prerm", "remove") == ["deb-systemd-helper disable %s" % " ".join(UNITS)]
    m.remove_files()
    assert m.run("postrm", "remove") == []
