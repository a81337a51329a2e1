# SPDX-License-Identifier: GPL-3.0-or-later
"""Helpers of the integration tests: disk files built with the oracle tools, the CLI, checks.

Every test gets its own scratch folder under $KORV_TMP. Disks are sparse files; file systems are
made on separate partition images and copied into place, so no loop device is needed except for
exFAT content (the FUSE driver wants a block device).
"""
import contextlib
import json
import os
import re
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

os.environ.setdefault("MTOOLS_SKIP_CHECK", "1")
CLI = os.environ.get("KORV_CLI", "korvanthel-cli")
TMP_ROOT = os.environ.get("KORV_TMP", "/tmp/korv-itest")
SECTOR = 512
MiB = 1 << 20


def run(cmd, check=True, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if check and r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (" ".join(map(str, cmd)), r.returncode, r.stdout, r.stderr))
    return r


def scratch(name):
    path = os.path.join(TMP_ROOT, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def make_disk(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def fill_pattern(path, byte=0xA5):
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        block = bytes([byte]) * MiB
        for off in range(0, size, MiB):
            f.write(block[: min(MiB, size - off)])


def sfdisk(path, script):
    run(["sfdisk", "--no-reread", "--no-tell-kernel", "-q", path], input=script)


def layout(path):
    """The partition table as sfdisk reports it (dict with 'label' and 'partitions')."""
    r = run(["sfdisk", "--json", path])
    return json.loads(r.stdout)["partitiontable"]


def partitions(path):
    """(start, sectors, type) of every partition in table order."""
    return [(p["start"], p["size"], p["type"]) for p in layout(path)["partitions"]]


def read_at(path, offset, length):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


def write_at(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def copy_into(part_image, disk, start_sector):
    with open(part_image, "rb") as src, open(disk, "r+b") as dst:
        dst.seek(start_sector * SECTOR)
        while True:
            block = src.read(4 * MiB)
            if not block:
                break
            dst.write(block)


def extract(disk, start_sector, sectors, out):
    with open(disk, "rb") as src, open(out, "wb") as dst:
        src.seek(start_sector * SECTOR)
        left = sectors * SECTOR
        while left:
            block = src.read(min(left, 4 * MiB))
            if not block:
                break
            dst.write(block)
            left -= len(block)
    return out


def same_bytes(a, a_off, b, b_off, length):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        fa.seek(a_off)
        fb.seek(b_off)
        left = length
        while left:
            n = min(left, 4 * MiB)
            x, y = fa.read(n), fb.read(n)
            if x != y or len(x) != n:
                return False
            left -= n
    return True


def populate_tree(root, seed, files=40, max_size=200 * 1024):
    """A small deterministic tree of files with random content and a few non-ASCII names."""
    rnd = random.Random(seed)
    names = ["alpha", "beta", "Gr\u00fc\u00dfe", "\u65e5\u672c\u8a9e", "long name with spaces " * 3]
    for i in range(files):
        d = os.path.join(root, *[rnd.choice(names) for _ in range(rnd.randint(0, 2))])
        os.makedirs(d, exist_ok=True)
        size = rnd.choice([0, 1, 511, 4096, rnd.randint(1, max_size)])
        with open(os.path.join(d, "file%03d_%s.bin" % (i, rnd.choice(names)[:8])), "wb") as f:
            f.write(rnd.randbytes(size))


def make_ext4(disk, start, sectors, seed, label="data"):
    tmp = tempfile.mkdtemp(dir=TMP_ROOT)
    try:
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        populate_tree(tree, seed)
        img = os.path.join(tmp, "part.img")
        make_disk(img, sectors * SECTOR)
        run(["mkfs.ext4", "-q", "-F", "-L", label, "-E", "root_owner=0:0", "-U", "clear", "-d", tree, img])
        copy_into(img, disk, start)
    finally:
        shutil.rmtree(tmp)


@contextlib.contextmanager
def loop_device(path, offset=0, size=None, sector_size=None, partscan=False):
    cmd = ["losetup", "-f", "--show"]
    if offset:
        cmd += ["-o", str(offset)]
    if size:
        cmd += ["--sizelimit", str(size)]
    if sector_size:
        cmd += ["--sector-size", str(sector_size)]
    if partscan:
        cmd += ["-P"]
    dev = run(cmd + [path]).stdout.strip()
    try:
        yield dev
    finally:
        subprocess.run(["losetup", "-d", dev])


def make_exfat(disk, start, sectors, seed, label="exdata"):
    tmp = tempfile.mkdtemp(dir=TMP_ROOT)
    img = os.path.join(tmp, "part.img")
    mnt = os.path.join(tmp, "mnt")
    os.makedirs(mnt)
    try:
        make_disk(img, sectors * SECTOR)
        run(["mkfs.exfat", "-L", label, img])
        with loop_device(img) as dev:
            run(["mount.exfat-fuse", dev, mnt])
            try:
                populate_tree(mnt, seed, files=25)
            finally:
                run(["umount", mnt])
        copy_into(img, disk, start)
    finally:
        shutil.rmtree(tmp)


def make_fat(disk, start, sectors, bits=None, label="FATDATA"):
    """FAT32 from 64 MiB up (smaller volumes cannot have enough clusters), FAT16 below."""
    if bits is None:
        bits = 32 if sectors * SECTOR >= 64 * MiB else 16
    tmp = tempfile.mkdtemp(dir=TMP_ROOT)
    try:
        img = os.path.join(tmp, "part.img")
        make_disk(img, sectors * SECTOR)
        run(["mkfs.fat", "-F", str(bits), "-n", label, img])
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        populate_tree(tree, 77, files=10)
        run(["mcopy", "-s", "-Q", "-i", img] + [os.path.join(tree, n) for n in os.listdir(tree)] + ["::/"])
        copy_into(img, disk, start)
    finally:
        shutil.rmtree(tmp)


def make_ntfs(disk, start, sectors, seed, label="NTFSDATA"):
    """An NTFS volume made with mkntfs and filled through an ntfs-3g mount."""
    tmp = tempfile.mkdtemp(dir=TMP_ROOT)
    img = os.path.join(tmp, "part.img")
    mnt = os.path.join(tmp, "mnt")
    os.makedirs(mnt)
    try:
        make_disk(img, sectors * SECTOR)
        run(["mkntfs", "-q", "-F", "-L", label, "-p", str(start), "-H", "255", "-S", "63", img])
        run(["ntfs-3g", img, mnt])
        try:
            populate_tree(mnt, seed, files=30)
        finally:
            run(["umount", mnt])
        copy_into(img, disk, start)
    finally:
        shutil.rmtree(tmp)


def ntfs_files_equal(img_a, img_b):
    """True when two NTFS volume images hold the same tree, read through read-only ntfs-3g mounts."""
    tmp = tempfile.mkdtemp(dir=TMP_ROOT)
    mounts = []
    try:
        for i, img in enumerate((img_a, img_b)):
            m = os.path.join(tmp, str(i))
            os.makedirs(m)
            run(["ntfs-3g", "-o", "ro", img, m])
            mounts.append(m)
        return subprocess.run(["diff", "-r", mounts[0], mounts[1]], stdout=subprocess.DEVNULL).returncode == 0
    finally:
        for m in mounts:
            subprocess.run(["umount", m])
        shutil.rmtree(tmp)


def fat_files_equal(img_a, img_b):
    """True when two FAT volume images hold the same tree (names and contents), read with mtools."""
    tmp = tempfile.mkdtemp(dir=TMP_ROOT)
    try:
        dirs = []
        for i, img in enumerate((img_a, img_b)):
            d = os.path.join(tmp, str(i))
            os.makedirs(d)
            run(["mcopy", "-s", "-n", "-m", "-i", img, "::/", d])
            dirs.append(d)
        return subprocess.run(["diff", "-r", dirs[0], dirs[1]], stdout=subprocess.DEVNULL).returncode == 0
    finally:
        shutil.rmtree(tmp)


def cli(*args, check=None, env=None):
    """Runs the CLI; check=N asserts the exit status."""
    e = dict(os.environ)
    if env:
        e.update(env)
    r = subprocess.run([CLI] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       env=e, stdin=subprocess.DEVNULL)
    if check is not None and r.returncode != check:
        raise AssertionError("korvanthel-cli %s: exit %d, wanted %d\n%s\n%s" %
                             (" ".join(map(str, args)), r.returncode, check, r.stdout, r.stderr))
    return r


def clone(source, targets=(), image=None, extra=(), check=0, log_dir=None, verify=None):
    """Runs a clone. A clone expected to succeed also reads every copy back (--verify) and must
    report no differences for each; verify=False leaves that out."""
    if verify is None:
        verify = check == 0
    args = ["clone", "--source", source, "--yes", "--progress", "none"]
    for t in targets:
        args += ["--target", t]
    if image:
        args += ["--image", image]
    if log_dir:
        args += ["--log-dir", log_dir]
    if verify:
        args.append("--verify")
    args += list(extra)
    r = cli(*args, check=check)
    if verify:
        copies = list(targets) + ([image] if image else [])
        for c in copies:
            if not re.search(r"^Verify %s: verified .*: no differences$" % re.escape(str(c)), r.stderr, re.M):
                raise AssertionError("clone --verify: no clean verification of %s\n%s" % (c, r.stderr))
    return r


def gpt_header(path, lba=1):
    """Fields of a GPT header."""
    h = read_at(path, lba * SECTOR, 92)
    (sig, rev, hsize, hcrc, _, my, alt, first, last) = struct.unpack_from("<8sIIIIQQQQ", h, 0)
    guid = h[56:72]
    (entry_lba, count, esize, acrc) = struct.unpack_from("<QIII", h, 72)
    return dict(signature=sig, my=my, alternate=alt, first_usable=first, last_usable=last, entry_lba=entry_lba,
                count=count, entry_size=esize, array_crc=acrc, guid=guid)


def sgdisk_verify(path):
    r = run(["sgdisk", "-v", path], check=False)
    return r.returncode == 0 and "No problems found" in r.stdout, r.stdout + r.stderr


def main():
    os.makedirs(TMP_ROOT, exist_ok=True)
    unittest.main(verbosity=2)
