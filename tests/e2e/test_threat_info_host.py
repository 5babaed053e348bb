"""The block page and the scanner's closing advice link to the same host, taken
from the one setting (ThreatInfoHost in the Config location's zelmor.conf): once
with the shipped file and once with the host changed."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["ZELMOR_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests/scanner/vesk"))
import vroot  # noqa: E402

VESK = os.environ["VESK_BIN"]
LIB = os.environ["TESK_LIB"]
REPLAY = os.environ["QOV_REPLAY"]
FIXTURE = os.path.join(SOURCE, "tests/webengine/fixtures/http-keepalive-curl-nginx.transcript")


class ThreatInfoHost(unittest.TestCase):
    def setUp(self):
        self.root = vroot.Root(LIB)
        share = os.path.join(self.root.dir, "opt/zelmor/share")
        os.makedirs(share)
        shutil.copytree(os.path.join(SOURCE, "resources/blockpage"), os.path.join(share, "blockpage"))
        self.config = os.path.join(self.root.dir, "etc/zelmor")
        os.makedirs(self.config)
        self.root.file("marked.bin", b"x " + vroot.TEST_MARKER + b" y\n")

    def tearDown(self):
        self.root.cleanup()

    def replay(self, *options):
        out = tempfile.mkdtemp(dir=self.root.dir)
        p = subprocess.run([REPLAY, *options, "--out", out, FIXTURE], capture_output=True,
                           env=self.root.env(), timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        with open(os.path.join(out, "to_client.bin"), "rb") as f:
            to_client = f.read().decode("latin-1")
        with open(os.path.join(out, "events.log"), encoding="latin-1") as f:
            events = f.read().splitlines()
        return to_client, events

    def hosts(self):
        """The host the block page links to, and the one the scanner advises."""
        _, events = self.replay()
        url = next(e.split(" ")[2] for e in events if e.startswith("url-lookup "))
        page, _ = self.replay("--block-url", url)
        page_hosts = set(re.findall(r'href="http://([^/"]+)/t/en/', page))
        code, out, err = vroot.run(VESK, self.root, [self.root.tree])
        self.assertEqual(code, 3, err)
        advice = re.findall(r"^https://([^/]+)/threats/$", out, re.M)
        self.assertEqual(len(page_hosts), 1, page[:400])
        self.assertEqual(len(advice), 1, out)
        return page_hosts.pop(), advice[0]

    def test_shipped_setting_names_a_reserved_host(self):
        shutil.copy(os.path.join(SOURCE, "resources/config/zelmor.conf"), self.config)
        page, advice = self.hosts()
        self.assertEqual(page, advice)
        self.assertTrue(page.endswith((".example", ".invalid", ".test")), page)

    def test_changed_setting_moves_both_links(self):
        with open(os.path.join(self.config, "zelmor.conf"), "w") as f:
            f.write("ThreatInfoHost = threats.changed.invalid\n")
        self.assertEqual(self.hosts(), ("threats.changed.invalid", "threats.changed.invalid"))


if __name__ == "__main__":
    unittest.main()
