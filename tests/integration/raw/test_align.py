# SPDX-License-Identifier: GPL-3.0-or-later
"""clone --align: a GPT source (FAT, NTFS, ext4, raw with attribute bits) and an MBR source with
an extended chain, cloned packed and aligned onto smaller and larger targets. Checked with sgdisk
-v / sfdisk, fsck.fat, the copy's own verification, and the target writes the clone makes
(strace): with --align 1M every partition starts on a 1 MiB boundary and no data write of the
copy straddles a 4 KiB boundary; packed, a GPT clone's writes do."""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402

GPT_SIZE = 256 * k.MiB
MBR_SIZE = 200 * k.MiB


def data_partitions(path):
    """The partitions of a layout without the extended container."""
    return [p for p in k.partitions(path) if p[2] not in ("5", "f", "85")]


def traced_clone(source, target, extra):
    """Runs the clone under strace; returns (writes to the target, writes of 4 KiB or more that
    straddle a 4 KiB boundary). Smaller writes are file-system and table structures (boot sectors,
    2 KiB clusters, extended boot records) whose size no alignment changes."""
    trace = target + ".trace"
    args = [k.CLI, "clone", "--source", source, "--target", target, "--yes", "--progress", "none", "--verify"]
    args += list(extra)
    env = dict(os.environ)
    # LeakSanitizer (in a sanitizer build) cannot run under ptrace; other builds ignore this.
    env["ASAN_OPTIONS"] = (env["ASAN_OPTIONS"] + ":" if env.get("ASAN_OPTIONS") else "") + "detect_leaks=0"
    r = subprocess.run(["strace", "-f", "-y", "-e", "trace=pwrite64", "-o", trace] + args,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, env=env)
    if r.returncode != 0 or not re.search(r"^Verify .*: no differences$", r.stderr, re.M):
        raise AssertionError("clone %s: exit %d\n%s" % (" ".join(extra), r.returncode, r.stderr))
    real = os.path.realpath(target)
    total = unaligned = 0
    with open(trace) as f:
        for line in f:
            m = re.search(r"pwrite64\(\d+<([^>]*)>, .*, (\d+), (\d+)\) = ", line)
            if not m or m.group(1) != real:
                continue
            total += 1
            length, offset = int(m.group(2)), int(m.group(3))
            if length >= 4096 and (offset % 4096 or length % 4096):
                unaligned += 1
    os.unlink(trace)
    return total, unaligned


@unittest.skipUnless(shutil.which("strace"), "SKIPPED: strace is not installed (scripts/setup-deps.sh installs it)")
class AlignedClone(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = k.scratch("align")
        gpt = k.make_disk(os.path.join(cls.dir, "gpt.img"), GPT_SIZE)
        k.run(["sgdisk", "-o",
               "-n", "1:2048:+40M", "-t", "1:0700", "-c", "1:fat",
               "-n", "2:0:+17M", "-t", "2:0C01", "-c", "2:fixed",
               "-n", "3:0:+60M", "-t", "3:0700", "-c", "3:ntfs",
               "-n", "4:0:+24M", "-t", "4:8300", "-c", "4:linux",
               "-A", "2:set:0", gpt])
        parts = k.partitions(gpt)
        k.make_fat(gpt, parts[0][0], parts[0][1], label="ALIGNFAT")
        k.write_at(gpt, parts[1][0] * k.SECTOR, os.urandom(17 * k.MiB))
        k.make_ntfs(gpt, parts[2][0], parts[2][1], seed=11)
        k.make_ext4(gpt, parts[3][0], parts[3][1], seed=12)
        cls.gpt = gpt
        mbr = k.make_disk(os.path.join(cls.dir, "mbr.img"), MBR_SIZE)
        k.sfdisk(mbr, "label: dos\n"
                      "start=2048, size=30MiB, type=b\n"
                      "size=25MiB, type=7\n"
                      "size=20MiB, type=83\n"
                      "type=5\n"
                      "size=30MiB, type=7\n"
                      "size=20MiB, type=b\n")
        mparts = data_partitions(mbr)
        k.make_fat(mbr, mparts[0][0], mparts[0][1], label="MBRFAT1")
        k.make_ntfs(mbr, mparts[1][0], mparts[1][1], seed=13)
        k.make_ext4(mbr, mparts[2][0], mparts[2][1], seed=14)
        k.make_ntfs(mbr, mparts[3][0], mparts[3][1], seed=15)
        k.make_fat(mbr, mparts[4][0], mparts[4][1], label="MBRFAT2")
        cls.mbr = mbr

    def test_gpt_starts_and_writes(self):
        for pct in (80, 150):
            with self.subTest(target=pct):
                size = GPT_SIZE * pct // 100 // k.MiB * k.MiB
                packed = k.make_disk(os.path.join(self.dir, "gpt-packed%d.img" % pct), size)
                aligned = k.make_disk(os.path.join(self.dir, "gpt-aligned%d.img" % pct), size)
                p_total, p_unaligned = traced_clone(self.gpt, packed, [])
                a_total, a_unaligned = traced_clone(self.gpt, aligned, ["--align", "1M"])
                print("GPT target %d %%: packed %d writes, %d of them straddle 4 KiB boundaries; --align 1M %d writes, %d"
                      % (pct, p_total, p_unaligned, a_total, a_unaligned))
                ok, text = k.sgdisk_verify(aligned)
                self.assertTrue(ok, text)
                src_parts = k.partitions(self.gpt)
                tparts = k.partitions(aligned)
                self.assertEqual(len(tparts), 4)
                for start, _, _ in tparts:
                    self.assertEqual(start % 2048, 0, tparts)
                # Fixed-size partitions (attribute bits, ext4) keep their size.
                self.assertEqual(tparts[1][1], src_parts[1][1])
                self.assertEqual(tparts[3][1], src_parts[3][1])
                self.assertEqual(k.partitions(packed)[0][0], 34)
                part = k.extract(aligned, tparts[0][0], tparts[0][1], aligned + ".fat")
                k.run(["fsck.fat", "-n", part])
                os.unlink(part)
                # Aligned, only the two partition arrays (LBA 2 and the backup's place, fixed by
                # the format) straddle a boundary; packed from LBA 34, the copies' writes do.
                self.assertLessEqual(a_unaligned, 2)
                self.assertGreater(p_unaligned, 20)
                os.unlink(packed)
                os.unlink(aligned)

    def test_mbr_chain_aligned(self):
        for align, sectors in (("4K", 8), ("1M", 2048)):
            with self.subTest(align=align):
                dst = k.make_disk(os.path.join(self.dir, "mbr-%s.img" % align), MBR_SIZE * 13 // 10 // k.MiB * k.MiB)
                total, unaligned = traced_clone(self.mbr, dst, ["--align", align])
                print("MBR --align %s: %d writes, %d of them straddle 4 KiB boundaries" % (align, total, unaligned))
                tparts = data_partitions(dst)
                self.assertEqual(len(tparts), 5)
                for start, _, _ in tparts:
                    self.assertEqual(start % sectors, 0, tparts)
                src_parts = data_partitions(self.mbr)
                self.assertEqual(tparts[2][1], src_parts[2][1], "ext4 keeps its size")
                # Only the boot track (the first 63 sectors, copied as they are) straddles one.
                self.assertLessEqual(unaligned, 1)
                os.unlink(dst)

    def test_bad_value_is_refused(self):
        dst = k.make_disk(os.path.join(self.dir, "bad.img"), MBR_SIZE)
        r = k.cli("clone", "--source", self.mbr, "--target", dst, "--yes", "--align", "3K", check=2)
        self.assertIn("--align needs 1M or 4K", r.stderr)


if __name__ == "__main__":
    k.main()
