#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""NTFS file-level clone timed beside partclone.ntfs -b and ntfsclone on the same volume.

Usage: bench_ntfs.py KORVANTHEL_CLI WORK_DIR [SIZE_GIB] [FILES]

Not a test. The sample is a disk with one NTFS partition of SIZE_GIB GiB (default 4), made with
mkntfs and filled through an ntfs-3g mount (needs root and FUSE) to about half with FILES small
files (default 40000, in folders of 1000) and large files, built once with a fixed seed and
cached in WORK_DIR. Each tool copies the partition to a fresh file and flushes it before its time
stops; runs alternate and the medians of three are reported with MB/s of used data and the peak
resident memory of the copying process, beside the size of the volume's MFT.
"""
import os
import random
import statistics
import subprocess
import sys
import time

MiB = 1 << 20
START = 2048


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def build_sample(work, gib, files):
    disk = os.path.join(work, "ntfs-sample-%dG-%d.img" % (gib, files))
    part = disk + ".part"
    if os.path.exists(disk) and os.path.exists(part):
        return disk, part
    size = gib << 30
    sectors = size // 512 - START
    with open(part, "wb") as f:
        f.truncate(sectors * 512)
    run(["mkntfs", "-F", "-Q", "-q", "-s", "512", "-p", str(START), "-H", "255", "-S", "63", part],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt, exist_ok=True)
    run(["ntfs-3g", part, mnt])
    try:
        rnd = random.Random(4711)
        blob = rnd.randbytes(8 * MiB)
        small = 0
        for i in range(files):
            folder = os.path.join(mnt, "folder%03d" % (i // 1000))
            if i % 1000 == 0:
                os.makedirs(folder, exist_ok=True)
            n = rnd.randint(200, 24000)
            at = rnd.randint(0, len(blob) - n)
            with open(os.path.join(folder, "file%05d.dat" % i), "wb") as f:
                f.write(blob[at:at + n])
            small += n
        big = 0
        os.makedirs(os.path.join(mnt, "large"), exist_ok=True)
        i = 0
        while small + big < size // 2:
            with open(os.path.join(mnt, "large", "big%03d.bin" % i), "wb") as f:
                for _ in range(8):
                    f.write(blob)
            big += 64 * MiB
            i += 1
    finally:
        run(["umount", mnt])
    with open(disk + ".tmp", "wb") as f:
        f.truncate(size)
    run(["sfdisk", "-q", disk + ".tmp"], input="label: dos\nstart=%d, type=7\n" % START, text=True)
    run(["dd", "if=" + part, "of=" + disk + ".tmp", "bs=1M", "seek=1", "conv=notrunc", "status=none"])
    os.replace(disk + ".tmp", disk)
    return disk, part


def timed(cmd, output):
    """Seconds and peak resident KiB of cmd, including the flush of output."""
    t = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        raise RuntimeError("%s failed: %d" % (cmd[0], status))
    run(["sync", output])
    return time.monotonic() - t, usage.ru_maxrss


def fresh(path, size):
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def mft_bytes(part):
    out = subprocess.run(["ntfsinfo", "-v", "-i", "0", part], capture_output=True, text=True, check=True).stdout
    sizes = [int(l.split()[2]) for l in out.splitlines() if l.strip().startswith("Allocated size:")]
    return max(sizes) if sizes else 0


def used_bytes(part):
    out = subprocess.run(["ntfsinfo", "-m", part], capture_output=True, text=True, check=True).stdout
    clusters = free = cluster = 0
    for line in out.splitlines():
        if "Volume Size in Clusters:" in line:
            clusters = int(line.split()[-1])
        elif "Free Clusters:" in line:
            free = int(line.split()[2])
        elif "Cluster Size:" in line:
            cluster = int(line.split()[-1])
    return (clusters - free) * cluster


def main():
    cli, work = sys.argv[1], sys.argv[2]
    gib = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    files = int(sys.argv[4]) if len(sys.argv) > 4 else 40000
    os.makedirs(work, exist_ok=True)
    disk, part = build_sample(work, gib, files)
    used = used_bytes(part)
    size = os.path.getsize(disk)
    out = os.path.join(work, "out.img")
    subprocess.run(["cat", disk], stdout=subprocess.DEVNULL, check=True)  # warm the page cache
    tools = {
        "korvanthel-cli clone": lambda: [cli, "clone", "--source", disk, "--target", fresh(out, size), "--yes",
                                         "--progress", "none", "--log-dir", work],
        "partclone.ntfs -b": lambda: ["partclone.ntfs", "-b", "-s", part, "-O", fresh(out, os.path.getsize(part)),
                                      "-L", os.path.join(work, "partclone.log")],
        "ntfsclone": lambda: ["ntfsclone", "-q", "--overwrite", fresh(out, os.path.getsize(part)), part],
    }
    results = {k: [] for k in tools}
    for _ in range(3):
        for name, make in tools.items():
            results[name].append(timed(make(), out))
    print("volume %d GiB, %d files, used %.1f MB, MFT %.1f MB" % (gib, files, used / 1e6, mft_bytes(part) / 1e6))
    for name, runs in results.items():
        seconds = statistics.median(r[0] for r in runs)
        peak = statistics.median(r[1] for r in runs)
        print("%-22s %7.2f s  %7.1f MB/s of used data  peak %7.1f MiB" % (name, seconds, used / 1e6 / seconds,
                                                                          peak / 1024))
    os.unlink(out)


if __name__ == "__main__":
    main()
