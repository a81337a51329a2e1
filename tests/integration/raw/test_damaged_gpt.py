# SPDX-License-Identifier: GPL-3.0-or-later
"""GPT sources whose tables fail their checks (made with sgdisk, then damaged byte by byte): clone
refuses them before writing and leaves no result folder; info names the damage instead of listing
partitions."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402

SRC_SIZE = 64 * k.MiB


def flip(path, offset):
    b = k.read_at(path, offset, 1)
    k.write_at(path, offset, bytes([b[0] ^ 1]))


class DamagedGpt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = k.scratch("damagedgpt")
        cls.good = k.make_disk(os.path.join(cls.dir, "good.img"), SRC_SIZE)
        k.run(["sgdisk", "-o", "-n", "1:2048:+16M", "-t", "1:8300", "-n", "2:0:+8M", "-t", "2:0700", cls.good])
        k.write_at(cls.good, 2048 * k.SECTOR, os.urandom(k.MiB))
        ok, text = k.sgdisk_verify(cls.good)
        assert ok, text

    def damaged(self, name, offsets):
        path = os.path.join(self.dir, name)
        with open(self.good, "rb") as f, open(path, "wb") as g:
            g.write(f.read())
        for off in offsets:
            flip(path, off)
        # sgdisk, loading the disk, rebuilds a damaged main header from the backup and says so.
        ok, text = k.sgdisk_verify(path)
        self.assertTrue(not ok or "invalid main GPT header" in text, "sgdisk finds %s sound" % name)
        return path

    def test_damaged_gpts_are_refused_and_named(self):
        total = SRC_SIZE // k.SECTOR
        backup_array = k.gpt_header(self.good, total - 1)["entry_lba"]
        cases = [
            # name, byte offsets to flip, fragments of the message
            ("primary-array.img", [2 * k.SECTOR + 40],
             ["GPT partition array checksum mismatch (primary GPT)", "backup GPT is intact"]),
            ("primary-header.img", [k.SECTOR + 60],
             ["GPT header checksum mismatch (primary GPT)", "backup GPT is intact"]),
            ("both-arrays.img", [2 * k.SECTOR + 40, backup_array * k.SECTOR + 40],
             ["GPT partition array checksum mismatch (primary GPT)",
              "backup GPT is damaged too: partition array checksum mismatch"]),
        ]
        for name, offsets, fragments in cases:
            with self.subTest(source=name):
                src = self.damaged(name, offsets)
                t = k.make_disk(os.path.join(self.dir, "t-" + name), SRC_SIZE)
                k.fill_pattern(t, 0x42)
                logs = os.path.join(self.dir, "logs-" + name)
                os.makedirs(logs)
                r = k.clone(src, [t], check=2, log_dir=logs)
                for f in fragments:
                    self.assertIn(f, r.stderr)
                self.assertEqual(os.listdir(logs), [], "a refused run leaves no result folder")
                self.assertEqual(k.read_at(t, 0, k.MiB), b"\x42" * k.MiB, "the target was written")
                r = k.cli("info", src, check=1)
                self.assertIn("Partition table: damaged", r.stdout)
                for f in fragments:
                    self.assertIn(f, r.stdout)
                self.assertNotIn("0xEE", r.stdout)
                self.assertNotIn("Required target size", r.stdout)
                # The JSON form carries the same damage text and no partitions.
                r = k.cli("info", "--json", src, check=1)
                info = json.loads(r.stdout)
                for f in fragments:
                    self.assertIn(f, info["damage"])
                self.assertEqual(info["partitions"], [])
                self.assertIsNone(info["layout"])
                self.assertIsNone(info["disk_guid"])
                self.assertIsNone(info["required_target_bytes"])
                self.assertEqual(info["sectors"], total)

    def test_repaired_source_clones(self):
        # What the message advises: sgdisk rewrites both copies from the intact backup.
        src = self.damaged("repaired.img", [2 * k.SECTOR + 40])
        k.run(["sgdisk", "-e", src], check=False)
        ok, text = k.sgdisk_verify(src)
        self.assertTrue(ok, text)
        t = k.make_disk(os.path.join(self.dir, "t-repaired.img"), SRC_SIZE)
        k.clone(src, [t], check=0)
        self.assertEqual(len(k.partitions(t)), 2)

    def test_sound_gpt_info_lists_no_protective_entry(self):
        r = k.cli("info", self.good, check=0)
        self.assertNotIn("Partition table: damaged", r.stdout)
        self.assertIn("Layout:         GPT", r.stdout)
        self.assertNotIn("0xEE", r.stdout)


if __name__ == "__main__":
    k.main()
