"""vesk end to end on temporary trees: what it prints, where, and how it exits."""
import gzip
import os
import pty
import select
import shutil
import subprocess
import sys
import tarfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "support"))
import vroot  # noqa: E402
from wait_until import wait_until  # noqa: E402

VESK = os.environ["VESK_BIN"]
LIB = os.environ["TESK_LIB"]
M = vroot.TEST_MARKER
HEX = M.hex()


class Base(unittest.TestCase):
    signatures = None

    def setUp(self):
        self.root = vroot.Root(LIB, self.signatures)
        self.t = self.root.tree

    def tearDown(self):
        self.root.cleanup()

    def vesk(self, *args, **kw):
        return vroot.run(VESK, self.root, args, **kw)

    def swept(self, out):
        for line in out.splitlines():
            if " swept in " in line:
                return int(line.split()[0])
        self.fail("no files-swept line in:\n" + out)


class Walk(Base):
    def test_link_loop_ends_after_one_round(self):
        self.root.file("d/a.txt")
        os.symlink("..", os.path.join(self.t, "d/up"))
        os.symlink(".", os.path.join(self.t, "d/self"))
        code, out, err = self.vesk(self.t)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.swept(out), 1)

    def test_directory_link_walked_once_and_skipped_without_follow(self):
        self.root.file("real/x.exe", b"a" + M)
        os.symlink("real", os.path.join(self.t, "l1"))
        os.symlink(os.path.join(self.t, "real"), os.path.join(self.t, "l2"))
        code, out, _ = self.vesk(self.t)
        self.assertEqual(code, 3)
        self.assertEqual(self.swept(out), 1)
        self.assertEqual(out.count(">>> Virus 'Test/Marker'"), 1)
        code, out, _ = self.vesk("--no-follow-symlinks", os.path.join(self.t, "l1"))
        self.assertEqual(self.swept(out), 1, "a link named on the command line is followed")

    def test_wildcard_area_with_self_links_ends_and_matches_at_every_depth(self):
        self.root.file("w/a.exe", b"x" + M)
        self.root.file("w/sub/b.exe", b"y" + M)
        self.root.file("w/sub/c.txt", b"z" + M)
        os.symlink(".", os.path.join(self.t, "w/s1"))
        os.symlink(".", os.path.join(self.t, "w/sub/s2"))
        code, out, err = self.vesk("--expand-wildcards", os.path.join(self.t, "w/*.exe"), timeout=20)
        self.assertEqual(code, 3, err)
        self.assertEqual(self.swept(out), 2)
        code, out, _ = self.vesk(os.path.join(self.t, "w/*.exe"))
        self.assertIn("Could not open", out)

    def test_exclusion_reached_through_another_path(self):
        self.root.file("keep/k.exe", b"k" + M)
        self.root.file("skip/s.exe", b"s" + M)
        os.symlink(os.path.join(self.t, "skip"), os.path.join(self.t, "keep/via"))
        code, out, _ = self.vesk(os.path.join(self.t, "keep"), "-exclude", os.path.join(self.t, "skip"))
        self.assertEqual(self.swept(out), 1)
        self.assertNotIn("s.exe", out)

    def test_fifo_skipped_without_message(self):
        self.root.file("f/a.txt")
        os.mkfifo(os.path.join(self.t, "f/pipe"))
        code, out, err = self.vesk(self.t, timeout=20)
        self.assertEqual((code, self.swept(out)), (0, 1))
        self.assertNotIn("pipe", out + err)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("nsenter"),
                         "needs root for a mount namespace")
    def test_special_file_systems_skipped_unless_asked_for(self):
        self.root.file("plain.txt")
        for d in ("proc", "mq"):
            os.mkdir(os.path.join(self.t, d))
        # The same tree before anything is mounted in it.
        start = time.monotonic()
        code, out, err = self.vesk(self.t)
        baseline = time.monotonic() - start
        self.assertEqual((code, self.swept(out)), (0, 1), err)
        # A walk into /proc reads pagemap files as large as address spaces and follows
        # the cwd and root links back into the whole tree: it never ends. Skipped, each
        # scan below costs what the baseline did.
        limit = 20 * baseline
        # Inside the tree, a bind of /proc and a message-queue file system holding one
        # queue, a regular file of a few bytes.
        holder = subprocess.Popen(
            ["unshare", "--mount", "--ipc", "--propagation", "private", "sh", "-c",
             'mount --bind /proc "$1/proc" && mount -t mqueue none "$1/mq" && : > "$1/mq/queue.exe" '
             '&& echo ready && exec sleep 600', "sh", self.t],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "ready")
            cases = [
                ([self.t], 1),
                (["--no-follow-symlinks", "--stay-on-filesystem", self.t], 1),
                ([os.path.join(self.t, "proc")], 0),
                ([os.path.join(self.t, "mq")], 0),
                (["--no-skip-special", os.path.join(self.t, "mq")], 1),
            ]
            for args, swept in cases:
                with self.subTest(args=args):
                    p = subprocess.run(["nsenter", "-t", str(holder.pid), "-m", "-i", "--", VESK] + args,
                                       capture_output=True, env=self.root.env(), cwd=self.root.dir,
                                       timeout=limit)
                    out = p.stdout.decode(errors="replace")
                    self.assertEqual((p.returncode, self.swept(out)), (0, swept), out + p.stderr.decode())
        finally:
            holder.kill()
            holder.wait()
        # The proc root itself, named on the command line.
        code, out, err = self.vesk("/proc", timeout=limit)
        self.assertEqual((code, self.swept(out)), (0, 0), err)

    def test_link_reporting_size_zero_is_read(self):
        # Links under /proc report a size of 0; the program's own is one.
        self.assertEqual(os.lstat("/proc/self/exe").st_size, 0)
        code, out, err = self.vesk("-ns", "/proc/self/exe")
        self.assertEqual((code, self.swept(out)), (0, 1), out + err)
        self.assertIn("/proc/self/exe", err)

    def test_extension_selection(self):
        for name in ("a.txt", "b.doc", "c.exe", "noext", "dot."):
            self.root.file("e/" + name)
        d = os.path.join(self.t, "e")
        cases = [(["-nall"], 3), (["-nall", "-ext=txt,DOC"], 5), (["-nall", "-next=exe,."], 0), ([], 5)]
        for args, files in cases:
            with self.subTest(args=args):
                code, out, _ = self.vesk(*args, d)
                self.assertEqual(self.swept(out), files)

    def test_same_directory_twice_scanned_once(self):
        self.root.file("a.txt")
        code, out, _ = self.vesk(self.t, self.t, os.path.join(self.t, "."))
        self.assertEqual(self.swept(out), 1)


class ExitCodes(Base):
    signatures = [
        "sig Test/Marker pattern=%s disinfectable removable" % HEX,
        "sig Test/Int pattern=%s signal=2" % b"INTERRUPT-ME".hex(),
        "sig Test/Hup pattern=%s signal=1" % b"HANGUP-ME".hex(),
        "sig Test/Fatal pattern=%s fatal=0x8004020A" % b"BREAK-ENGINE".hex(),
    ]

    def test_table(self):
        clean = self.root.file("clean/c.txt")
        bad = self.root.file("bad/b.exe", b"ab" + M + b"cd")
        cases = [
            # args, status, status with -eec, text expected
            ([os.path.dirname(clean)], 0, 0, "No viruses were discovered."),
            ([os.path.dirname(bad)], 3, 24, "1 virus was discovered."),
            ([os.path.join(self.t, "missing")], 2, 8, "1 error was encountered."),
            (["-zzz"], 2, 36, "Usage: vesk"),
            (["-h"], 0, 0, "Usage: vesk"),
        ]
        for args, status, extended, text in cases:
            with self.subTest(args=args):
                code, out, err = self.vesk(*args)
                self.assertEqual(code, status, out + err)
                self.assertIn(text, out + err)
                code, _, _ = self.vesk("-eec", *args)
                self.assertEqual(code, extended)

    def test_disinfected_file_is_clean_afterwards(self):
        bad = self.root.file("b.exe", b"ab" + M + b"cd")
        code, out, _ = self.vesk("-di", "-nc", "-eec", bad)
        self.assertEqual(code, 20, out)
        self.assertIn("Disinfection successful", out)
        self.assertEqual(open(bad, "rb").read(), b"abcd")

    def test_interrupt_before_and_after_a_detection(self):
        self.root.file("i/a.exe", b"INTERRUPT-ME")
        code, out, err = self.vesk("-eec", os.path.join(self.t, "i"))
        self.assertEqual(code, 40)
        self.assertIn("Scan aborted by user.", err)
        self.assertIn("Ending Zelmor Anti-Virus.", out)
        self.root.file("j/0.exe", M)
        self.root.file("j/1.exe", b"HANGUP-ME")
        code, out, err = self.vesk(os.path.join(self.t, "j"))
        self.assertEqual(code, 1, "an interrupt after a detection exits with 1")
        self.assertNotIn("aborted", err)

    def test_unrecoverable_engine_result_stops_the_walk(self):
        first = self.root.file("u/0.exe", b"BREAK-ENGINE")
        second = self.root.file("v/1.exe", M)
        code, out, err = self.vesk(first, second)
        self.assertEqual(code, 2)
        self.assertIn("Scan aborted due to an unrecoverable error.", err)
        self.assertEqual(self.swept(out), 1)

    def test_formatted_and_machine_readable_lines_escape_names(self):
        odd = self.root.file('o/we"ird\nname.exe', b"x" + M)
        code, out, _ = self.vesk(self.t, env=self.root.env(ZELMOR_FORMATTED_OUTPUT="1"))
        self.assertIn('>>>>THREAT=[Test/Marker]%s/o/we\\"ird\\nname.exe\n' % self.t, out)
        self.assertIn('>>>>RESULT=INFECTED,%s/o/we\\"ird\\nname.exe\n' % self.t, out)
        self.assertIn(">>>>SUMMARY=MBR=0,BOOT=0,FILES=1,ERRORS=0,VIRUSES=1,INFECTED=1\n", out)
        code, out, _ = self.vesk("-mrlog", "-ss", self.t)
        threat = [l for l in out.splitlines() if l.startswith('"T000"')]
        self.assertEqual(len(threat), 1, out)
        self.assertTrue(threat[0].endswith('"Virus","Test/Marker","%s/o/we\\"ird\\nname.exe"' % self.t), threat)
        self.assertTrue(os.path.exists(odd))

    def test_plain_lines_escape_names(self):
        self.root.file('o/we"ird\nname.exe', b"x" + M)
        with zipfile.ZipFile(os.path.join(self.t, "names.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("new\nline\x1b[31mred.txt", b"y" + M)
        code, out, err = self.vesk("-archive", self.t)
        self.assertEqual(code, 3, out + err)
        found = ">>> Virus 'Test/Marker' found in file %s/"
        self.assertIn(found % self.t + 'o/we\\"ird\\nname.exe\n', out)
        self.assertIn(found % self.t + "names.zip/new\\nline\\033[31mred.txt\n", out)
        self.assertNotIn("\x1b", out + err)
        self.assertNotIn("ird\nname", out + err)

    def test_access_times_restored_per_file(self):
        keep = self.root.file("t/clean.txt")
        fixed = self.root.file("t/fixed.exe", b"ab" + M)
        old = 1_000_000_000
        for p in (keep, fixed):
            os.utime(p, (old, old))
        code, out, _ = self.vesk("--reset-atime", "-di", "-nc", os.path.join(self.t, "t"))
        self.assertEqual(code, 3)
        self.assertEqual(int(os.stat(keep).st_atime), old)
        self.assertNotEqual(int(os.stat(fixed).st_mtime), old, "a disinfected file keeps its new times")

    def test_broken_pipe_ends_with_status_2(self):
        for i in range(200):
            self.root.file("p/%03d.txt" % i)
        r, w = os.pipe()
        os.close(r)
        p = subprocess.run([VESK, "-ns", self.t], stdout=w, stderr=subprocess.PIPE, env=self.root.env(), timeout=60)
        os.close(w)
        self.assertEqual(p.returncode, 2)
        self.assertNotIn(b"aborted", p.stderr)


class Actions(Base):
    def test_rename_rules(self):
        cases = [("a.exe", "a.exe.infected"), ("b.", "b.infected"), ("c.infected", None), ("d", "d.infected")]
        for name, _ in cases:
            self.root.file("r/" + name, M)
        code, out, _ = self.vesk("-rename", "-nc", "-all", os.path.join(self.t, "r"))
        self.assertEqual(code, 3)
        for name, renamed in cases:
            with self.subTest(name=name):
                if renamed:
                    self.assertTrue(os.path.exists(os.path.join(self.t, "r", renamed)))
                    self.assertIn("Renamed %s/r/%s to" % (self.t, name), out)
                else:
                    self.assertTrue(os.path.exists(os.path.join(self.t, "r", name)))

    def test_rename_never_replaces(self):
        self.root.file("x.exe", M)
        self.root.file("x.exe.infected", b"earlier")
        code, out, _ = self.vesk("-rename", "-nc", os.path.join(self.t, "x.exe"))
        self.assertIn("Renaming", out)
        self.assertEqual(open(os.path.join(self.t, "x.exe.infected"), "rb").read(), b"earlier")

    def test_move_within_one_file_system(self):
        bad = self.root.file("m/v.exe", M)
        dest = os.path.join(self.root.dir, "vault")
        os.mkdir(dest)
        code, out, _ = self.vesk("-nc", "-move=" + dest, bad)
        self.assertIn("Moved %s to %s successfully" % (bad, dest), out)
        self.assertFalse(os.path.exists(bad))
        self.assertTrue(os.path.exists(os.path.join(dest, "v.exe")))
        # A second file of the same name does not replace the first.
        again = self.root.file("m/v.exe", b"second " + M)
        code, out, _ = self.vesk("-nc", "-move=" + dest, again)
        self.assertIn("Moving %s to %s failed" % (again, dest), out)
        self.assertEqual(open(os.path.join(dest, "v.exe"), "rb").read(), M)
        self.assertTrue(os.path.exists(again))
        code, out, _ = self.vesk("-move=" + os.path.join(self.root.dir, "nowhere"), self.t)
        self.assertEqual(code, 2)
        self.assertIn("does not exist", out)

    def test_move_into_a_file_is_refused(self):
        f = self.root.file("plain.txt")
        code, out, _ = self.vesk("-move=" + f, self.t)
        self.assertEqual(code, 2)
        self.assertIn("%s must be a directory" % f, out)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a mount namespace")
    def test_move_across_two_file_systems(self):
        bad = self.root.file("m/setid.exe", b"a" * 5000 + M, mode=0o4755)
        dest = os.path.join(self.root.dir, "other")
        os.mkdir(dest)
        planted = self.root.file("m/planted.exe", M)
        victim = os.path.join(self.root.dir, "victim")
        script = (
            "mount -t tmpfs none {d} && ln -s {victim} {d}/planted.exe && {v} -nc -move={d} {b} {p}; s=$?; "
            "stat -c '%a %s' {d}/setid.exe; exit $s"
        ).format(d=dest, v=VESK, b=bad, p=planted, victim=victim)
        p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                           capture_output=True, env=self.root.env(), timeout=60)
        out = p.stdout.decode()
        self.assertIn("Moved %s to %s successfully" % (bad, dest), out)
        self.assertIn("755 5031", out, "copied whole, set-id bits dropped")
        self.assertIn("Moving %s to %s failed" % (planted, dest), out, "a link planted at the target is not followed")
        self.assertFalse(os.path.exists(victim))
        self.assertTrue(os.path.exists(planted), "a failed move leaves the source")
        self.assertFalse(os.path.exists(bad))

    @unittest.skipUnless(os.geteuid() == 0, "changing the owner needs root")
    def test_quarantine_changes_owner_and_mode_not_through_links(self):
        bad = self.root.file("q/v.exe", M, mode=0o666)
        target = self.root.file("target.txt", b"not infected\n", mode=0o644)
        code, out, _ = self.vesk("-nc", "--quarantine:uid=65534,mode=0400", bad)
        self.assertIn("Quarantined %s successfully" % bad, out)
        st = os.stat(bad)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (65534, 0o400))
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o644)

    def test_bad_quarantine_list_ends_with_short_usage(self):
        code, out, err = self.vesk("--quarantine:group=root", self.t)
        self.assertEqual(code, 2)
        self.assertIn("Error with quarantine options", err)
        self.assertIn("Usage: vesk", out)

    def test_removal_through_a_link_removes_target_and_link(self):
        bad = self.root.file("real/v.exe", M)
        link = os.path.join(self.t, "link.exe")
        os.symlink(bad, link)
        code, out, _ = self.vesk("-remove", "-nc", link)
        self.assertIn("Removal successful", out)
        self.assertFalse(os.path.lexists(bad) or os.path.lexists(link))


@unittest.skipUnless(os.geteuid() == 0, "links owned by another user need root")
class ActionsThroughLinks(Base):
    """A link planted in the tree by another user to files outside it that the user
    does not own is not followed: those files are neither read nor changed, and
    the user learns nothing of them; links of root or of the file's own owner are
    followed by every action as before."""

    NOBODY = 65534
    DATA = b"ab" + M + b"cd"

    def plant(self):
        out = os.path.join(self.root.dir, "outside")
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(self.t, ignore_errors=True)
        os.makedirs(os.path.join(out, "dir"))
        os.makedirs(self.t)
        files = {}
        for name, owner in (("victim.exe", 0), ("dir/deep.exe", 0), ("own.exe", self.NOBODY), ("byroot.exe", 0)):
            p = os.path.join(out, name)
            with open(p, "wb") as f:
                f.write(self.DATA)
            os.chmod(p, 0o644)
            os.chown(p, owner, owner)
            files[name] = p
        for link, target, owner in (("a.exe", "victim.exe", self.NOBODY), ("d", "dir", self.NOBODY),
                                    ("b.exe", "own.exe", self.NOBODY), ("c.exe", "byroot.exe", 0)):
            lp = os.path.join(self.t, link)
            os.symlink(os.path.join(out, target), lp)
            os.lchown(lp, owner, owner)
        return files

    def untouched(self, p):
        st = os.stat(p)
        return (open(p, "rb").read(), st.st_mode & 0o7777, st.st_uid) == (self.DATA, 0o644, 0)

    def test_every_action(self):
        vault = os.path.join(self.root.dir, "vault")
        os.mkdir(vault)

        def moved(p):
            return not os.path.exists(p) and os.path.exists(os.path.join(vault, os.path.basename(p)))

        cases = [
            (["-remove"], lambda p: not os.path.lexists(p)),
            (["-move=" + vault], moved),
            (["-rename"], lambda p: os.path.exists(p + ".infected")),
            (["--quarantine:uid=%d,mode=0400" % self.NOBODY], lambda p: os.stat(p).st_mode & 0o777 == 0o400),
            (["-di"], lambda p: open(p, "rb").read() == b"abcd"),
        ]
        for args, done in cases:
            with self.subTest(args=args):
                files = self.plant()
                code, out, err = self.vesk("-nc", *args, self.t)
                self.assertEqual(out.count(">>> Virus 'Test/Marker'"), 2, out + err)
                self.assertNotIn("a.exe", out)
                self.assertNotIn("/d/", out)
                for name in ("victim.exe", "dir/deep.exe"):
                    self.assertTrue(self.untouched(files[name]), name + "\n" + out)
                for name in ("own.exe", "byroot.exe"):
                    self.assertTrue(done(files[name]), name + "\n" + out)
                for f in os.listdir(vault):
                    os.unlink(os.path.join(vault, f))


def reading_terminal(pid):
    """Whether process `pid` waits in read(2) on its standard input."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return False
    return len(fields) > 1 and fields[0] == "0" and int(fields[1], 16) == 0


class Prompts(Base):
    def answer(self, args, answers, early=b""):
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(VESK, [VESK] + args, self.root.env())
        if early:
            os.write(fd, early)
        out = b""
        pending = list(answers)
        deadline = time.monotonic() + 30
        while (left := deadline - time.monotonic()) > 0:
            if pending and out.count(b"?") > len(answers) - len(pending):
                # The scanner prints its question, then drops what was typed ahead: the
                # answer goes once it waits in its read of the terminal.
                wait_until(lambda: reading_terminal(pid), left, "vesk to read its terminal")
                os.write(fd, pending.pop(0))
                continue
            r, _, _ = select.select([fd], [], [], left)
            if r:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status), out.decode(errors="replace")

    def test_no_then_all(self):
        for n in ("a", "b", "c"):
            self.root.file("p/%s.exe" % n, M)
        # A "y" typed before the first question is discarded, not taken as its answer.
        code, out = self.answer(["-remove", os.path.join(self.t, "p")], [b"n\n", b"a\n"], early=b"y")
        self.assertEqual(out.count("Proceed with removal"), 2, out)
        self.assertIn("([Y]es/[N]o/[A]ll) ? No", out, "the answer is not echoed")
        self.assertIn(" No", out)
        self.assertIn(" All", out)
        left = os.listdir(os.path.join(self.t, "p"))
        self.assertEqual(len(left), 1, "one kept, the rest removed without asking again")
        self.assertEqual(code, 3)


class ArgumentFiles(Base):
    def run_file(self, text, *extra):
        path = os.path.join(self.root.dir, "args")
        with open(path, "wb") as f:
            f.write(text)
        return self.vesk(*extra, "--args-file=" + path)

    def test_quotes_escapes_and_lengths(self):
        self.root.file("with blank/a.txt")
        self.root.file("joined word/b.txt")
        self.root.file("A9/c.txt")
        cases = [
            (b'"%s/with blank"' % self.t.encode(), 1),
            (b"%s/joined\\ word" % self.t.encode(), 1),
            (b"%s/\\1019" % self.t.encode(), 1),
        ]
        for text, files in cases:
            with self.subTest(text=text):
                code, out, err = self.run_file(text)
                self.assertEqual((code, self.swept(out)), (0, files), out + err)

    def test_argument_of_1023_and_1024_characters(self):
        ok = b"/" + b"x" * 1022
        code, out, err = self.run_file(ok + b" " + self.t.encode())
        self.assertNotIn("too long", err)
        self.assertIn("Could not open", out)
        code, out, err = self.run_file(b"/" + b"x" * 1023 + b" " + self.t.encode())
        self.assertIn("Warning: Ignoring argument 1 in argument file (starts '/xxxxxxxxx", err)
        self.assertNotIn("Could not open", out)

    def test_prescan_options_inside_a_file_are_invalid(self):
        code, out, err = self.run_file(b"-v")
        self.assertEqual(code, 2)
        self.assertIn("Invalid option '-v'", err)

    def test_unopenable_file_and_nested_file(self):
        code, _, err = self.vesk("--args-file=" + os.path.join(self.root.dir, "none"))
        self.assertEqual(code, 2)
        self.assertIn("Failed to open argument file", err)
        code, out, err = self.run_file(b"--args-file=x " + self.t.encode())
        self.assertIn("Cannot use --args-file from within file: ignoring '--args-file=x'.", err)
        self.assertEqual(code, 0)


class Reports(Base):
    def test_version_modes(self):
        cases = [
            ("-v", ["Product version           : 4.97.0-test", "Platform                  : Linux/AMD64",
                    "Data file name"], ["Default executable extensions"]),
            ("-vv", ["Default executable extensions", "Archive types supported"], []),
            ("--version", ["Engine version"], ["Data file name"]),
            ("-pcc", ["EnableAutoStop"], []),
        ]
        for opt, present, absent in cases:
            with self.subTest(opt=opt):
                code, out, err = self.vesk(opt)
                self.assertEqual(code, 0, err)
                self.assertTrue(out.startswith("Zelmor Anti-Virus\n"))
                for p in present:
                    self.assertIn(p, out)
                for a in absent:
                    self.assertNotIn(a, out)
                self.assertNotIn("Darwin", out)

    def test_version_then_path_scans(self):
        self.root.file("a.txt")
        code, out, _ = self.vesk("-v", self.t)
        self.assertIn("Product version", out)
        self.assertEqual(self.swept(out), 1)

    def test_qualifier_echo_and_log_file(self):
        log1 = os.path.join(self.root.dir, "l1")
        log2 = os.path.join(self.root.dir, "l2")
        code, out, _ = self.vesk("-p=" + log1, "-eec", "-p=" + log2, "-all", self.t)
        self.assertIn("Command line qualifiers are: -eec -p=%s -all\n" % log2, out)
        self.assertIn("Ending Zelmor Anti-Virus.", open(log2).read())
        code, _, err = self.vesk("-p=", "-eec", self.t)
        self.assertEqual(code, 2, "the -eec after a failed log file is not applied")
        self.assertIn("Failed to open log file ''.", err)

    def test_missing_or_unusable_part_of_virus_data(self):
        def missing():
            self.root.signatures(["sig Other pattern=00ff"], name="extra.ide")
            self.root.manifest(["test.ide", "extra.ide", "zmext.dat"])
            os.unlink(os.path.join(self.root.data, "extra.ide"))

        def corrupt():
            # No manifest: nothing but the file itself says it is broken. Another
            # file still loads, so that the data is incomplete rather than missing.
            os.unlink(os.path.join(self.root.data, "manifest.zmf"))
            self.root.write("test.ide", b"\x00\x01 not signatures\n")
            self.root.signatures(["sig Other pattern=00ff"], name="extra.ide")

        self.root.file("a.exe", M)
        # With incomplete data allowed: the marker is found while its file loads.
        for damage, tolerated in ((missing, 3), (corrupt, 0)):
            with self.subTest(damage=damage.__name__):
                damage()
                for args in ([], ["-ss"]):
                    code, out, err = self.vesk(*args, self.t)
                    self.assertEqual(code, 2, out + err)
                    self.assertIn("missing part of virus data", err)
                    self.assertNotIn("No viruses were discovered", out)
                    if damage is corrupt:
                        self.assertIn("File %s not loaded (corrupt)\n" % os.path.join(self.root.data, "test.ide"), err)
                code, out, err = self.vesk("--use-incomplete-virus-data", self.t)
                self.assertEqual(code, tolerated, err)
                self.assertIn("missing part of virus data", err)
                self.assertIn("Continuing with incomplete data", err)
                self.assertEqual(self.swept(out), 1)


class StartUp(Base):
    def test_engine_control_answers(self):
        self.root.file("a.txt")
        cases = [
            ("classfactory 0x80040215", 2, "The engine found on your system is a stub", False),
            ("initialise 0x80040220", 2, "Error initialising detection engine - missing main virus data\n", False),
            ("initialise 0x00040221", 2, "on-access scanner is active, but cannot be disabled.\n", False),
        ]
        for line, status, text, scans in cases:
            with self.subTest(line=line):
                self.root.write("engine.ctl", (line + "\n").encode())
                code, out, err = self.vesk(self.t)
                self.assertEqual(code, status)
                self.assertIn(text, err)
                self.assertEqual(" swept in " in out, scans)
                if "stub" in text:
                    self.assertTrue(err.endswith("stub"), "the stub message has no line end")

    def test_engine_and_data_errors_name_what_was_tried(self):
        # An infected file: a start-up that goes on without signatures would call it clean.
        self.root.file("a.exe", M)
        data = self.root.data
        lib = os.path.join(self.root.dir, "opt/zelmor/lib/libtesk.so")
        missing = "Error initialising detection engine - missing main virus data\n"
        directory = "Virus data directory: %s (under ZELMOR_ROOT=%s)\n" % (data, self.root.dir)
        ide = os.path.join(data, "test.ide")

        def corrupt():
            self.root.write("test.ide", b"\x00\x01 not signatures\n")

        def remove(path):
            return lambda: os.unlink(path)

        # Each damage adds to the one before.
        cases = [
            ("only signature file corrupt", corrupt, missing + directory + "File %s not loaded (corrupt)\n" % ide),
            ("no signature file", remove(ide), missing + directory),
            ("no virus data", remove(os.path.join(data, "zmext.dat")), missing + directory),
            ("no engine library", remove(lib),
             "Error initialising detection engine [0x80004005]\n"
             "Engine library: %s (under ZELMOR_ROOT=%s)\n" % (lib, self.root.dir)),
        ]
        for what, damage, lines in cases:
            with self.subTest(what=what):
                damage()
                for args in ([], ["--use-incomplete-virus-data"]):
                    code, out, err = self.vesk(*args, self.t)
                    self.assertEqual(code, 2, out + err)
                    self.assertIn(lines, err)
                    self.assertNotIn(" swept in ", out)

    def test_live_lookups(self):
        self.root.file("a.txt")
        env = self.root.env(LYR_SKYVET="1", LYR_DNS_IP1="192.0.2.1")
        # No customer identity: a warning, and the scan goes on.
        code, out, err = self.vesk(self.t, env=env)
        self.assertEqual(code, 0, err)
        self.assertIn("Warning: Some option(s) could not be set.", err)
        # An identity file named on the command line that gives nothing ends the run.
        empty = os.path.join(self.root.dir, "empty.id")
        open(empty, "w").close()
        code, out, err = self.vesk("-customer-id-file=" + empty, self.t, env=env)
        self.assertEqual(code, 2)
        self.assertIn("Failed to read or invalid content read from file '%s'." % empty, err)
        # With an identity the lookups are configured without a warning.
        self.root.write("customer.id", b"c0ffee\n")
        code, out, err = self.vesk(self.t, env=env)
        self.assertEqual(code, 0)
        self.assertNotIn("Warning", err)
        # Lookups on in the engine but not asked for: switched off, with a warning.
        os.unlink(os.path.join(self.root.data, "customer.id"))
        code, out, err = self.vesk("-opt=LYRDetectionLookups", self.t, env=self.root.env(LYR_DNS_IP1="192.0.2.1"))
        self.assertEqual(code, 0)
        self.assertIn("Warning: Some option(s) could not be set.", err)


class Integrity(Base):
    def test_report_and_damaged_data(self):
        self.root.file("a.txt")
        self.root.manifest(["test.ide", "zmext.dat"])
        code, out, err = self.vesk("--vdb-integrity-check", "--vdb-integrity-info", self.t)
        self.assertEqual(code, 0, err)
        self.assertIn("Virus data manifest version 2026.12.1\n", out)
        self.assertIn("VDB integrity report:\n", out)
        self.assertRegex(out, r"\ntest.ide [0-9a-f]{40} OK\n")
        self.root.signatures(["sig Changed pattern=00ff"])
        self.root.signatures(["sig Stray pattern=00fe"], name="stray.ide")
        code, out, err = self.vesk("--vdb-integrity-check", "--vdb-integrity-info", self.t)
        self.assertEqual(code, 2)
        self.assertRegex(out, r"\ntest.ide [0-9a-f]{40} checksum mismatch\n")
        self.assertRegex(out, r"\nstray.ide unexpected \(not in manifest\)\n")
        self.assertIn("Error initialising detection engine", err)


class Cleanup(Base):
    signatures = [
        "sig Pua/Bar pattern=%s type=4 subtype=0 identity=BarToolbar removable state=0" % b"PUA-ONE".hex(),
        "sig Pua/Reboot pattern=%s type=4 subtype=0 identity=Rebooty removable state=0 cflags=0x8000"
        % b"PUA-TWO".hex(),
        "sig Pua/Stuck pattern=%s type=4 identity=Stuck removable state=1" % b"PUA-THREE".hex(),
        "sig Pua/Fixed pattern=%s type=4 identity=Fixed" % b"PUA-FOUR".hex(),
    ]

    def test_pua_clean_up(self):
        self.root.file("c/one.exe", b"PUA-ONE")
        self.root.file("c/two.exe", b"PUA-TWO")
        self.root.file("c/again.exe", b"zzPUA-ONE")
        code, out, err = self.vesk("-pua", "-remove", "-nc", "-eec", os.path.join(self.t, "c"))
        # Two threats, one of them with two components.
        self.assertIn("2 PUAs were discovered.", out)
        self.assertEqual(out.count("belongs to Adware 'BarToolbar'."), 2, out)
        self.assertEqual(sorted(os.listdir(os.path.join(self.t, "c"))), [])
        self.assertIn("has been cleaned up.", out)
        self.assertIn("needs a reboot to complete cleanup.", out)
        self.assertIn("belongs to Adware 'Rebooty'.", out)
        self.assertEqual(out.count("Removal successful"), 2, out)
        self.assertEqual(code, 20)

    def test_failures_outweigh_successes(self):
        self.root.file("d/one.exe", b"PUA-ONE")
        self.root.file("d/three.exe", b"PUA-THREE")
        self.root.file("d/four.exe", b"PUA-FOUR")
        code, out, _ = self.vesk("-pua", "-remove", "-nc", "-eec", os.path.join(self.t, "d"))
        self.assertIn("was not cleaned up.", out)
        self.assertIn("Removal of this threat is not possible", out)
        self.assertEqual(code, 24)


class StarterData(Base):
    """The virus data installed with the engine: each archive kind the engine reads
    has its option, and "-archive" opens them all."""

    def setUp(self):
        super().setUp()
        starter = os.environ["TESK_STARTER"]
        for name in os.listdir(self.root.data):
            os.remove(os.path.join(self.root.data, name))
        for name in os.listdir(starter):
            shutil.copy(os.path.join(starter, name), self.root.data)

    def gzip(self, name, data):
        with gzip.open(os.path.join(self.t, name), "wb") as f:
            f.write(data)

    def tgz(self, name, member, data):
        inner = self.root.file("inner/" + member, data)
        with tarfile.open(os.path.join(self.t, name), "w:gz") as t:
            t.add(inner, arcname=member)
        os.remove(inner)

    def test_archive_options(self):
        found = ">>> Virus 'Zelmor/Test-Signature' found in file %s/" % self.t
        self.gzip("one.gz", b"a" + M)
        self.tgz("two.tgz", "in/two.txt", b"b" + M)
        cases = [
            # options, file, exit status, where the signature is reported
            (["-gzip"], "one.gz", 3, "one.gz/"),
            (["-archive"], "two.tgz", 3, "two.tgz/"),
            (["-archive", "-ngzip"], "one.gz", 0, None),
            ([], "two.tgz", 0, None),
        ]
        for args, name, status, where in cases:
            with self.subTest(args=args, name=name):
                code, out, err = self.vesk(*args, os.path.join(self.t, name))
                self.assertEqual(code, status, out + err)
                self.assertNotIn("Couldn't apply option", err)
                if where:
                    self.assertIn(found + where, out)
                else:
                    self.assertIn("No viruses were discovered.", out)

    def test_arj_has_no_option(self):
        code, _, err = self.vesk("-arj", self.t)
        self.assertEqual(code, 2)
        self.assertIn("Invalid option '-arj'", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
