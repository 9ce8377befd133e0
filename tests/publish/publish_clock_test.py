#!/usr/bin/env python3
"""The publisher's clock: a signed manifest's expiry and default serial come
from the real time, whatever SOURCE_DATE_EPOCH a reproducible CI job sets
(the commit's time: publishing an older commit must not sign a manifest
that is already expired, or a serial below one clients took).

Run by CTest: python3 publish_clock_test.py (TESSEL_PUBLISHER and
TESSEL_TEST_PKI_DIR from the environment)."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
from datetime import datetime, timezone

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from file_tree import write_tree  # noqa: E402

PUBLISHER = os.environ["TESSEL_PUBLISHER"]
SECRET = os.path.join(os.environ["TESSEL_TEST_PKI_DIR"], "signing-a.secret")
DAY = 86400


class PublisherClock(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="tessel-publish-clock-")
        self.release = os.path.join(self.scratch.name, "release")
        self.output = os.path.join(self.scratch.name, "output")
        write_tree(self.release, {"files/launcher.exe": b"launcher", "plugins/a.dll": b"a"})

    def tearDown(self):
        self.scratch.cleanup()

    def publish(self, *options, epoch=None):
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        if epoch is not None:
            env["SOURCE_DATE_EPOCH"] = str(epoch)
        return subprocess.run([PUBLISHER, "-q", "-c", "win10", "--sign", SECRET, *options, self.release, self.output],
                              env=env, capture_output=True, text=True, timeout=60)

    def manifest(self):
        with open(os.path.join(self.output, "files", "win10", "index.json")) as f:
            return json.load(f)

    def test_an_old_source_date_epoch_moves_neither_the_expiry_nor_the_serial(self):
        # (SOURCE_DATE_EPOCH, --expires-in days) as a CI job of an old commit sets them.
        for epoch, days in ((1_000_000_000, 30), (int(time.time()) - 40 * DAY, 30), (1_000_000_000, 1)):
            with self.subTest(epoch=epoch, days=days):
                before = int(time.time())
                done = self.publish("--expires-in", str(days), epoch=epoch)
                after = int(time.time())
                self.assertEqual(done.returncode, 0, done.stderr)
                manifest = self.manifest()
                expires = datetime.strptime(manifest["expires"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
                self.assertGreaterEqual(expires.timestamp(), before + days * DAY)
                self.assertLessEqual(expires.timestamp(), after + days * DAY)
                self.assertGreaterEqual(manifest["serial"], before)

    def test_serials_still_only_grow(self):
        self.assertEqual(self.publish("--serial", str(int(time.time()) + 1000)).returncode, 0)
        high = self.manifest()["serial"]
        self.assertEqual(self.publish(epoch=1_000_000_000).returncode, 0)
        self.assertEqual(self.manifest()["serial"], high + 1)


if __name__ == "__main__":
    unittest.main()
