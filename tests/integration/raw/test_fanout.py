# SPDX-License-Identifier: GPL-3.0-or-later
"""Two target disks and an image in one run, an image-only target, an image restored to a disk,
and the exported image equal to a disk target of the same size."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402
from test_mbr import build_source, SRC_SIZE  # noqa: E402


class FanOut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = k.scratch("fanout")
        cls.src, cls.data = build_source(cls.dir, 6)

    def same_partitions(self, a, b):
        pa = [p for p in k.partitions(a) if p[2] not in ("5", "f")]
        pb = [p for p in k.partitions(b) if p[2] not in ("5", "f")]
        self.assertEqual(len(pa), len(pb))
        for (s, n, typ), (t, m, _) in zip(pa, pb):
            if k.read_at(a, s * k.SECTOR, 4096) == bytes(4096):
                continue  # blank: not copied
            if typ == "c":
                pa_img = k.extract(a, s, n, b + ".pa")
                pb_img = k.extract(b, t, m, b + ".pb")
                self.assertTrue(k.fat_files_equal(pa_img, pb_img))
                os.unlink(pa_img)
                os.unlink(pb_img)
                continue
            self.assertLessEqual(n, m)
            self.assertTrue(k.same_bytes(a, s * k.SECTOR, b, t * k.SECTOR, n * k.SECTOR))

    def test_two_disks_and_an_image_in_one_run(self):
        d = self.dir
        t1 = k.make_disk(os.path.join(d, "t1.img"), 300 * k.MiB)
        t2 = k.make_disk(os.path.join(d, "t2.img"), 280 * k.MiB)
        img = os.path.join(d, "both.NDM")
        k.clone(self.src, [t1, t2], image=img)
        # Both disks get the layout of the smaller one; the image has the same geometry.
        self.assertEqual(k.partitions(t1), k.partitions(t2))
        self.assertTrue(k.same_bytes(t1, 0, t2, 0, 280 * k.MiB))
        exported = os.path.join(d, "exported.raw")
        k.cli("image", "export", img, exported, check=0)
        self.assertEqual(os.path.getsize(exported), 280 * k.MiB)
        self.assertTrue(k.same_bytes(exported, 0, t2, 0, 280 * k.MiB), "exported image differs from the disk")
        self.same_partitions(self.src, exported)
        # The export keeps holes where the disk reads zeros.
        self.assertLess(os.stat(exported).st_blocks * 512, 200 * k.MiB)
        info = k.cli("image", "info", img, check=0).stdout
        self.assertIn("Layout:         MBR", info)

    def test_image_only_and_back_to_disk(self):
        d = self.dir
        img = os.path.join(d, "only.NDM")
        k.clone(self.src, image=img)
        self.assertLess(os.path.getsize(img), SRC_SIZE // 2, "unused space is not stored")
        restored = k.make_disk(os.path.join(d, "restored.img"), 260 * k.MiB)
        k.fill_pattern(restored, 0x77)
        k.clone(img, [restored])
        self.same_partitions(self.src, restored)
        self.assertEqual(k.read_at(restored, 0, 444), k.read_at(self.src, 0, 444))
        # The logical partitions behind extended boot records survive the image.
        self.assertEqual(len([p for p in k.partitions(restored) if p[2] not in ("5", "f")]), len(self.data))
        info = k.cli("info", img, check=0).stdout
        self.assertIn("(image)", info)


if __name__ == "__main__":
    k.main()
