# SPDX-License-Identifier: GPL-3.0-or-later
"""Three whole clones driven through the cloning program's window (korv_app_drive) on a simulated
machine whose system disk is a generated image (FAT32 + NTFS) and whose target is an image-backed
SATA disk: a clean clone with one folder left out, a source with an unreadable range, and a run
cancelled after the first refresh; once more under xvfb-run on the xcb platform."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402

DRIVE = os.environ.get("KORV_APP_DRIVE", "korv_app_drive")
FAT_START, FAT_SECTORS = 2048, 64 * k.MiB // k.SECTOR
NTFS_START, NTFS_SECTORS = FAT_START + FAT_SECTORS, 1100 * k.MiB // k.SECTOR
SKIPPED = "Skip"


def make_source(d):
    src = k.make_disk(os.path.join(d, "sys.img"), 1180 * k.MiB)
    k.sfdisk(src, "label: dos\nstart=%d, size=%d, type=c\nstart=%d, size=%d, type=7\n"
             % (FAT_START, FAT_SECTORS, NTFS_START, NTFS_SECTORS))
    k.make_fat(src, FAT_START, FAT_SECTORS, bits=32, label="SYSFAT")
    # NTFS: a tree, the folder the first clone leaves out, and enough data that the copy phase
    # outlasts the first refresh (800 ms).
    tmp = tempfile.mkdtemp(dir=k.TMP_ROOT)
    img, mnt = os.path.join(tmp, "part.img"), os.path.join(tmp, "mnt")
    os.makedirs(mnt)
    try:
        k.make_disk(img, NTFS_SECTORS * k.SECTOR)
        k.run(["mkntfs", "-q", "-F", "-L", "SYSNTFS", "-p", str(NTFS_START), "-H", "255", "-S", "63", img])
        k.run(["ntfs-3g", img, mnt])
        try:
            k.populate_tree(mnt, 5, files=30)
            os.makedirs(os.path.join(mnt, SKIPPED, "inner"))
            for i in range(5):
                with open(os.path.join(mnt, SKIPPED, "inner", "f%d.bin" % i), "wb") as f:
                    f.write(os.urandom(64 * 1024))
            with open(os.path.join(mnt, "big.bin"), "wb") as f:
                for _ in range(1000):
                    f.write(os.urandom(k.MiB))
        finally:
            k.run(["umount", mnt])
        k.copy_into(img, src, NTFS_START)
    finally:
        shutil.rmtree(tmp)
    return src


def mounted_tree_equal(a_img, b_img, exclude):
    tmp = tempfile.mkdtemp(dir=k.TMP_ROOT)
    mounts = []
    try:
        for i, img in enumerate((a_img, b_img)):
            m = os.path.join(tmp, str(i))
            os.makedirs(m)
            k.run(["ntfs-3g", "-o", "ro", img, m])
            mounts.append(m)
        absent = not os.path.exists(os.path.join(mounts[1], exclude))
        present = os.path.isdir(os.path.join(mounts[0], exclude))
        r = subprocess.run(["diff", "-r", "-x", exclude, mounts[0], mounts[1]], stdout=subprocess.PIPE, text=True)
        return r.returncode == 0 and absent and present, r.stdout[:2000]
    finally:
        for m in mounts:
            subprocess.run(["umount", m])
        shutil.rmtree(tmp)


class WindowClones(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = k.scratch("appwindow")
        cls.src = make_source(cls.dir)

    def setUp(self):
        self.tgt = k.make_disk(os.path.join(self.dir, "tgt.img"), 1300 * k.MiB)
        self.results = os.path.join(self.dir, "results-" + self._testMethodName)
        shutil.rmtree(self.results, ignore_errors=True)
        os.makedirs(self.results)

    def machine(self, source):
        path = os.path.join(self.dir, "machine.ini")
        with open(path, "w") as f:
            f.write("[Machine]\nSystem=Disk0\nMonitor=none\n"
                    "[Disk0]\nImage=%s\nBus=SATA\nModel=System Disk\nSerial=SYS0\n"
                    "[Disk1]\nImage=%s\nBus=SATA\nModel=Target Disk\nSerial=TGT1\n" % (source, self.tgt))
        return path

    def drive(self, mode, *extra, source=None, platform="offscreen", wrapper=()):
        env = dict(os.environ)
        env["KORVANTHEL_MACHINE"] = self.machine(source or self.src)
        env["QT_QPA_PLATFORM"] = platform
        r = subprocess.run(list(wrapper) + [DRIVE, mode, self.results] + list(extra), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=env, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = {}
        for line in r.stdout.splitlines():
            key, _, rest = line.partition(" ")
            out.setdefault(key, []).append(rest)
        msg, _, folder = out["END"][0].partition(" ")
        return int(msg), folder, out, r

    def log_of(self, folder):
        with open(os.path.join(folder, "Log.TXT"), "rb") as f:
            return f.read().decode("utf-16")

    def check_clean(self, platform="offscreen", wrapper=()):
        msg, folder, out, r = self.drive("clean", "--exclude", "2:\\%s\\" % SKIPPED, platform=platform,
                                         wrapper=wrapper)
        self.assertEqual(msg, 20044, r.stdout + r.stderr)
        self.assertTrue(out["ASKED"][0].startswith("All data on the target disk will be overwritten"), out["ASKED"])
        self.assertEqual(out["ASKED"][-1], "Clone completed.")
        self.assertEqual(os.listdir(self.results), [], "a clean run leaves no result folder")
        r = k.run(["sfdisk", "--verify", self.tgt], check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        parts = k.partitions(self.tgt)
        self.assertEqual(len(parts), 2, parts)
        fat = k.extract(self.tgt, parts[0][0], parts[0][1], os.path.join(self.dir, "t1.img"))
        src_fat = k.extract(self.src, FAT_START, FAT_SECTORS, os.path.join(self.dir, "s1.img"))
        r = k.run(["fsck.fat", "-n", fat], check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(k.fat_files_equal(src_fat, fat))
        ntfs = k.extract(self.tgt, parts[1][0], parts[1][1], os.path.join(self.dir, "t2.img"))
        src_ntfs = k.extract(self.src, NTFS_START, NTFS_SECTORS, os.path.join(self.dir, "s2.img"))
        same, diff = mounted_tree_equal(src_ntfs, ntfs, SKIPPED)
        self.assertTrue(same, "every file but the left-out folder is the same:\n" + diff)

    def test_1_clean_clone_with_a_folder_left_out(self):
        self.check_clean()

    def test_2_unreadable_range_keeps_the_folder(self):
        # The source is an image whose block holding the start of the FAT partition's allocation
        # table cannot be decoded, as a bad sector range would read.
        img = os.path.join(self.dir, "src.NDM")
        if os.path.exists(img):
            os.unlink(img)
        k.clone(self.src, image=img, extra=["--no-snapshot"], check=0)
        with open(img, "rb") as f:
            f.seek(-512, 2)
            trailer = f.read()
        import struct
        index_offset, count = struct.unpack_from("<QI", trailer, 32)
        raw = k.read_at(img, index_offset, count * 32)
        blocks = [struct.unpack_from("<QQII", raw, i * 32) for i in range(count)]
        # The image lays the partitions out again; the first FAT is the first large, compressed
        # block after the boot track (the reserved sectors before it are a small block of their own).
        hit = sorted(b for b in blocks if b[0] >= k.MiB and b[2] >= 64 * 1024 and b[3] < b[2])[:1]
        self.assertEqual(len(hit), 1, blocks[:8])
        k.write_at(img, hit[0][1], b"\xff" * hit[0][3])
        msg, folder, out, r = self.drive("clean", "--image", img)
        self.assertEqual(msg, 20045, r.stdout + r.stderr)
        self.assertIn(folder, out["TEXT"][0])
        self.assertTrue(out["TEXT"][0].startswith("Clone finished, there are error(s) during clone."))
        names = sorted(os.listdir(folder))
        self.assertIn("Log.TXT", names)
        self.assertIn("DeviceInfo.txt", names)
        self.assertIn("Korvanthel.NDM", names, "the details image of the failed partition")
        log = self.log_of(folder)
        self.assertIn("** ", log)

    def test_3_cancel_after_the_first_refresh(self):
        msg, folder, out, r = self.drive("cancel")
        self.assertTrue(out["CANCEL"][0].startswith("1 "), out["CANCEL"])
        self.assertEqual(msg, 20046, r.stdout + r.stderr)
        self.assertTrue(out["TEXT"][0].startswith("Clone aborted!"))
        self.assertIn("Do you want to cancel clone ?", out["ASKED"])
        log = self.log_of(folder)
        self.assertIn("** Clone Aborted, Error(1223) ", log)
        names = os.listdir(folder)
        self.assertNotIn("Korvanthel.NDM", names)
        self.assertIn("DeviceInfo.txt", names)
        r = k.run(["sfdisk", "--json", self.tgt], check=False)
        self.assertTrue(r.returncode != 0 or '"partitions"' not in r.stdout, "no layout on the target: " + r.stdout)

    def test_4_clean_clone_under_xvfb(self):
        if not shutil.which("xvfb-run"):
            self.skipTest("SKIPPED: xvfb-run is not installed")
        probe = subprocess.run(["xvfb-run", "-a", DRIVE], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, QT_QPA_PLATFORM="xcb"), timeout=120)
        if "could not connect" in probe.stderr or "xcb" in probe.stderr and "plugin" in probe.stderr:
            self.skipTest("SKIPPED: the xcb platform does not start here: " + probe.stderr[-300:])
        self.check_clean(platform="xcb", wrapper=("xvfb-run", "-a"))


if __name__ == "__main__":
    k.main()
