# SPDX-License-Identifier: GPL-3.0-or-later
"""verify after real clones (FAT16, FAT32, NTFS, a partition copied sector by sector, MBR with
extended boot records, GPT, two targets and an image), then one fault put into a copy at a time:
each is reported with its path or structure and exit status 1."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402

MARKER = b"VERIFY-MARKER-0123456789abcdef-"
DISK = 260 * k.MiB
# MBR: 1 FAT16, 2 NTFS, 3 ext4 (copied sector by sector), extended: 4 FAT32, 5 FAT16 (numbered as
# the used entries).
MBR_SCRIPT = """label: dos
start=2048, size=65536, type=6
size=81920, type=7
size=32768, type=83
type=f
size=139264, type=c
size=65536, type=6
"""


def fat_tree(img):
    """Adds the files the fault cases touch to a FAT volume image (mtools)."""
    tmp = tempfile.mkdtemp(dir=k.TMP_ROOT)
    try:
        os.makedirs(os.path.join(tmp, "docs", "deep"))
        with open(os.path.join(tmp, "docs", "marker.bin"), "wb") as f:
            f.write(MARKER * 4000)
        with open(os.path.join(tmp, "docs", "deep", "truncme.txt"), "wb") as f:
            f.write(b"x" * 10000)
        with open(os.path.join(tmp, "Long File Name.txt"), "wb") as f:
            f.write(b"long name\n")
        k.run(["mcopy", "-s", "-Q", "-i", img, os.path.join(tmp, "docs"), os.path.join(tmp, "Long File Name.txt"),
               "::/"])
    finally:
        shutil.rmtree(tmp)


def make_fat_part(disk, start, sectors, bits):
    tmp = tempfile.mkdtemp(dir=k.TMP_ROOT)
    try:
        img = k.make_disk(os.path.join(tmp, "p.img"), sectors * k.SECTOR)
        k.run(["mkfs.fat", "-F", str(bits), "-n", "VERIFY", img])
        fat_tree(img)
        k.copy_into(img, disk, start)
    finally:
        shutil.rmtree(tmp)


class NtfsMount:
    """A partition of a disk file mounted read-write through ntfs-3g (copied out and back)."""

    def __init__(self, disk, start, sectors):
        self.disk, self.start, self.sectors = disk, start, sectors

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(dir=k.TMP_ROOT)
        self.img = k.extract(self.disk, self.start, self.sectors, os.path.join(self.tmp, "p.img"))
        self.mnt = os.path.join(self.tmp, "mnt")
        os.makedirs(self.mnt)
        k.run(["ntfs-3g", "-o", "streams_interface=xattr", self.img, self.mnt])
        return self.mnt

    def __exit__(self, *exc):
        k.run(["umount", self.mnt])
        if exc[0] is None:
            k.copy_into(self.img, self.disk, self.start)
        shutil.rmtree(self.tmp)


def make_ntfs_part(disk, start, sectors):
    tmp = tempfile.mkdtemp(dir=k.TMP_ROOT)
    try:
        img = k.make_disk(os.path.join(tmp, "p.img"), sectors * k.SECTOR)
        k.run(["mkntfs", "-q", "-F", "-L", "VNTFS", "-p", str(start), "-H", "255", "-S", "63", img])
        k.copy_into(img, disk, start)
    finally:
        shutil.rmtree(tmp)
    with NtfsMount(disk, start, sectors) as m:
        k.populate_tree(m, 31, files=20)
        os.makedirs(os.path.join(m, "docs", "deep"))
        with open(os.path.join(m, "docs", "marker.bin"), "wb") as f:
            f.write(MARKER * 4000)
        with open(os.path.join(m, "docs", "deep", "truncme.txt"), "wb") as f:
            f.write(b"y" * 20000)
        with open(os.path.join(m, "docs", "streams.txt"), "wb") as f:
            f.write(b"main data")
        os.setxattr(os.path.join(m, "docs", "streams.txt"), "user.Zone.Identifier", b"[ZoneTransfer]\r\nZoneId=3\r\n")
        os.link(os.path.join(m, "docs", "marker.bin"), os.path.join(m, "marker-link.bin"))
        with open(os.path.join(m, "sparse.bin"), "wb") as f:
            f.write(b"head")
            f.seek(8 * k.MiB)
            f.write(b"tail")
        # Left out by every copy: never compared.
        with open(os.path.join(m, "pagefile.sys"), "wb") as f:
            f.write(b"\0" * 65536)


def verify(source, copy, *extra, image=False, check=None):
    r = k.cli("verify", "--source", source, "--image" if image else "--target", copy, *extra, check=check)
    return r


def find(path, needle):
    """Byte offset of the first occurrence of needle in a file."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(needle)
    assert at >= 0, "%s not found in %s" % (needle, path)
    return at


class Verify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("mkfs.fat", "mcopy", "mkntfs", "ntfs-3g", "sfdisk", "sgdisk", "mkfs.ext4") if not shutil.which(t)]
        if missing or os.geteuid() != 0:
            raise unittest.SkipTest("needs root and %s" % ", ".join(missing or ["its tools"]))
        cls.dir = k.scratch("verify")
        d = cls.dir
        cls.src = k.make_disk(os.path.join(d, "src.img"), DISK)
        k.sfdisk(cls.src, MBR_SCRIPT)
        cls.parts = k.partitions(cls.src)  # (start, sectors, type), the extended entry included
        by_type = [p for p in cls.parts if p[2] not in ("5", "f")]
        cls.p = dict(zip((1, 2, 3, 4, 5), by_type))
        make_fat_part(cls.src, cls.p[1][0], cls.p[1][1], 16)
        make_ntfs_part(cls.src, cls.p[2][0], cls.p[2][1])
        k.make_ext4(cls.src, cls.p[3][0], cls.p[3][1], 5)
        make_fat_part(cls.src, cls.p[4][0], cls.p[4][1], 32)
        make_fat_part(cls.src, cls.p[5][0], cls.p[5][1], 16)
        cls.t1 = k.make_disk(os.path.join(d, "t1.img"), 300 * k.MiB)
        cls.t2 = k.make_disk(os.path.join(d, "t2.img"), 240 * k.MiB)
        cls.image = os.path.join(d, "copy.NDM")
        k.clone(cls.src, [cls.t1, cls.t2], image=cls.image)

    def fresh(self, name):
        """A private copy of the first target for one fault."""
        path = os.path.join(self.dir, name)
        k.run(["cp", "--sparse=always", self.t1, path])
        return path

    def target_part(self, disk, number):
        used = [p for p in k.partitions(disk) if p[2] not in ("5", "f")]
        return used[number - 1]

    def assert_reported(self, copy, part, needle, *extra):
        r = verify(self.src, copy, *extra, check=1)
        lines = [l for l in r.stdout.splitlines() if l.startswith(part)]
        self.assertTrue(any(needle in l for l in lines), "no %r line naming %r:\n%s" % (part, needle, r.stdout))
        self.assertRegex(r.stdout.splitlines()[-1], r"^verified \d+ partitions, .*: \d+ differences?$")
        return r

    def test_clean_copies_have_no_differences(self):
        for copy, image in ((self.t1, False), (self.t2, False), (self.image, True)):
            r = verify(self.src, copy, image=image, check=0)
            self.assertRegex(r.stdout, r"verified 5 partitions, [\d,]+ files, .*: no differences\n$", copy)
        r = k.cli("verify", "--json", "--source", self.src, "--target", self.t1, check=0)
        j = json.loads(r.stdout)
        self.assertEqual(j["differences"], [])
        self.assertEqual(j["partitions"], 5)
        self.assertGreater(j["files"], 20)

    def test_skip_and_exclude_follow_the_clone(self):
        d = self.dir
        t = k.make_disk(os.path.join(d, "skip.img"), 300 * k.MiB)
        k.clone(self.src, [t], extra=["--skip-partition", "3", "--exclude", "1:\\docs\\deep\\"])
        verify(self.src, t, "--skip-partition", "3", "--exclude", "1:\\docs\\deep\\", check=0)
        # Without the same exclusion the missing folder is a difference.
        r = verify(self.src, t, "--skip-partition", "3", check=1)
        self.assertIn("partition 1: \\docs\\deep: folder missing on the target", r.stdout)

    def test_nothing_to_compare_is_refused(self):
        r = verify(self.src, self.t1, *sum((["--skip-partition", str(n)] for n in (1, 2, 3, 4, 5)), []), check=2)
        self.assertIn("no partition to compare", r.stdout + r.stderr)
        k.cli("verify", "--source", self.src, check=2)
        k.cli("verify", "--source", self.src, "--target", self.t1, "--image", self.image, check=2)

    def test_flipped_byte_in_file_data(self):
        for number, path in ((1, "\\docs\\marker.bin"), (2, "\\docs\\marker.bin"), (4, "\\docs\\marker.bin")):
            copy = self.fresh("flip%d.img" % number)
            start, sectors, _ = self.target_part(copy, number)
            at = start * k.SECTOR + find_in_range(copy, start * k.SECTOR, sectors * k.SECTOR, MARKER) + 7
            b = k.read_at(copy, at, 1)
            k.write_at(copy, at, bytes([b[0] ^ 0x01]))
            r = self.assert_reported(copy, "partition %d: %s" % (number, path), "content differs from byte 7")
            os.unlink(copy)

    def test_raw_partition_byte(self):
        copy = self.fresh("raw.img")
        start, sectors, _ = self.target_part(copy, 3)
        at = start * k.SECTOR + 5 * k.MiB + 3
        b = k.read_at(copy, at, 1)
        k.write_at(copy, at, bytes([b[0] ^ 0xFF]))
        self.assert_reported(copy, "partition 3", "partition bytes differ from byte %d" % (5 * k.MiB + 3))

    def test_truncated_renamed_and_stream_faults_on_ntfs(self):
        cases = [
            ("truncated", lambda m: os.truncate(os.path.join(m, "docs", "deep", "truncme.txt"), 100),
             "partition 2: \\docs\\deep\\truncme.txt", "size 20000 bytes on the source, 100 on the target"),
            ("renamed", lambda m: os.rename(os.path.join(m, "docs", "deep", "truncme.txt"),
                                            os.path.join(m, "docs", "deep", "renamed.txt")),
             "partition 2: \\docs\\deep\\truncme.txt", "file missing on the target"),
            ("stream", lambda m: os.removexattr(os.path.join(m, "docs", "streams.txt"), "user.Zone.Identifier"),
             "partition 2: \\docs\\streams.txt:Zone.Identifier", "named stream missing on the target"),
            ("hardlink", lambda m: (os.unlink(os.path.join(m, "marker-link.bin")),
                                    shutil.copy(os.path.join(m, "docs", "marker.bin"),
                                                os.path.join(m, "marker-link.bin"))),
             "partition 2: \\", "hard link"),
        ]
        for name, change, where, needle in cases:
            with self.subTest(name):
                copy = self.fresh("ntfs-%s.img" % name)
                start, sectors, _ = self.target_part(copy, 2)
                with NtfsMount(copy, start, sectors) as m:
                    change(m)
                self.assert_reported(copy, where, needle)
                os.unlink(copy)

    def test_truncated_and_renamed_on_fat(self):
        cases = [
            ("truncated", b"TRUNCME TXT", lambda e: e[:28] + (100).to_bytes(4, "little"),
             "partition 4: \\docs\\deep\\truncme.txt", "size 10000 bytes on the source, 100 on the target"),
            ("renamed", b"TRUNCME TXT", lambda e: b"TRUNCMF TXT" + e[11:],
             "partition 4: \\docs\\deep\\truncme.txt", "file missing on the target"),
        ]
        for name, short, change, where, needle in cases:
            with self.subTest(name):
                copy = self.fresh("fat-%s.img" % name)
                start, sectors, _ = self.target_part(copy, 4)
                at = start * k.SECTOR + find_in_range(copy, start * k.SECTOR, sectors * k.SECTOR, short)
                k.write_at(copy, at, change(k.read_at(copy, at, 32)))
                self.assert_reported(copy, where, needle)
                os.unlink(copy)

    def test_broken_ebr_link(self):
        copy = self.fresh("ebr.img")
        mbr = k.read_at(copy, 0, 512)
        ext = int.from_bytes(mbr[446 + 48 + 8:446 + 48 + 12], "little")
        ebr1 = k.read_at(copy, ext * k.SECTOR, 512)
        self.assertEqual(ebr1[446 + 16 + 4], 0x05, "the first EBR links to a second one")
        # The link now points beyond the extended partition.
        k.write_at(copy, ext * k.SECTOR + 446 + 16 + 8, (0x7FFFFFF0).to_bytes(4, "little"))
        r = self.assert_reported(copy, "partition table", "EBR at LBA %d: the link to the next EBR" % ext)
        self.assertIn("partition 5: no target partition", r.stdout)

    def test_gpt_copy_and_damaged_backup_array(self):
        d = self.dir
        src = k.make_disk(os.path.join(d, "gsrc.img"), 120 * k.MiB)
        k.run(["sgdisk", "-o", "-n", "1:2048:+40M", "-t", "1:0700", "-n", "2:0:+16M", "-t", "2:8300", src])
        (s1, n1, _), (s2, n2, _) = k.partitions(src)
        make_fat_part(src, s1, n1, 16)
        k.make_ext4(src, s2, n2, 9)
        t = k.make_disk(os.path.join(d, "gt.img"), 150 * k.MiB)
        k.clone(src, [t])
        r = verify(src, t, check=0)
        self.assertIn("verified 2 partitions", r.stdout)
        h = k.gpt_header(t, (150 * k.MiB) // k.SECTOR - 1)
        at = h["entry_lba"] * k.SECTOR + 3
        b = k.read_at(t, at, 1)
        k.write_at(t, at, bytes([b[0] ^ 0x10]))
        r = self.assert_reported(t, "partition table", "backup GPT partition array")
        self.assertNotIn("primary GPT", r.stdout)


def find_in_range(path, offset, length, needle):
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(length)
    at = data.find(needle)
    assert at >= 0, "%r not found" % needle
    return at


if __name__ == "__main__":
    k.main()
