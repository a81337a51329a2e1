# SPDX-License-Identifier: GPL-3.0-or-later
"""ls and extract on FAT16 and FAT32 partitions of a raw disk and of an image: the extracted tree
equals what mtools copies out of the same volume, file by file; names that would leave the
destination folder are refused; ls lists folders and single files."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
sys.path.insert(0, os.path.dirname(__file__))
import korvtest as k  # noqa: E402
from test_verify import make_fat_part, MARKER  # noqa: E402


def tree_files(root):
    """{relative path: bytes} of every regular file under root."""
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = fh.read()
    return out


class Browse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("mkfs.fat", "mcopy", "sfdisk") if not shutil.which(t)]
        if missing:
            raise unittest.SkipTest("needs %s" % ", ".join(missing))
        cls.dir = k.scratch("browse")
        d = cls.dir
        cls.disk = k.make_disk(os.path.join(d, "disk.img"), 160 * k.MiB)
        k.sfdisk(cls.disk, "label: dos\nstart=2048, size=65536, type=6\nsize=139264, type=c\n")
        cls.parts = k.partitions(cls.disk)
        for (start, sectors, _), bits in zip(cls.parts, (16, 32)):
            make_fat_part(cls.disk, start, sectors, bits)
            tree = os.path.join(d, "tree%d" % bits)
            os.makedirs(tree)
            k.populate_tree(tree, bits, files=25)
            img = k.extract(cls.disk, start, sectors, os.path.join(d, "p%d.img" % bits))
            k.run(["mcopy", "-s", "-Q", "-m", "-i", img] + [os.path.join(tree, n) for n in os.listdir(tree)] + ["::/"])
            k.copy_into(img, cls.disk, start)
        cls.image = os.path.join(d, "disk.NDM")
        k.clone(cls.disk, image=cls.image)

    def mtools_view(self, number, source_disk):
        start, sectors, _ = k.partitions(source_disk)[number - 1]
        img = k.extract(source_disk, start, sectors, os.path.join(self.dir, "view.img"))
        out = os.path.join(self.dir, "mtools%d" % number)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        k.run(["mcopy", "-s", "-n", "-m", "-i", img, "::/", out])
        os.unlink(img)
        return out

    def test_whole_volume_equals_mtools_view(self):
        exported = os.path.join(self.dir, "exported.img")
        k.cli("image", "export", self.image, exported, check=0)
        for source, layout_disk in ((self.disk, self.disk), (self.image, exported)):
            for number in (1, 2):
                with self.subTest(source=os.path.basename(source), partition=number):
                    dest = os.path.join(self.dir, "x%d" % number)
                    shutil.rmtree(dest, ignore_errors=True)
                    r = k.cli("extract", source, "%d:\\" % number, dest, check=0)
                    self.assertIn("extracted", r.stdout)
                    ours = tree_files(dest)
                    theirs = tree_files(self.mtools_view(number, layout_disk))
                    self.assertGreater(len(theirs), 20)
                    self.assertEqual(sorted(ours), sorted(theirs))
                    for name in theirs:
                        self.assertEqual(ours[name], theirs[name], name)
                    # Timestamps kept (mtools -m keeps them too; FAT has 2-second steps).
                    marker = os.path.join(dest, "docs", "marker.bin")
                    self.assertEqual(int(os.stat(marker).st_mtime) // 2,
                                     int(os.stat(os.path.join(self.mtools_view(number, layout_disk), "docs",
                                                              "marker.bin")).st_mtime) // 2)

    def test_single_file_and_folder(self):
        dest = os.path.join(self.dir, "one")
        shutil.rmtree(dest, ignore_errors=True)
        k.cli("extract", self.disk, "2:\\docs\\marker.bin", dest, check=0)
        with open(os.path.join(dest, "marker.bin"), "rb") as f:
            self.assertEqual(f.read(), MARKER * 4000)
        k.cli("extract", self.image, "1:\\DOCS\\DEEP", dest, check=0)  # short names, any case
        self.assertTrue(os.path.isfile(os.path.join(dest, "deep", "truncme.txt")))
        # A file that exists is not replaced.
        r = k.cli("extract", self.disk, "2:\\docs\\marker.bin", dest, check=1)
        self.assertIn("not replaced", r.stderr)
        k.cli("extract", self.disk, "2:\\no such file", dest, check=1)
        k.cli("extract", self.disk, "9:\\", dest, check=2)
        k.cli("extract", self.disk, "docs", dest, check=2)

    def test_ls(self):
        r = k.cli("ls", self.disk, "1:\\", check=0)
        self.assertRegex(r.stdout, r"<DIR>\s+\S+ \S+\s+docs\n")
        self.assertRegex(r.stdout, r"\s10\s+\S+ \S+\s+Long File Name.txt  \[LONGFI~1.TXT\]\n")
        j = json.loads(k.cli("ls", "--json", self.image, "2:\\docs", check=0).stdout)
        entries = {e["name"]: e for e in j["entries"]}
        self.assertEqual(entries["marker.bin"]["size"], len(MARKER) * 4000)
        self.assertTrue(entries["deep"]["folder"])
        r = k.cli("ls", self.disk, "2:\\docs\\marker.bin", check=0)
        self.assertEqual(len(r.stdout.splitlines()), 1)

    def test_names_that_leave_the_destination_are_refused(self):
        bad = os.path.join(self.dir, "bad.img")
        k.run(["cp", "--sparse=always", self.disk, bad])
        start, sectors, _ = k.partitions(bad)[0]
        # The long name "Long File Name.txt" becomes "/ong File Name.txt" (its checksum covers only
        # the short name, so the entry stays valid).
        with open(bad, "rb") as f:
            f.seek(start * k.SECTOR)
            at = f.read(sectors * k.SECTOR).find("Long Fi".encode("utf-16-le")[:10])
        self.assertGreaterEqual(at, 0)
        k.write_at(bad, start * k.SECTOR + at, "/".encode("utf-16-le"))
        dest = os.path.join(self.dir, "refused")
        shutil.rmtree(dest, ignore_errors=True)
        r = k.cli("extract", bad, "1:\\", dest, check=1)
        self.assertIn("/ong File Name.txt: name cannot be a file name here", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "ong File Name.txt")))
        self.assertIn("docs", os.listdir(dest))
        self.assertFalse([n for n in os.listdir(dest) if "ong File Name" in n])


if __name__ == "__main__":
    k.main()
