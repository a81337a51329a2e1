# SPDX-License-Identifier: GPL-3.0-or-later
"""A source whose partition's first sector cannot be read, and what a new user meets first on the
command line (the version, a directory given as a disk)."""
import os
import re
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "..")


def image_index(path):
    """(disk offset, file offset, disk length, stored length) of every block of a .NDM image."""
    trailer = k.read_at(path, os.path.getsize(path) - 512, 512)
    assert trailer[:16] == b"Norv Disk Image "
    index_offset, count = struct.unpack_from("<QI", trailer, 32)
    raw = k.read_at(path, index_offset, count * 32)
    return [struct.unpack_from("<QQII", raw, i * 32) for i in range(count)]


class UnreadableBootSector(unittest.TestCase):
    def test_partition_whose_first_sector_cannot_be_read_is_reported(self):
        # The source is an image whose block holding the first partition's first sector is damaged:
        # the read fails (LZO stream cannot be decoded) exactly as a bad sector would. The second
        # partition is sound.
        d = k.scratch("unreadableboot")
        raw = k.make_disk(os.path.join(d, "raw.img"), 64 * k.MiB)
        k.sfdisk(raw, "label: dos\nstart=2048, size=16MiB, type=83\nstart=36864, size=8MiB, type=83\n")
        k.write_at(raw, 2048 * k.SECTOR, b"compressible partition content. " * (16 * k.MiB // 32))
        second = os.urandom(8 * k.MiB)
        k.write_at(raw, 36864 * k.SECTOR, second)
        img = os.path.join(d, "src.NDM")
        k.clone(raw, image=img)
        exported = os.path.join(d, "exported.img")
        k.cli("image", "export", img, exported, check=0)
        start = k.partitions(exported)[0][0]
        block = [e for e in image_index(img) if e[0] <= start * k.SECTOR < e[0] + e[2]]
        self.assertEqual(len(block), 1)
        disk_off, file_off, disk_len, stored = block[0]
        self.assertLess(stored, disk_len, "the block must be compressed for the damage to show")
        k.write_at(img, file_off, b"\xff" * stored)

        r = k.cli("info", img, check=0)
        self.assertRegex(r.stdout, r"\n1 .* other ")

        t = k.make_disk(os.path.join(d, "t.img"), 64 * k.MiB)
        logs = os.path.join(d, "logs")
        os.makedirs(logs)
        k.fill_pattern(t, 0x42)
        r = k.clone(img, [t], check=1, log_dir=logs)
        self.assertNotIn("Clone completed", r.stderr)
        folders = os.listdir(logs)
        self.assertEqual(len(folders), 1)
        with open(os.path.join(logs, folders[0], "Log.TXT"), "rb") as f:
            log = f.read().decode("utf-16")
        self.assertIn("** DriveRead fail, LBA=[%d]" % start, log)
        # The line found while the selection was built comes first, before the run's own lines.
        self.assertLess(log.index("DriveRead fail"), log.index("Clone Prepare"))
        # The partition is copied sector by sector; the copy meets the unreadable sector and says
        # so, and the run goes on with the other partition and writes the layout.
        self.assertNotIn("Create DriveCloneObject", log)
        self.assertIn("** CopySectors read fail", log)
        self.assertIn("CopySectors read fail", r.stderr)
        self.assertIn("Clone Stop", log)
        parts = k.partitions(t)
        self.assertEqual(len(parts), 2, parts)
        self.assertEqual(parts[1][1], 8 * k.MiB // k.SECTOR)
        self.assertEqual(k.read_at(t, parts[1][0] * k.SECTOR, len(second)), second,
                         "the sound partition was not copied")
        # The failed partition's target starts blank: nothing mounts a half-copied volume.
        self.assertEqual(k.read_at(t, parts[0][0] * k.SECTOR, k.SECTOR), bytes(k.SECTOR))


class CommandLine(unittest.TestCase):
    def test_version(self):
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            cmake = f.read()
        version = re.search(r"project\(\w+ VERSION ([0-9.]+)", cmake).group(1)
        lzo = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "liblzo2-2"], stdout=subprocess.PIPE,
                             text=True).stdout.split("-")[0]
        for arg in ("--version", "version"):
            with self.subTest(arg=arg):
                r = k.cli(arg, check=0)
                lines = r.stdout.splitlines()
                self.assertEqual(lines[0], "korvanthel-cli " + version)
                self.assertTrue(lines[1].startswith("LZO "), r.stdout)
                if lzo:
                    self.assertEqual(lines[1], "LZO " + lzo)
        k.cli("--version", "extra", check=2)

    def test_directory_is_named_as_such(self):
        d = k.scratch("dirargs")
        folder = os.path.join(d, "folder")
        os.makedirs(folder)
        disk = k.make_disk(os.path.join(d, "disk.img"), 64 * k.MiB)
        k.sfdisk(disk, "label: dos\nstart=2048, size=16MiB, type=83\n")
        target = k.make_disk(os.path.join(d, "t.img"), 64 * k.MiB)
        cases = [
            (["info", folder], "%s is a directory" % folder),
            (["clone", "--source", folder, "--target", target, "--yes"], "source %s is a directory" % folder),
            (["clone", "--source", disk, "--target", folder, "--yes"], "target %s is a directory" % folder),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = k.cli(*args, check=2)
                self.assertIn(text, r.stderr)
                self.assertNotIn("parameter is incorrect", r.stderr)


if __name__ == "__main__":
    k.main()
