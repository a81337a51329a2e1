# SPDX-License-Identifier: GPL-3.0-or-later
"""image check: a sound image passes (full and --quick); one flipped byte in a compressed block,
the index or the trailer is reported with the damaged block's disk range or the structure; every
fuzz input of the image reader is answered without a crash; image mount shows the disk as one
read-only file. A flipped byte inside a raw block
carries no checksum to fail: image check cannot see it, verify against the source does."""
import glob
import json
import os
import random
import shutil
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FUZZ = os.path.join(HERE, "..", "..", "fuzz")
TRAILER = 512
ENTRY = 32


def index_of(path):
    """(index offset, [(disk offset, file offset, disk length, stored length)]) of an image."""
    size = os.path.getsize(path)
    t = k.read_at(path, size - TRAILER, TRAILER)
    offset, count = struct.unpack_from("<QI", t, 32)
    raw = k.read_at(path, offset, count * ENTRY)
    return offset, [struct.unpack_from("<QQII", raw, i * ENTRY) for i in range(count)]


def flip(src, dst, at, mask=0x01):
    k.run(["cp", src, dst])
    b = k.read_at(dst, at, 1)
    k.write_at(dst, at, bytes([b[0] ^ mask]))
    return dst


class ImageCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("sfdisk",) if not shutil.which(t)]
        if missing or os.geteuid() != 0:
            raise unittest.SkipTest("needs root and %s" % ", ".join(missing or ["its tools"]))
        cls.dir = k.scratch("imagecheck")
        d = cls.dir
        cls.src = k.make_disk(os.path.join(d, "src.img"), 64 * k.MiB)
        k.sfdisk(cls.src, "label: dos\nstart=2048, size=100000, type=83\n")
        # Random bytes (stored raw) and text (compressed) in a partition copied sector by sector.
        rnd = random.Random(4)
        k.write_at(cls.src, 2048 * k.SECTOR, rnd.randbytes(6 * k.MiB))
        k.write_at(cls.src, 2048 * k.SECTOR + 8 * k.MiB, b"".join(b"line %d of text\n" % i for i in range(400000)))
        cls.image = os.path.join(d, "sound.NDM")
        k.clone(cls.src, image=cls.image)
        cls.index_offset, cls.index = index_of(cls.image)

    def check(self, path, *extra, status):
        r = k.cli("image", "check", *extra, path)
        self.assertEqual(r.returncode, status, r.stdout + r.stderr)
        return r.stdout

    def test_sound_image_passes(self):
        out = self.check(self.image, status=0)
        self.assertIn("every block read and decompressed: sound", out)
        self.check(self.image, "--quick", status=0)
        j = json.loads(k.cli("image", "check", "--json", self.image, check=0).stdout)
        self.assertTrue(j["sound"])
        self.assertEqual(j["blocks"], len(self.index))
        self.assertEqual(j["blocks_read"], len(self.index))
        kinds = {"compressed" if e[3] < e[2] else "stored" for e in self.index}
        self.assertEqual(kinds, {"compressed", "stored"}, "the fixture has both block kinds")

    def test_flipped_bytes_by_kind(self):
        compressed = next(e for e in self.index if e[3] < e[2] and e[2] == k.MiB)
        size = os.path.getsize(self.image)
        # (name, byte offset, options, words the report must hold)
        cases = [
            ("compressed block", compressed[1], (), "disk bytes %d to %d" % (compressed[0], compressed[0] + compressed[2])),
            ("index disk length", self.index_offset + 5 * ENTRY + 18, ("--quick",), "block 5 "),
            ("index reserved", self.index_offset + 2 * ENTRY + 27, ("--quick",), "reserved bytes not zero"),
            ("trailer magic", size - TRAILER + 3, ("--quick",), "trailer: image magic missing"),
            ("trailer index count", size - TRAILER + 40, ("--quick",), "trailer: the index place"),
            ("trailer reserved", size - 100, ("--quick",), "trailer: reserved bytes not zero"),
        ]
        for name, at, options, words in cases:
            with self.subTest(name):
                bad = flip(self.image, os.path.join(self.dir, "bad.NDM"), at, 0x80)
                out = self.check(bad, *options, status=1)
                self.assertIn("damaged", out)
                self.assertIn(words, out)

    def test_flipped_byte_in_raw_block_is_found_by_verify(self):
        start = json.loads(k.cli("image", "info", "--json", self.image, check=0).stdout)["partitions"][0]["start"]
        stored = next(e for e in self.index if e[3] == e[2] and e[0] >= start * k.SECTOR)
        bad = flip(self.image, os.path.join(self.dir, "raw-flip.NDM"), stored[1] + 1000)
        # Nothing in the format can tell (no checksum of block data) ...
        self.check(bad, status=0)
        # ... the comparison with the source does.
        r = k.cli("verify", "--source", self.src, "--image", bad, check=1)
        self.assertIn("partition 1: partition bytes differ from byte %d" % (stored[0] + 1000 - start * k.SECTOR),
                      r.stdout)

    def test_mount_shows_the_disk_read_only(self):
        if not shutil.which("fusermount3") or not os.path.exists("/dev/fuse"):
            self.skipTest("needs fusermount3 and /dev/fuse")
        mnt = os.path.join(self.dir, "mnt")
        os.makedirs(mnt, exist_ok=True)
        exported = os.path.join(self.dir, "exported.raw")
        k.cli("image", "export", self.image, exported, check=0)
        k.cli("image", "mount", self.image, mnt, check=0)
        try:
            self.assertEqual(os.listdir(mnt), ["disk.img"])
            disk = os.path.join(mnt, "disk.img")
            self.assertEqual(os.path.getsize(disk), os.path.getsize(exported))
            self.assertTrue(k.same_bytes(disk, 0, exported, 0, os.path.getsize(exported)))
            with self.assertRaises(OSError):
                open(disk, "r+b")
            # The mounted disk is a source like any other.
            k.cli("verify", "--source", self.src, "--target", disk, check=0)
        finally:
            k.run(["fusermount3", "-u", mnt])
        self.assertEqual(os.listdir(mnt), [])
        k.cli("image", "mount", os.path.join(self.dir, "missing.NDM"), mnt, check=2)

    def test_truncated_images(self):
        size = os.path.getsize(self.image)
        for cut in (0, 100, TRAILER, self.index_offset, size - 1):
            with self.subTest(cut):
                bad = os.path.join(self.dir, "cut.NDM")
                k.run(["cp", self.image, bad])
                os.truncate(bad, cut)
                out = self.check(bad, status=1)
                self.assertIn("trailer", out)

    def test_fuzz_inputs_never_crash(self):
        inputs = sorted(glob.glob(os.path.join(FUZZ, "regressions", "fuzz_image", "*")) +
                        glob.glob(os.path.join(FUZZ, "corpus", "fuzz_image", "*")))
        self.assertTrue(inputs, "the fuzz corpus of the image reader is there")
        # Hostile index entries on a valid trailer, too.
        rnd = random.Random(9)
        with open(self.image, "rb") as f:
            good = f.read()
        for i in range(40):
            data = bytearray(good)
            for _ in range(rnd.randint(1, 8)):
                at = self.index_offset + rnd.randrange(len(self.index) * ENTRY)
                data[at] = rnd.randrange(256)
            path = os.path.join(self.dir, "hostile%02d.NDM" % i)
            with open(path, "wb") as f:
                f.write(data)
            inputs.append(path)
        for path in inputs:
            with self.subTest(os.path.basename(path)):
                r = k.cli("image", "check", path)
                self.assertIn(r.returncode, (0, 1), r.stdout + r.stderr)
                self.assertTrue(r.stdout.endswith(": sound\n") or ": damaged: " in r.stdout, r.stdout)


if __name__ == "__main__":
    k.main()
