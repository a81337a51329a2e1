# SPDX-License-Identifier: GPL-3.0-or-later
"""Bad input and failures: each refused or reported clearly, with nothing lost."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402
from test_mbr import build_source  # noqa: E402


def unchanged(path, byte):
    with open(path, "rb") as f:
        while True:
            block = f.read(k.MiB)
            if not block:
                return True
            if block.count(byte) != len(block):
                return False


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = k.scratch("bad")
        cls.src, cls.data = build_source(cls.dir, 6)
        cls.img = os.path.join(cls.dir, "good.NDM")
        k.clone(cls.src, image=cls.img)

    def target(self, name, size=320 * k.MiB, byte=0x42):
        t = k.make_disk(os.path.join(self.dir, name), size)
        k.fill_pattern(t, byte)
        return t

    def test_corrupt_truncated_and_foreign_version_images_are_refused(self):
        data = open(self.img, "rb").read()
        cases = {
            "truncated.NDM": data[: len(data) // 2],
            "version2.NDM": data[:-512 + 16] + b"\x02" + data[-512 + 17:],
            "tiny.NDM": data[-512:],
        }
        for name, content in cases.items():
            with self.subTest(image=name):
                path = os.path.join(self.dir, name)
                with open(path, "wb") as f:
                    f.write(content)
                t = self.target("t-" + name + ".img")
                r = k.clone(path, [t], check=2)
                self.assertIn(name, r.stderr)
                self.assertIn("error 1", r.stderr)
                self.assertTrue(unchanged(t, 0x42))
                self.assertNotEqual(k.cli("image", "info", path).returncode, 0)

    def test_target_checks_refuse_before_writing(self):
        t = self.target("small.img", 40 * k.MiB)
        r = k.clone(self.src, [t], check=2)
        self.assertIn("too small", r.stderr)
        self.assertTrue(unchanged(t, 0x42))
        link = os.path.join(self.dir, "alias.img")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(self.src, link)
        r = k.clone(self.src, [link], check=2)
        self.assertIn("is the source", r.stderr)
        t2 = self.target("twice.img")
        r = k.clone(self.src, [t2, t2], check=2)
        self.assertIn("twice", r.stderr)
        r = k.cli("clone", "--source", self.src, "--target", t2, "--progress", "none", check=2)
        self.assertIn("--yes", r.stderr)  # no terminal to ask: refused
        self.assertTrue(unchanged(t2, 0x42))
        r = k.cli("clone", "--source", self.src, "--target", t2, "--exclude", "1:Users", "--yes", check=2)
        r = k.cli("clone", "--source", self.src, "--target", t2, "--skip-partition", "9", "--yes", check=2)
        self.assertIn("partitions", r.stderr)
        r = k.cli("clone", "--source", self.src, "--target", t2, "--exclude", "1:\\Users\\", "--yes", check=2)
        self.assertIn("sector by sector", r.stderr)  # ext4: nothing can be left out
        self.assertTrue(unchanged(t2, 0x42))

    def test_block_device_targets_mounted_and_4k_sectors_are_refused(self):
        t = self.target("loop4k.img", 320 * k.MiB)
        with k.loop_device(t, sector_size=4096) as dev:
            r = k.clone(self.src, [dev], check=2)
            self.assertIn("4096-byte sectors", r.stderr)
        self.assertTrue(unchanged(t, 0x42))
        # A whole-disk file system that is mounted (this sandbox's loop devices have no partition
        # nodes, so the disk itself carries the file system).
        m = self.target("mounted.img", 320 * k.MiB, byte=0)
        k.run(["mkfs.ext4", "-q", "-F", m])
        mnt = os.path.join(self.dir, "mnt")
        os.makedirs(mnt, exist_ok=True)
        with k.loop_device(m) as dev:
            k.run(["mount", "-o", "ro", dev, mnt])
            try:
                before = k.read_at(m, 0, 2 * k.MiB)
                r = k.clone(self.src, [dev], check=2)
                self.assertIn("in use", r.stderr)
                self.assertEqual(k.read_at(m, 0, 2 * k.MiB), before)
            finally:
                k.run(["umount", mnt])
            # Unmounted, the same loop device is a good target.
            k.clone(self.src, [dev])
        parts = [p for p in k.partitions(m) if p[2] not in ("5", "f")]
        self.assertEqual(len(parts), len(self.data))

    def test_half_valid_table_is_read_as_far_as_valid(self):
        d = k.scratch("halfvalid")
        src, data = build_source(d, 6)
        # Break the signature of the second extended boot record: the chain ends before it.
        tbl = k.layout(src)["partitions"]
        logical = [p for p in tbl if p["type"] not in ("5", "f")][3:]
        second_ebr = logical[1]["start"] - 2048
        k.write_at(src, second_ebr * k.SECTOR + 510, b"\x00\x00")
        t = self.target("half.img")
        k.clone(src, [t])
        got = [p for p in k.partitions(t) if p[2] not in ("5", "f")]
        self.assertEqual(len(got), 4)
        self.assertTrue(k.same_bytes(src, data[3][0] * k.SECTOR, t, got[3][0] * k.SECTOR, data[3][1] * k.SECTOR))

    def test_disk_full_fails_the_run_and_deletes_the_image(self):
        small = os.path.join(self.dir, "tmpfs")
        os.makedirs(small, exist_ok=True)
        k.run(["mount", "-t", "tmpfs", "-o", "size=40m", "tmpfs", small])
        try:
            t = k.make_disk(os.path.join(small, "target.img"), 320 * k.MiB)  # sparse: fills up while written
            img = os.path.join(self.dir, "full.NDM")
            logs = os.path.join(self.dir, "fulllogs")
            os.makedirs(logs, exist_ok=True)
            r = k.clone(self.src, [t], image=img, log_dir=logs, check=1)
            self.assertIn("Target Disk [0] Write fail", r.stderr)
            self.assertFalse(os.path.exists(img), "the image of a failed run is deleted")
            folders = os.listdir(logs)
            self.assertEqual(len(folders), 1)
            log = open(os.path.join(logs, folders[0], "Log.TXT"), "rb").read().decode("utf-16")
            self.assertIn("Target Disk [0] Write fail", log)
            self.assertIn("There is not enough space on the disk.", log)
        finally:
            k.run(["umount", small])

    def test_cancel_stops_cleanly(self):
        big = k.make_disk(os.path.join(self.dir, "big.img"), 2 << 30)
        k.sfdisk(big, "label: dos\nstart=2048, type=83\n")
        k.write_at(big, 2048 * k.SECTOR, os.urandom(4096))  # content, so the partition is copied
        t = k.make_disk(os.path.join(self.dir, "bigtarget.img"), (2 << 30) + 64 * k.MiB)
        img = os.path.join(self.dir, "cancel.NDM")
        logs = os.path.join(self.dir, "cancellogs")
        os.makedirs(logs, exist_ok=True)
        p = subprocess.Popen([k.CLI, "clone", "--source", big, "--target", t, "--image", img, "--yes",
                              "--progress", "plain", "--log-dir", logs],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Wait until copying has visibly started, then interrupt.
        line = p.stderr.readline()
        while line and "%" not in line:
            line = p.stderr.readline()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 3, err)
        self.assertFalse(os.path.exists(img))
        self.assertEqual(k.read_at(t, 446, 64), bytes(64), "no layout written")
        folders = os.listdir(logs)
        log = open(os.path.join(logs, folders[0], "Log.TXT"), "rb").read().decode("utf-16")
        self.assertIn("** Clone Aborted, Error(1223)", log)
        self.assertIn("CopySectors Cancelled", log)
        os.unlink(big)
        os.unlink(t)


if __name__ == "__main__":
    k.main()
