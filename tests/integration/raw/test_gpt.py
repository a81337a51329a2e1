# SPDX-License-Identifier: GPL-3.0-or-later
"""GPT sources made with sgdisk (one partition with attribute bits) cloned onto same-size,
smaller and larger targets; checked with sgdisk -v and the header fields."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402

SRC_SIZE = 256 * k.MiB


def sgdisk_info(path, n):
    out = k.run(["sgdisk", "-i", str(n), path]).stdout
    info = {}
    for line in out.splitlines():
        if ":" in line:
            key, value = line.split(":", 1)
            info[key.strip()] = value.strip()
    return info


class GptClone(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = k.scratch("gpt")
        src = k.make_disk(os.path.join(cls.dir, "src.img"), SRC_SIZE)
        k.run(["sgdisk", "-o",
               "-n", "1:2048:+32M", "-t", "1:EF00", "-c", "1:EFI system",
               "-n", "2:0:+16M", "-t", "2:0C01", "-c", "2:reserved",
               "-n", "3:0:+48M", "-t", "3:8300", "-c", "3:linux data",
               "-n", "4:0:+24M", "-t", "4:0700", "-c", "4:shared",
               "-A", "2:set:0", "-A", "2:set:63", src])
        cls.src = src
        cls.parts = k.partitions(src)
        k.make_fat(src, cls.parts[0][0], cls.parts[0][1], label="EFI")
        k.write_at(src, cls.parts[1][0] * k.SECTOR, os.urandom(16 * k.MiB))  # raw bytes, fixed size
        k.make_ext4(src, cls.parts[2][0], cls.parts[2][1], seed=3)
        k.make_exfat(src, cls.parts[3][0], cls.parts[3][1], seed=4)
        k.write_at(src, 0, bytes((i * 3) & 0xFF for i in range(440)))  # protective MBR boot code

    def check(self, dst):
        ok, text = k.sgdisk_verify(dst)
        self.assertTrue(ok, text)
        total = os.path.getsize(dst) // k.SECTOR
        primary = k.gpt_header(dst, 1)
        backup = k.gpt_header(dst, total - 1)
        self.assertEqual(primary["signature"], b"EFI PART")
        self.assertEqual(primary["alternate"], total - 1)
        self.assertEqual(backup["my"], total - 1)
        self.assertEqual(backup["entry_lba"], total - 1 - primary["count"] * primary["entry_size"] // k.SECTOR)
        src_primary = k.gpt_header(self.src, 1)
        self.assertEqual(primary["guid"], src_primary["guid"])
        tparts = k.partitions(dst)
        self.assertEqual(len(tparts), 4)
        # Packed from LBA 34 without gaps, in source order.
        self.assertEqual(tparts[0][0], 34)
        for a, b in zip(tparts, tparts[1:]):
            self.assertEqual(b[0], a[0] + a[1])
        for n in range(1, 5):
            si, ti = sgdisk_info(self.src, n), sgdisk_info(dst, n)
            for key in ("Partition GUID code", "Partition unique GUID", "Attribute flags", "Partition name"):
                self.assertEqual(si[key], ti[key], "partition %d %s" % (n, key))
        # The partition with attribute bits and the unrecognised (ext4) one keep their exact size;
        # exFAT may grow with the disk, never shrink.
        for i in (1, 2):
            self.assertEqual(tparts[i][1], self.parts[i][1])
        self.assertGreaterEqual(tparts[3][1], self.parts[3][1])
        for i in range(4):
            n = min(self.parts[i][1], tparts[i][1])
            if i == 0:
                continue  # FAT: copied at file level once that strategy exists; checked by fsck below
            self.assertTrue(k.same_bytes(self.src, self.parts[i][0] * k.SECTOR, dst, tparts[i][0] * k.SECTOR,
                                         n * k.SECTOR), "partition %d differs" % (i + 1))
        part = k.extract(dst, tparts[0][0], tparts[0][1], dst + ".efi")
        k.run(["fsck.fat", "-n", part])
        spart = k.extract(self.src, self.parts[0][0], self.parts[0][1], dst + ".sefi")
        self.assertTrue(k.fat_files_equal(spart, part))
        os.unlink(part)
        os.unlink(spart)
        self.assertEqual(k.read_at(dst, 0, 440), k.read_at(self.src, 0, 440))

    def test_targets(self):
        for pct in (100, 60, 150):
            with self.subTest(target=pct):
                dst = k.make_disk(os.path.join(self.dir, "dst%d.img" % pct), SRC_SIZE * pct // 100 // k.MiB * k.MiB)
                k.fill_pattern(dst, 0x5A)
                k.clone(self.src, [dst])
                self.check(dst)

    def test_too_small_target_is_refused_before_writing(self):
        dst = k.make_disk(os.path.join(self.dir, "tiny.img"), 100 * k.MiB)
        k.fill_pattern(dst, 0x3C)
        r = k.clone(self.src, [dst], check=2)
        self.assertIn("too small", r.stderr)
        with open(dst, "rb") as f:
            self.assertEqual(set(f.read()), {0x3C})


class SfdiskGptClone(unittest.TestCase):
    """fdisk and sfdisk start a GPT's usable area at LBA 2048 by default: such a disk is a GPT
    source like any other."""

    def test_default_sfdisk_gpt_is_cloned(self):
        d = k.scratch("gpt-sfdisk")
        src = k.make_disk(os.path.join(d, "src.img"), 64 * k.MiB)
        subprocess.run(["sfdisk", "-q", src], input="label: gpt\nsize=24MiB, type=L\nsize=16MiB, type=L\n",
                       text=True, check=True)
        self.assertEqual(k.gpt_header(src, 1)["first_usable"], 2048)
        parts = k.partitions(src)
        k.make_ext4(src, parts[0][0], parts[0][1], seed=5)
        k.write_at(src, parts[1][0] * k.SECTOR, os.urandom(16 * k.MiB))
        info = json.loads(k.run([k.CLI, "info", "--json", src]).stdout)
        self.assertIsNone(info["damage"])
        self.assertEqual(info["layout"], "GPT")
        self.assertEqual(len(info["partitions"]), 2)
        dst = k.make_disk(os.path.join(d, "dst.img"), 80 * k.MiB)
        k.clone(src, [dst])
        ok, text = k.sgdisk_verify(dst)
        self.assertTrue(ok, text)
        tparts = k.partitions(dst)
        self.assertEqual(len(tparts), 2)
        self.assertEqual(tparts[0][0], 34)
        for sp, tp in zip(parts, tparts):
            self.assertEqual(tp[1], sp[1])  # ext4 and unrecognised data keep their exact size
            self.assertTrue(k.same_bytes(src, sp[0] * k.SECTOR, dst, tp[0] * k.SECTOR, sp[1] * k.SECTOR))


if __name__ == "__main__":
    k.main()
