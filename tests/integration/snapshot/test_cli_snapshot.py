# SPDX-License-Identifier: GPL-3.0-or-later
"""Command-line clones of a loop disk through the snapshot server: an unmounted disk ends clean
(its volumes are held exclusively for the copy), a disk whose NTFS volume is mounted through FUSE
is copied with that volume read live ("TollvaneQuery fail"), and --no-snapshot reads every volume
directly. Real loop devices (losetup, partx -a) and ntfs-3g mounts; needs root."""
import contextlib
import glob
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402

P1_START, P1_SECTORS = 2048, 40960
P2_START = 43008


def missing_tools():
    if os.geteuid() != 0:
        return "loop devices and mounts need root"
    for tool in ("losetup", "partx", "sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfs-3g"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse for ntfs-3g"
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices"
    return None


@contextlib.contextmanager
def attached(backing):
    dev = k.run(["losetup", "-f", "--show", backing]).stdout.strip()
    try:
        subprocess.run(["partx", "-a", dev], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        yield dev
    finally:
        subprocess.run(["partx", "-d", dev], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["losetup", "-d", dev])


@contextlib.contextmanager
def ntfs_mounted(device, mnt):
    os.makedirs(mnt, exist_ok=True)
    k.run(["ntfs-3g", device, mnt])
    try:
        yield mnt
    finally:
        subprocess.run(["umount", mnt])


def log_lines(log_dir):
    logs = glob.glob(os.path.join(log_dir, "Korvanthel_result *", "Log.TXT"))
    if not logs:
        return []
    with open(logs[0], "rb") as f:
        text = f.read().decode("utf-16")
    return [line[13:] if line[2:3] == ":" else line for line in text.split("\r\n") if line]


class CliSnapshot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = missing_tools()
        if why:
            raise unittest.SkipTest(why)
        cls.dir = k.scratch("clisnapshot")
        cls.disk = k.make_disk(os.path.join(cls.dir, "disk.img"), 64 * k.MiB)
        k.sfdisk(cls.disk, "label: dos\nstart=%d, size=%d, type=6\nstart=%d, type=7\n" %
                 (P1_START, P1_SECTORS, P2_START))
        k.make_fat(cls.disk, P1_START, P1_SECTORS, bits=16)
        k.make_ntfs(cls.disk, P2_START, 64 * k.MiB // k.SECTOR - P2_START, seed=9)
        cls.mnt = os.path.join(cls.dir, "mnt")

    def target(self, name):
        return k.make_disk(os.path.join(self.dir, name), 96 * k.MiB)

    def assert_fat_copied(self, target):
        got = k.partitions(target)
        a = k.extract(self.disk, P1_START, P1_SECTORS, os.path.join(self.dir, "src-p1.img"))
        b = k.extract(target, got[0][0], got[0][1], os.path.join(self.dir, "dst-p1.img"))
        self.assertTrue(k.fat_files_equal(a, b))

    def no_server_left(self):
        left = os.listdir("/run/Korvanthel") if os.path.isdir("/run/Korvanthel") else []
        self.assertEqual([n for n in left if n.startswith("snap-") or n == "ClonePipe.%d" % os.getpid()], [])

    def test_unmounted_disk_ends_clean(self):
        logs = os.path.join(self.dir, "logs-clean")
        os.makedirs(logs, exist_ok=True)
        with attached(self.disk) as loop:
            if not os.path.exists(loop + "p1"):
                self.skipTest("partx made no partition nodes")
            t = self.target("clean.img")
            # The server is started for the run: a wrapper notes its start, then becomes the server.
            marker = os.path.join(self.dir, "server-started")
            wrapper = os.path.join(self.dir, "tollvane-wrapper")
            real = os.path.join(os.path.dirname(os.path.abspath(k.CLI)), "korvanthel-tollvane")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\necho started >> %s\nexec %s\n" % (marker, real))
            os.chmod(wrapper, 0o700)
            r = k.cli("clone", "--source", loop, "--target", t, "--yes", "--progress", "none", "--log-dir", logs,
                      check=0, env={"KORVANTHEL_TOLLVANE": wrapper})
            with open(marker) as f:
                self.assertEqual(f.read(), "started\n")
            self.assertNotIn("TollvaneQuery fail", r.stderr)
            self.assertIn("Clone completed.", r.stderr)
            self.assertEqual(log_lines(logs), [], "a clean run leaves no log")
        self.assert_fat_copied(t)
        got = k.partitions(t)
        a = k.extract(self.disk, P2_START, 64 * k.MiB // k.SECTOR - P2_START, os.path.join(self.dir, "src-p2.img"))
        b = k.extract(t, got[1][0], got[1][1], os.path.join(self.dir, "dst-p2.img"))
        self.assertTrue(k.ntfs_files_equal(a, b))
        self.no_server_left()

    def test_mounted_volume_is_read_live_and_said_so(self):
        logs = os.path.join(self.dir, "logs-live")
        os.makedirs(logs, exist_ok=True)
        with attached(self.disk) as loop:
            if not os.path.exists(loop + "p2"):
                self.skipTest("partx made no partition nodes")
            with ntfs_mounted(loop + "p2", self.mnt):
                t = self.target("live.img")
                r = k.clone(loop, [t], log_dir=logs, check=1)
                self.assertEqual(r.stderr.count("TollvaneQuery fail"), 1, r.stderr)
                self.assertIn("read live", r.stderr)
        lines = log_lines(logs)
        self.assertEqual(lines.count("** TollvaneQuery fail"), 1, lines)
        self.assertIn("Tollvane is Connectted.", lines)
        self.assertEqual([l for l in lines if "VssError" in l or "Cancelled" in l], [])
        self.assert_fat_copied(t)
        self.no_server_left()

    def test_no_snapshot_reads_directly(self):
        with attached(self.disk) as loop:
            if not os.path.exists(loop + "p2"):
                self.skipTest("partx made no partition nodes")
            with ntfs_mounted(loop + "p2", self.mnt):
                t = self.target("direct.img")
                r = k.clone(loop, [t], extra=["--no-snapshot"], check=0)
                self.assertNotIn("TollvaneQuery fail", r.stderr)
                self.assertIn("read live", r.stderr)
        self.assert_fat_copied(t)


if __name__ == "__main__":
    k.main()
