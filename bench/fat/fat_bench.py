#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""FAT32 file-level clone timed beside partclone.fat -b on the same volume.

Usage: fat_bench.py KORVANTHEL_CLI WORK_DIR [SIZE_GIB]

The sample is a disk with one FAT32 partition (4 KiB clusters) filled to about half with files of
mixed sizes (many small ones, some of a few MiB, a few large ones, some of them fragmented by
deletions before the large files were written), built once with a fixed seed and cached in
WORK_DIR together with a copy of the bare partition for partclone. Each side writes a fresh output
file that is flushed before its time stops (korvanthel-cli syncs its target; partclone syncs, and
`sync FILE` follows). Runs alternate and the medians are reported, with MB/s of used data.
"""
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
START = 2048


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def build_sample(disk, part, size):
    if os.path.exists(disk) and os.path.getsize(disk) == size and os.path.exists(part):
        return
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    sectors = size // 512 - START
    with open(disk + ".tmp", "wb") as f:
        f.truncate(size)
    subprocess.run(["sfdisk", "-q", disk + ".tmp"], input="label: dos\nstart=%d, type=c\n" % START, text=True,
                   check=True, stdout=subprocess.DEVNULL)
    run(["mkfs.fat", "-F", "32", "-s", "8", "--offset", str(START), disk + ".tmp", str(sectors // 2)])
    img = "%s@@%d" % (disk + ".tmp", START * 512)
    rnd = random.Random(4321)
    target = size // 2
    written = 0
    stage = tempfile.mkdtemp(dir=os.path.dirname(disk))
    try:
        batch = 0
        # Small and medium files in folders, written in batches through mcopy.
        while written < target * 0.6:
            folder = os.path.join(stage, "batch%03d" % batch)
            os.makedirs(os.path.join(folder, "sub"))
            for i in range(200):
                n = rnd.choice((rnd.randint(1, 64 * 1024), rnd.randint(64 * 1024, 4 * MiB)))
                where = folder if i % 3 else os.path.join(folder, "sub")
                with open(os.path.join(where, "file %05d.dat" % i), "wb") as f:
                    f.write(rnd.randbytes(n))
                written += n
            run(["mcopy", "-s", "-i", img, folder, "::/"], env=env)
            shutil.rmtree(folder)
            # Holes for the large files below.
            run(["mdel", "-i", img, "::/batch%03d/file 0000?.dat" % batch], env=env)
            batch += 1
        i = 0
        while written < target:
            n = rnd.randint(32 * MiB, 96 * MiB)
            path = os.path.join(stage, "large %02d.bin" % i)
            with open(path, "wb") as f:
                for _ in range(n // MiB):
                    f.write(rnd.randbytes(MiB))
            run(["mcopy", "-i", img, path, "::/"], env=env)
            os.unlink(path)
            written += n
            i += 1
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    with open(disk + ".tmp", "rb") as src, open(part, "wb") as dst:
        src.seek(START * 512)
        while True:
            block = src.read(16 * MiB)
            if not block:
                break
            if block.count(0) == len(block):
                dst.seek(len(block), 1)
            else:
                dst.write(block)
        dst.truncate(sectors * 512)
    os.replace(disk + ".tmp", disk)


def used_bytes(part):
    """Used clusters x cluster size, from the FAT."""
    with open(part, "rb") as f:
        b = f.read(512)
        bps, spc, res = struct.unpack_from("<HBH", b, 11)
        fats = b[16]
        fat_sectors = struct.unpack_from("<I", b, 36)[0]
        total = struct.unpack_from("<I", b, 32)[0]
        clusters = (total - res - fats * fat_sectors) // spc
        f.seek(res * bps)
        fat = f.read(4 * (clusters + 2))
    used = sum(1 for (v,) in struct.iter_unpack("<I", fat[8:]) if v & 0x0FFFFFFF)
    return used * bps * spc


def timed(cmd, shell=False):
    t = time.monotonic()
    subprocess.run(cmd, shell=shell, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - t


def fresh(path, size):
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    cli, work = sys.argv[1], sys.argv[2]
    gib = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    os.makedirs(work, exist_ok=True)
    size = gib << 30
    disk = os.path.join(work, "fat32-sample-%dG.img" % gib)
    part = os.path.join(work, "fat32-sample-%dG.part" % gib)
    build_sample(disk, part, size)
    used = used_bytes(part)
    dst, pdst = os.path.join(work, "fat-dst.img"), os.path.join(work, "fat-dst.part")
    for p in (disk, part):
        run(["cat", p])  # warm the page cache
    results = {"korvanthel": [], "partclone": []}
    for _ in range(3):
        fresh(dst, size)
        results["korvanthel"].append(
            timed([cli, "clone", "--source", disk, "--target", dst, "--yes", "--progress", "none",
                   "--log-dir", work]))
        fresh(pdst, os.path.getsize(part))
        results["partclone"].append(
            timed("partclone.fat -b -s '%s' -O '%s' && sync '%s'" % (part, pdst, pdst), shell=True))
    for p in (dst, pdst):
        os.unlink(p)
    med = {k: statistics.median(v) for k, v in results.items()}
    print("FAT32 clone of a %d GiB disk, %.0f MB of used data (4 KiB clusters), medians of 3 alternating runs;"
          % (gib, used / 1e6))
    print("every output is a fresh file flushed before the clock stops.")
    print("%-40s %8s %12s" % ("", "seconds", "MB/s used"))
    print("%-40s %8.2f %12.0f" % ("korvanthel-cli clone (file level)", med["korvanthel"], used / med["korvanthel"] / 1e6))
    print("%-40s %8.2f %12.0f" % ("partclone.fat -b (used blocks)", med["partclone"], used / med["partclone"] / 1e6))
    print("korvanthel / partclone time: %.2f" % (med["korvanthel"] / med["partclone"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
