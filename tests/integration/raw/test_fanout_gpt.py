# SPDX-License-Identifier: GPL-3.0-or-later
"""A GPT source cloned onto two target disks of different sizes in one run: each disk carries a
valid GPT of its own size (sgdisk -v), with the same partitions; and the JSON form of info on
the source and on an image, compared with sfdisk -J."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402

SRC_SIZE = 96 * k.MiB


class FanOutGpt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = k.scratch("fanout_gpt")
        src = k.make_disk(os.path.join(cls.dir, "src.img"), SRC_SIZE)
        k.run(["sgdisk", "-o",
               "-n", "1:2048:+24M", "-t", "1:0700", "-c", "1:fat",
               "-n", "2:0:+16M", "-t", "2:8300", "-c", "2:raw", src])
        cls.src = src
        cls.parts = k.partitions(src)
        k.make_fat(src, cls.parts[0][0], cls.parts[0][1], bits=16, label="FANOUT")
        k.write_at(src, cls.parts[1][0] * k.SECTOR, os.urandom(16 * k.MiB))

    def test_two_sizes_each_get_their_own_gpt(self):
        small = k.make_disk(os.path.join(self.dir, "small.img"), 128 * k.MiB)
        large = k.make_disk(os.path.join(self.dir, "large.img"), 200 * k.MiB)
        k.clone(self.src, [large, small])
        for disk in (small, large):
            ok, text = k.sgdisk_verify(disk)
            self.assertTrue(ok, "%s: %s" % (os.path.basename(disk), text))
            total = os.path.getsize(disk) // k.SECTOR
            primary = k.gpt_header(disk, 1)
            backup = k.gpt_header(disk, total - 1)
            self.assertEqual(backup["signature"], b"EFI PART")
            self.assertEqual(primary["alternate"], total - 1)
            self.assertEqual(backup["my"], total - 1)
            self.assertEqual(backup["entry_lba"], total - 1 - primary["count"] * primary["entry_size"] // k.SECTOR)
            self.assertEqual(primary["array_crc"], backup["array_crc"])
        # The same partitions at the same places; no stale backup header inside the larger disk.
        self.assertEqual(k.partitions(small), k.partitions(large))
        small_total = os.path.getsize(small) // k.SECTOR
        self.assertNotEqual(k.read_at(large, (small_total - 1) * k.SECTOR, 8), b"EFI PART")
        ps = [(p["start"], p["size"], p["type"]) for p in k.layout(small)["partitions"]]
        pl = [(p["start"], p["size"], p["type"]) for p in k.layout(large)["partitions"]]
        self.assertEqual(ps, pl)

    def info_json(self, *args):
        r = k.cli(*args, check=0)
        return json.loads(r.stdout)

    def check_against_sfdisk(self, info, disk):
        table = k.layout(disk)
        self.assertEqual(info["schema"], 1)
        self.assertEqual(info["layout"], table["label"].upper())
        self.assertEqual(info["bytes_per_sector"], 512)
        self.assertIsNone(info["damage"])
        self.assertEqual(len(info["partitions"]), len(table["partitions"]))
        for n, (mine, theirs) in enumerate(zip(info["partitions"], table["partitions"]), 1):
            self.assertEqual(mine["number"], n)
            self.assertEqual(mine["start"], theirs["start"])
            self.assertEqual(mine["sectors"], theirs["size"])
            self.assertEqual(mine["type"].upper(), theirs["type"].upper())
            self.assertGreaterEqual(mine["minimum_bytes"], 0)
        fat, raw = info["partitions"]
        self.assertEqual(fat["file_system"], "FAT16")
        self.assertGreater(fat["used_bytes"], 0)
        self.assertLessEqual(fat["used_bytes"], fat["sectors"] * 512)
        self.assertGreater(fat["largest_file_system_bytes"], fat["sectors"] * 512)
        self.assertIsNone(raw["largest_file_system_bytes"])
        self.assertGreater(info["required_target_bytes"], fat["minimum_bytes"] + raw["minimum_bytes"])

    def test_info_json_matches_sfdisk(self):
        info = self.info_json("info", "--json", self.src)
        self.assertEqual(info["source"], self.src)
        self.assertFalse(info["is_image"])
        self.assertEqual(info["sectors"], SRC_SIZE // k.SECTOR)
        self.check_against_sfdisk(info, self.src)
        # jq reads it as well, when it is there.
        if subprocess.run(["sh", "-c", "command -v jq"], stdout=subprocess.DEVNULL).returncode == 0:
            r = k.run(["sh", "-c", "%s info --json %s | jq -r '.partitions[0].start'" % (k.CLI, self.src)])
            self.assertEqual(int(r.stdout), k.layout(self.src)["partitions"][0]["start"])

    def test_image_info_json(self):
        img = os.path.join(self.dir, "src.NDM")
        k.clone(self.src, image=img)
        info = self.info_json("image", "info", "--json", img)
        self.assertTrue(info["is_image"])
        self.assertGreater(info["image"]["blocks"], 0)
        self.assertLessEqual(info["image"]["stored_bytes"], info["image"]["data_bytes"])
        exported = os.path.join(self.dir, "exported.raw")
        k.cli("image", "export", img, exported, check=0)
        self.check_against_sfdisk(info, exported)

    def test_bad_json_arguments_are_refused(self):
        for args in (("info", "--json"), ("info", "--jsn", self.src), ("image", "info", "--json")):
            self.assertEqual(k.cli(*args).returncode, 2, args)


if __name__ == "__main__":
    k.main()
