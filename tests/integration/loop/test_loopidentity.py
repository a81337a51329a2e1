# SPDX-License-Identifier: GPL-3.0-or-later
"""The same disk reached through a loop device and its backing file, partitions given as disks, and
image targets that cannot or may not be written: each refused before anything is written, or read
with a warning. Real loop devices (losetup, partx -a) and ntfs-3g FUSE mounts."""
import contextlib
import hashlib
import os
import pty
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402

P2_START = 43008  # sectors; partition 2 (NTFS) starts here


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(k.MiB), b""):
            h.update(block)
    return h.hexdigest()


def missing_tools():
    if os.geteuid() != 0:
        return "loop devices and mounts need root"
    for tool in ("losetup", "partx", "sfdisk", "mkntfs", "ntfs-3g"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse for ntfs-3g"
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices"
    return None


@contextlib.contextmanager
def attached(backing):
    """A loop device over a file or device with its partition nodes (partx -a); detached on exit."""
    dev = k.run(["losetup", "-f", "--show", backing]).stdout.strip()
    try:
        subprocess.run(["partx", "-a", dev], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        yield dev
    finally:
        subprocess.run(["partx", "-d", dev], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["losetup", "-d", dev])


@contextlib.contextmanager
def ntfs_mounted(device, mnt, read_only=False):
    os.makedirs(mnt, exist_ok=True)
    k.run(["ntfs-3g"] + (["-o", "ro"] if read_only else []) + [device, mnt])
    try:
        yield mnt
    finally:
        subprocess.run(["umount", mnt])


class LoopIdentity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = missing_tools()
        if why:
            raise unittest.SkipTest(why)
        cls.dir = k.scratch("loopidentity")
        # disk.img: partition 1 random bytes (sector copy), partition 2 NTFS.
        cls.disk = k.make_disk(os.path.join(cls.dir, "disk.img"), 64 * k.MiB)
        k.sfdisk(cls.disk, "label: dos\nstart=2048, size=40960, type=83\nstart=%d, type=7\n" % P2_START)
        k.write_at(cls.disk, 2048 * k.SECTOR, os.urandom(k.MiB))
        k.make_ntfs(cls.disk, P2_START, 64 * k.MiB // k.SECTOR - P2_START, seed=5)
        # src.img: a second valid source with one partition.
        cls.src = k.make_disk(os.path.join(cls.dir, "src.img"), 32 * k.MiB)
        k.sfdisk(cls.src, "label: dos\nstart=2048, size=16384, type=83\n")
        k.write_at(cls.src, 2048 * k.SECTOR, os.urandom(k.MiB))
        cls.mnt = os.path.join(cls.dir, "mnt")

    def fresh_target(self, name, size=96 * k.MiB):
        t = k.make_disk(os.path.join(self.dir, name), size)
        k.fill_pattern(t, 0x42)
        return t

    def assert_refused(self, args, wanted, untouched):
        """Runs clone with args; exit 2, every wanted text on stderr, every untouched file unchanged."""
        before = {p: digest(p) for p in untouched}
        r = k.clone(*args, check=2)
        for w in wanted:
            self.assertIn(w, r.stderr)
        for p in untouched:
            self.assertEqual(digest(p), before[p], p + " was written")
        return r

    # --- one disk through a loop device and its backing file ---

    def test_file_source_and_its_loop_as_target_are_one_disk(self):
        with attached(self.disk) as loop:
            self.assert_refused((self.disk, [loop]), ["target " + loop + " is the source"], [self.disk])

    def test_loop_source_and_its_backing_file_as_target_are_one_disk(self):
        with attached(self.disk) as loop:
            self.assert_refused((loop, [self.disk]), ["target " + self.disk + " is the source"], [self.disk])

    def test_file_target_attached_to_a_loop_is_refused_and_names_the_mount(self):
        with attached(self.disk) as loop:
            self.assert_refused((self.src, [self.disk]),
                                ["is attached to " + loop + "; detach it first"], [self.disk])
            with ntfs_mounted(loop + "p2", self.mnt):
                r = self.assert_refused((self.src, [self.disk]),
                                        ["is attached to " + loop + "; detach it first",
                                         loop + "p2 is mounted on " + self.mnt], [self.disk])
                self.assertIn(self.disk, r.stderr)
        # Detached, the same file is a good target again.
        t = self.fresh_target("after.img")
        shutil.copyfile(self.disk, t)
        k.clone(self.src, [t])

    def test_file_source_with_a_writable_mount_is_read_with_a_warning(self):
        with attached(self.disk) as loop:
            with ntfs_mounted(loop + "p2", self.mnt):
                t = self.fresh_target("live.img")
                r = k.clone(self.disk, [t])
                self.assertIn("warning", r.stderr)
                self.assertIn(loop + "p2 is mounted writable on " + self.mnt, r.stderr)
                self.assertIn("read live", r.stderr)
            with ntfs_mounted(loop + "p2", self.mnt, read_only=True):
                t = self.fresh_target("ro.img")
                r = k.clone(self.disk, [t])
                self.assertNotIn("warning", r.stderr)
        # Partition 1 arrived; the copy was made, not refused.
        got = k.partitions(t)
        self.assertTrue(k.same_bytes(self.disk, 2048 * k.SECTOR, t, got[0][0] * k.SECTOR, k.MiB))

    def test_loop_over_a_loop_reaches_the_file(self):
        with attached(self.disk) as inner, attached(inner) as outer:
            self.assert_refused((self.disk, [outer]), ["target " + outer + " is the source"], [self.disk])
            self.assert_refused((outer, [self.disk]), ["target " + self.disk + " is the source"], [self.disk])
            self.assert_refused((self.src, [self.disk]), ["is attached to ", inner, outer, "detach it first"],
                                [self.disk])
            # The inner loop is not a use of the outer one, nor the outer of itself: an unmounted
            # inner loop leaves only the source rule, and the outer loop over another file is free.
            other = self.fresh_target("other.img")
            with attached(other) as o_inner, attached(o_inner) as o_outer:
                before = digest(other)
                k.clone(self.src, [o_outer])
                self.assertNotEqual(digest(other), before, "the loop over a loop was written through")

    # --- command line refusals ---

    def test_partition_target_is_refused_and_partition_source_has_no_table(self):
        with attached(self.disk) as loop:
            self.assert_refused((self.src, [loop + "p1"]),
                                ["target %sp1 is a partition of %s; give the whole disk" % (loop, loop)], [self.disk])
            r = k.cli("info", loop + "p2", check=0)
            self.assertIn("a partition of " + loop, r.stdout)
            self.assertIn("no partition table: the whole device is one volume", r.stdout)
        r = k.cli("info", self.disk, check=0)
        self.assertNotIn("no partition table", r.stdout)

    def test_image_paths_that_cannot_be_written_are_refused_before_the_run(self):
        logs = os.path.join(self.dir, "imglogs")
        os.makedirs(logs, exist_ok=True)
        ro = os.path.join(self.dir, "rofolder")
        os.makedirs(ro, exist_ok=True)
        k.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", ro])
        try:
            cases = [
                ("/nonexistent-h5/x.NDM", "image folder /nonexistent-h5 does not exist"),
                (os.path.join(ro, "x.NDM"), "image folder %s is not writable" % ro),
                (self.dir, "image %s is a folder" % self.dir),
                (os.path.join(self.disk, "x.NDM"), "image folder %s is not a folder" % self.disk),
            ]
            for image, wanted in cases:
                with self.subTest(image=image):
                    r = k.clone(self.src, image=image, log_dir=logs, check=2)
                    self.assertIn(wanted, r.stderr)
                    self.assertEqual(os.listdir(logs), [], "no result folder for a refused run")
        finally:
            k.run(["umount", ro])

    def test_image_folder_on_a_target_is_refused(self):
        t = self.fresh_target("holder.img")
        shutil.copyfile(self.disk, t)
        with attached(t) as loop, ntfs_mounted(loop + "p2", self.mnt):
            self.assert_refused((self.src, [loop], os.path.join(self.mnt, "x.NDM")),
                                ["image folder " + self.mnt + " lies on a target"], [t])
            self.assertFalse(os.path.exists(os.path.join(self.mnt, "x.NDM")))

    def test_existing_image_is_named_in_the_confirmation(self):
        img = os.path.join(self.dir, "existing.NDM")
        with open(img, "wb") as f:
            f.write(b"old image bytes")
        before = digest(img)
        # No terminal: refused, and the refusal names the file.
        r = k.cli("clone", "--source", self.src, "--image", img, "--progress", "none", check=2)
        self.assertIn(img + " exists and would be replaced", r.stderr)
        # On a terminal: the question lists it; "no" leaves it alone.
        master, slave = pty.openpty()
        try:
            p = subprocess.Popen([k.CLI, "clone", "--source", self.src, "--image", img, "--progress", "none"],
                                 stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            os.write(master, b"no\n")
            out, err = p.communicate(timeout=60)
        finally:
            os.close(master)
            os.close(slave)
        self.assertEqual(p.returncode, 2, err)
        self.assertIn(img + " (will be replaced)", err)
        self.assertEqual(digest(img), before)
        # --yes replaces it without a question.
        k.clone(self.src, image=img)
        self.assertEqual(k.cli("image", "info", img).returncode, 0)


if __name__ == "__main__":
    k.main()
