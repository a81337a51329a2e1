# SPDX-License-Identifier: GPL-3.0-or-later
"""MBR sources (1, 4 and 6 partitions, an extended chain) cloned onto same-size, smaller and
larger targets; target layouts checked with sfdisk, contents with the file-system checkers."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402

SRC_SIZE = 320 * k.MiB


def build_source(d, kind):
    src = k.make_disk(os.path.join(d, "src.img"), SRC_SIZE)
    if kind == 1:
        k.sfdisk(src, "label: dos\nstart=2048, size=100MiB, type=83, bootable\n")
    elif kind == 4:
        k.sfdisk(src, "label: dos\n"
                      "start=2048, size=40MiB, type=83, bootable\n"
                      "size=30MiB, type=7\n"
                      "size=20MiB, type=83\n"
                      "size=24MiB, type=c\n")
    else:
        k.sfdisk(src, "label: dos\n"
                      "start=2048, size=30MiB, type=83\n"
                      "size=20MiB, type=7\n"
                      "size=10MiB, type=83\n"
                      "type=5\n"
                      "size=16MiB, type=83\n"
                      "size=12MiB, type=c\n"
                      "size=10MiB, type=83\n")
    parts = k.partitions(src)
    data = [p for p in parts if p[2] not in ("5", "f", "85")]
    # Contents: ext4 and exFAT with files (copied sector by sector), FAT32 where the type says so,
    # and in the larger layouts one partition left blank (not copied).
    for i, (start, sectors, typ) in enumerate(data):
        if typ == "7":
            k.make_exfat(src, start, sectors, seed=100 + i)
        elif typ == "c":
            k.make_fat(src, start, sectors)
        elif i == len(data) - 1 and kind == 6:
            pass  # blank
        else:
            k.make_ext4(src, start, sectors, seed=i, label="p%d" % i)
    # A recognisable boot track and signature.
    boot = bytes((i * 13 + 7) & 0xFF for i in range(440))
    k.write_at(src, 0, boot)
    k.write_at(src, 440, b"\x78\x56\x34\x12")
    k.write_at(src, 512, bytes((i * 7 + 1) & 0xFF for i in range(62 * 512)))
    return src, data


def expected_starts(sizes):
    """First partition at LBA 4096, every partition preceded by a 2048-sector gap."""
    starts, cursor = [], 2048
    for s in sizes:
        cursor += 2048
        starts.append(cursor)
        cursor += s
    return starts


class MbrClone(unittest.TestCase):
    def check_target(self, src, data, dst):
        tparts = k.partitions(dst)
        tdata = [p for p in tparts if p[2] not in ("5", "f", "85")]
        self.assertEqual(len(tdata), len(data))
        self.assertEqual([p[2] for p in tdata], [p[2] for p in data])
        starts = expected_starts([p[1] for p in tdata])
        self.assertEqual([p[0] for p in tdata], starts)
        total = os.path.getsize(dst) // k.SECTOR
        lt = k.layout(dst)
        if len(data) >= 4:
            # Extended container in MBR entry 4 (sfdisk's number 4), type 0x0F, from 2048 sectors
            # before the fourth partition to the end of the disk.
            container = [p for p in lt["partitions"] if p["type"] in ("f", "5")][0]
            self.assertTrue(container["node"].endswith("4"))
            self.assertEqual(container["type"], "f")
            self.assertEqual(container["start"], starts[3] - 2048)
            self.assertEqual(container["start"] + container["size"], total)
        else:
            self.assertEqual(len(lt["partitions"]), len(data))
        # Boot flags kept.
        sboot = [p.get("bootable", False) for p in k.layout(src)["partitions"] if p["type"] not in ("5", "f")]
        tboot = [p.get("bootable", False) for p in lt["partitions"] if p["type"] not in ("5", "f")]
        self.assertEqual(sboot, tboot)
        # Disk signature, boot code and the boot track.
        self.assertEqual(k.read_at(dst, 0, 444), k.read_at(src, 0, 444))
        self.assertEqual(k.read_at(dst, 512, 62 * 512), k.read_at(src, 512, 62 * 512))
        for (s, n, typ), (t, m, _) in zip(data, tdata):
            blank = k.read_at(src, s * k.SECTOR, 4096) == bytes(4096)
            if blank:
                # Not copied; its first MiB on the target is blank (no stale header of the old disk).
                self.assertEqual(k.read_at(dst, t * k.SECTOR, k.MiB), bytes(k.MiB))
                self.assertGreaterEqual(m * k.SECTOR, 8 * k.MiB)
                continue
            part = k.extract(dst, t, m, dst + ".part")
            if typ == "c":
                # FAT is rebuilt file by file: the same files, a clean file system.
                spart = k.extract(src, s, n, dst + ".spart")
                self.assertTrue(k.fat_files_equal(spart, part), "FAT partition at %d differs" % t)
                os.unlink(spart)
            else:
                # ext4 (an unrecognised kind) keeps its exact size; exFAT may grow with the disk.
                if typ == "83":
                    self.assertEqual(m, n, "an unrecognised partition keeps its size")
                else:
                    self.assertGreaterEqual(m, n)
                self.assertTrue(k.same_bytes(src, s * k.SECTOR, dst, t * k.SECTOR, n * k.SECTOR),
                                "partition at %d differs" % t)
            if typ == "83":
                k.run(["e2fsck", "-fn", part])
            elif typ == "7":
                k.run(["fsck.exfat", "-n", part])
            elif typ == "c":
                k.run(["fsck.fat", "-n", part])
            os.unlink(part)

    def run_case(self, kind):
        d = k.scratch("mbr%d" % kind)
        src, data = build_source(d, kind)
        logs = os.path.join(d, "logs")
        os.makedirs(logs)
        for pct in (100, 60, 150):
            with self.subTest(kind=kind, target=pct):
                dst = k.make_disk(os.path.join(d, "dst%d.img" % pct), SRC_SIZE * pct // 100 // k.MiB * k.MiB)
                k.fill_pattern(dst, 0xA5)  # an old disk's content must not leak into gaps or tables
                k.clone(src, [dst], log_dir=logs)
                self.check_target(src, data, dst)
                self.assertEqual(os.listdir(logs), [], "a clean run leaves no result folder")

    def test_one_partition(self):
        self.run_case(1)

    def test_four_partitions(self):
        self.run_case(4)

    def test_extended_chain(self):
        self.run_case(6)

    def test_skipped_partition_gets_no_target_partition(self):
        d = k.scratch("mbrskip")
        src, data = build_source(d, 4)
        dst = k.make_disk(os.path.join(d, "dst.img"), SRC_SIZE)
        k.clone(src, [dst], extra=["--skip-partition", "2"])
        tdata = [p for p in k.partitions(dst) if p[2] not in ("5", "f")]
        self.assertEqual([p[2] for p in tdata], [data[0][2], data[2][2], data[3][2]])
        self.assertTrue(k.same_bytes(src, data[2][0] * k.SECTOR, dst, tdata[1][0] * k.SECTOR, data[2][1] * k.SECTOR))

    def test_disk_without_table(self):
        # A file system on the whole disk (no partition table) stays at LBA 0 and keeps its boot
        # sector: no boot track or table is written over it.
        d = k.scratch("notable")
        src = k.make_disk(os.path.join(d, "src.img"), 96 * k.MiB)
        k.run(["mkfs.fat", "-F", "32", "-n", "WHOLE", src])
        k.run(["mcopy", "-i", src, "/etc/services", "::/services"])
        for size in (96, 128):
            dst = k.make_disk(os.path.join(d, "dst%d.img" % size), size * k.MiB)
            k.fill_pattern(dst, 0x33)
            k.clone(src, [dst])
            k.run(["fsck.fat", "-n", dst])
            out = os.path.join(d, "services.%d" % size)
            k.run(["mcopy", "-n", "-i", dst, "::/services", out])
            self.assertEqual(open(out, "rb").read(), open("/etc/services", "rb").read())

    def test_small_fat_onto_a_much_larger_disk(self):
        # FAT12 and FAT16 cannot address a partition of any size: the partition grows with the
        # disk, the rebuilt file system takes the largest size its variant can hold.
        d = k.scratch("fatgrow")
        src = k.make_disk(os.path.join(d, "src.img"), 64 * k.MiB)
        k.sfdisk(src, "label: dos\nstart=2048, size=16MiB, type=1\nsize=40MiB, type=6\n")
        parts = k.partitions(src)
        k.make_fat(src, parts[0][0], parts[0][1], bits=12, label="SMALL12")
        k.make_fat(src, parts[1][0], parts[1][1], bits=16, label="SMALL16")
        dst = k.make_disk(os.path.join(d, "dst.img"), 8 << 30)
        k.clone(src, [dst])
        for (s, n, _), (t, m, _) in zip(parts, k.partitions(dst)):
            self.assertGreater(m, n)
            a = k.extract(src, s, n, os.path.join(d, "a.img"))
            # Read in place (the target partition is gigabytes of sparse space).
            with k.loop_device(dst, offset=t * k.SECTOR, size=m * k.SECTOR) as dev:
                k.run(["fsck.fat", "-n", dev])
            self.assertTrue(k.fat_files_equal(a, "%s@@%d" % (dst, t * k.SECTOR)))
            os.unlink(a)


if __name__ == "__main__":
    k.main()
