"""vesk run by root over a tree that an unprivileged user (uid nobody) owns and
changes while it is scanned: whatever the user does, root's files outside the tree
are neither read nor changed, and files root writes where the user points are not
reached through the user's links."""
import ctypes
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import vroot  # noqa: E402

VESK = os.environ["VESK_BIN"]
LIB = os.environ["TESK_LIB"]
M = vroot.TEST_MARKER
NOBODY = 65534
FILES = 2000
# The user runs the system interpreter: one under root's home is not its to run.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
# Scans per action while the user swaps, each meeting thousands of swaps: up to
# RUNS of them, more than one only while the action's time is not spent (a slow
# machine or a sanitizer build makes each scan far longer).
RUNS = int(os.environ.get("VESK_RACE_RUNS", "3"))
ACTION_SECONDS = 20

# The user's loop: the folder holding its files and a link to root's folder
# change places, again and again, until the test closes its standard input.
SWAPPER = r"""
import ctypes, os, select, sys
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
a, b = (p.encode() for p in sys.argv[1:3])
n = 0
while True:
    for _ in range(500):
        if libc.renameat2(-100, a, -100, b, RENAME_EXCHANGE) == 0:
            n += 1
    if n and n <= 500:
        print("ready", flush=True)
    if select.select([sys.stdin], [], [], 0)[0]:
        break
print(n, flush=True)
"""


# The same with every file's own name: each file of the user's and a link beside
# it to root's file of that name change places.
NAME_SWAPPER = r"""
import ctypes, os, select, sys
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
d, count = sys.argv[1], int(sys.argv[2])
pairs = [(("%s/f%04d.exe" % (d, i)).encode(), ("%s/g%04d.exe" % (d, i)).encode())
         for i in range(count)]
n = 0
while True:
    for a, b in pairs:
        if libc.renameat2(-100, a, -100, b, RENAME_EXCHANGE) == 0:
            n += 1
    if n and n <= count:
        print("ready", flush=True)
    if select.select([sys.stdin], [], [], 0)[0]:
        break
print(n, flush=True)
"""


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def chown_tree(path):
    for d, dirs, files in os.walk(path):
        os.lchown(d, NOBODY, NOBODY)
        for n in dirs + files:
            os.lchown(os.path.join(d, n), NOBODY, NOBODY)


@unittest.skipUnless(os.geteuid() == 0, "the user's changes need a second user: root only")
class Base(unittest.TestCase):
    def setUp(self):
        self.root = vroot.Root(LIB)
        os.chmod(self.root.dir, 0o755)
        self.t = self.root.tree
        self.rootside = os.path.join(self.root.dir, "rootside")

    def tearDown(self):
        self.root.cleanup()

    def vesk(self, *args, timeout=120):
        return vroot.run(VESK, self.root, args, timeout=timeout)

    @staticmethod
    def swept(out):
        for line in out.splitlines():
            if " swept in " in line:
                return int(line.split()[0])
        return None


class SwappedFolder(Base):
    """A folder of the user's, swapped with a link to root's folder of files with
    the same names while root scans: the reviewer's loop, run as the user."""

    def plant(self, user_data, root_data):
        shutil.rmtree(self.t, ignore_errors=True)
        shutil.rmtree(self.rootside, ignore_errors=True)
        os.makedirs(os.path.join(self.t, "s"))
        os.makedirs(self.rootside)
        names = ["f%04d.exe" % i for i in range(FILES)]
        for n in names:
            with open(os.path.join(self.t, "s", n), "wb") as f:
                f.write(user_data)
            p = os.path.join(self.rootside, n)
            with open(p, "wb") as f:
                f.write(root_data)
            os.chmod(p, 0o600)
        os.symlink(self.rootside, os.path.join(self.t, "l"))
        chown_tree(self.t)
        return names

    def changed_root_files(self, names):
        """Root's files no longer as they were: gone, moved, rewritten, or with
        another owner or mode."""
        n = 0
        for name in names:
            p = os.path.join(self.rootside, name)
            try:
                st = os.lstat(p)
                with open(p, "rb") as f:
                    same = f.read() == M and (st.st_uid, st.st_mode & 0o7777) == (0, 0o600)
            except OSError:
                same = False
            n += not same
        return n

    @staticmethod
    def runs():
        start = time.monotonic()
        for i in range(RUNS):
            if i and time.monotonic() - start > ACTION_SECONDS:
                return
            yield i

    def scan_while_swapping(self, args):
        swapper = subprocess.Popen(
            [PYTHON, "-c", SWAPPER, os.path.join(self.t, "s"), os.path.join(self.t, "l")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, preexec_fn=as_nobody)
        try:
            self.assertEqual(swapper.stdout.readline().strip(), "ready")
            code, out, err = self.vesk("--no-follow-symlinks", "-nc", *args, self.t)
        finally:
            swapper.stdin.close()
            swaps = int(swapper.stdout.readline() or 0)
            swapper.wait(timeout=30)
        self.assertGreater(swaps, 1000, "the user's loop ran through the scan")
        return code, out, err

    def test_actions_never_reach_root_files(self):
        vault = os.path.join(self.root.dir, "vault")
        os.mkdir(vault)
        cases = [
            ["-remove"],
            ["-rename"],
            ["-move=" + vault],
            ["--quarantine:uid=%d,mode=0666" % NOBODY],
            ["-di"],
            # Threats kept to the end of the run and removed in the clean-up pass.
            ["-cleanup"],
            ["-pua", "-remove"],
        ]
        for args in cases:
            with self.subTest(args=args):
                for _ in self.runs():
                    names = self.plant(b"user " + M, M)
                    code, out, err = self.scan_while_swapping(args)
                    self.assertEqual(self.changed_root_files(names), 0, out[-2000:] + err[-2000:])
                    self.assertNotIn(self.rootside, out + err)
                    for f in os.listdir(vault):
                        os.unlink(os.path.join(vault, f))

    def test_root_files_are_never_read(self):
        # The user's files are clean; root's match: any detection is a root file
        # shown under the user's path.
        for _ in self.runs():
            self.plant(b"clean\n", M)
            code, out, err = self.scan_while_swapping([])
            self.assertEqual(out.count(">>> Virus"), 0, out[-2000:])
            self.assertIn(code, (0, 2), err)


class SwappedName(Base):
    """Each file's own name swapped with a link to root's file while root scans
    with the actions that keep a detection to act on later: only the user's file
    is ever read."""

    plant = SwappedFolder.plant
    changed_root_files = SwappedFolder.changed_root_files
    runs = staticmethod(SwappedFolder.runs)

    def test_root_files_are_never_read_by_later_actions(self):
        for args in (["-di"], ["-cleanup"], ["-pua", "-remove"]):
            with self.subTest(args=args):
                for _ in self.runs():
                    names = self.plant(b"clean\n", M)
                    s = os.path.join(self.t, "s")
                    for n in names:
                        os.symlink(os.path.join(self.rootside, n),
                                   os.path.join(s, "g" + n[1:]))
                    chown_tree(self.t)
                    swapper = subprocess.Popen(
                        [PYTHON, "-c", NAME_SWAPPER, s, str(FILES)], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True, preexec_fn=as_nobody)
                    try:
                        self.assertEqual(swapper.stdout.readline().strip(), "ready")
                        code, out, err = self.vesk("--no-follow-symlinks", "-nc", *args, self.t)
                    finally:
                        swapper.stdin.close()
                        swaps = int(swapper.stdout.readline() or 0)
                        swapper.wait(timeout=30)
                    self.assertGreater(swaps, 1000, "the user's loop ran through the scan")
                    self.assertEqual(out.count(">>> Virus"), 0, out[-2000:])
                    self.assertEqual(self.changed_root_files(names), 0, out[-2000:])


class MoveFolder(Base):
    def test_move_folder_reached_through_the_users_link_is_refused(self):
        share = os.path.join(self.root.dir, "share")
        os.mkdir(share)
        secret = os.path.join(self.root.dir, "secret")
        os.mkdir(secret, 0o700)
        os.symlink(secret, os.path.join(share, "quarantine"))
        chown_tree(share)
        bad = self.root.file("v.exe", M)
        code, out, _ = self.vesk("-nc", "-move=" + os.path.join(share, "quarantine"), bad)
        self.assertEqual(code, 2, out)
        self.assertIn("%s/quarantine must be a directory" % share, out)
        self.assertEqual(os.listdir(secret), [])
        self.assertTrue(os.path.exists(bad))
        # Root's own link to a folder is followed as before.
        os.unlink(os.path.join(share, "quarantine"))
        os.symlink(secret, os.path.join(share, "quarantine"))
        code, out, _ = self.vesk("-nc", "-move=" + os.path.join(share, "quarantine"), bad)
        self.assertEqual(code, 3, out)
        self.assertEqual(os.listdir(secret), ["v.exe"])


class DeepTree(Base):
    def test_file_below_path_max_is_scanned(self):
        # Forty folders of 120 characters: the file's path is some 4,900 long.
        fd = os.open(self.t, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for i in range(40):
                name = ("d%02d" % i).ljust(120, "x")
                os.mkdir(name, dir_fd=fd)
                nfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = nfd
            wfd = os.open("deep.exe", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(wfd, M)
            os.close(wfd)
        finally:
            os.close(fd)
        for args, status in (([], 3), (["-eec"], 24)):
            with self.subTest(args=args):
                code, out, err = self.vesk(*args, self.t)
                self.assertEqual(code, status, out[-3000:] + err[-2000:])
                self.assertEqual(self.swept(out), 1)
                self.assertIn("deep.exe\n", out)


class LogFile(Base):
    def test_log_planted_as_a_link_or_owned_by_another_is_refused(self):
        share = os.path.join(self.root.dir, "share")
        os.mkdir(share)
        victim = os.path.join(self.root.dir, "victim")
        with open(victim, "wb") as f:
            f.write(b"root's\n")
        os.chmod(victim, 0o600)
        os.symlink(victim, os.path.join(share, "scan.log"))
        theirs = os.path.join(share, "theirs.log")
        with open(theirs, "wb") as f:
            f.write(b"the user's\n")
        chown_tree(share)
        self.root.file("a.txt")
        for log, kept in ((os.path.join(share, "scan.log"), victim), (theirs, theirs)):
            with self.subTest(log=log):
                before = open(kept, "rb").read()
                code, _, err = self.vesk("-p=" + log, self.t)
                self.assertEqual(code, 2)
                self.assertIn("Failed to open log file '%s'." % log, err)
                self.assertEqual(open(kept, "rb").read(), before)
        # A log of root's own in the same folder is written.
        mine = os.path.join(share, "mine.log")
        code, _, _ = self.vesk("-p=" + mine, self.t)
        self.assertEqual(code, 0)
        self.assertIn("Ending Zelmor Anti-Virus.", open(mine).read())


class CountedOnce(Base):
    def test_renamed_files_are_not_met_again(self):
        d = os.path.join(self.t, "r")
        os.mkdir(d)
        for i in range(FILES):
            with open(os.path.join(d, "f%04d" % i), "wb") as f:
                f.write(M)
        code, out, _ = self.vesk("-nc", "-rename", d)
        self.assertEqual(code, 3)
        self.assertEqual(self.swept(out), FILES)
        self.assertIn("%d viruses were discovered." % FILES, out)
        self.assertEqual(len([n for n in os.listdir(d) if n.endswith(".infected")]), FILES)


if __name__ == "__main__":
    unittest.main(verbosity=2)
