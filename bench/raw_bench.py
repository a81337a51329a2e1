#!/usr/bin/env python3
"""Raw partition copy and image creation, timed beside cat and lzop -1 on the same data.

Usage: raw_bench.py KORVANTHEL_CLI WORK_DIR [SIZE_GIB]

The sample is a disk with one partition of an unrecognised kind (copied sector by sector), half
random bytes and half text, built once with a fixed seed and cached in WORK_DIR. Each side writes a
fresh output file and flushes it (fdatasync / sync FILE) before its time stops. Runs alternate
(A B A B ...) and the medians are reported.
"""
import os
import random
import statistics
import subprocess
import sys
import time

MiB = 1 << 20


def build_sample(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    rnd = random.Random(1234)
    words = [("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))).encode()
             for _ in range(5000)]
    with open(path + ".tmp", "wb") as f:
        f.truncate(size)
        f.seek(2048 * 512)
        written = 2048 * 512
        half = size // 2
        while written < half:
            f.write(rnd.randbytes(MiB))
            written += MiB
        while written < size - MiB:
            line = b" ".join(rnd.choice(words) for _ in range(12)) + b"\n"
            block = (line * (MiB // len(line) + 1))[:MiB]
            f.write(block)
            written += MiB
    subprocess.run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", path + ".tmp"],
                   input="label: dos\nstart=2048, type=83\n", text=True, check=True)
    os.replace(path + ".tmp", path)


def timed(cmd, shell=False):
    t = time.monotonic()
    subprocess.run(cmd, shell=shell, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - t


def fresh(path, size=0):
    if os.path.exists(path):
        os.unlink(path)
    if size:
        with open(path, "wb") as f:
            f.truncate(size)
    return path


def main():
    cli, work = sys.argv[1], sys.argv[2]
    gib = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, "raw-sample-%dG.img" % gib)
    size = gib << 30
    build_sample(src, size)
    data = size - 2048 * 512
    dst, img, lzo, cat = (os.path.join(work, n) for n in ("dst.img", "out.NDM", "out.lzo", "cat.out"))
    subprocess.run(["cat", src], stdout=subprocess.DEVNULL, check=True)  # warm the page cache
    results = {k: [] for k in ("cat", "clone", "lzop", "image")}
    sizes = {}
    for _ in range(3):
        fresh(cat)
        results["cat"].append(timed("cat '%s' > '%s' && sync '%s'" % (src, cat, cat), shell=True))
        fresh(dst, size)
        results["clone"].append(timed([cli, "clone", "--source", src, "--target", dst, "--yes", "--progress", "none"]))
        fresh(lzo)
        results["lzop"].append(timed("lzop -1 -c '%s' > '%s' && sync '%s'" % (src, lzo, lzo), shell=True))
        fresh(img)
        results["image"].append(timed([cli, "clone", "--source", src, "--image", img, "--yes", "--progress", "none"]))
        sizes = {"lzop": os.path.getsize(lzo), "image": os.path.getsize(img)}
    for p in (dst, img, lzo, cat):
        fresh(p)
    med = {k: statistics.median(v) for k, v in results.items()}
    print("Raw copy and image creation, %d GiB sample (half random, half text), medians of 3 alternating runs;" % gib)
    print("every output is a fresh file flushed before the clock stops.")
    print("%-34s %8s %10s" % ("", "seconds", "MB/s"))
    for key, label in (("cat", "cat (whole disk)"), ("clone", "korvanthel-cli clone (disk target)"),
                       ("lzop", "lzop -1 (whole disk)"), ("image", "korvanthel-cli clone (image target)")):
        print("%-34s %8.2f %10.0f" % (label, med[key], data / med[key] / 1e6))
    print("raw copy / cat time: %.2f" % (med["clone"] / med["cat"]))
    print("image / lzop -1 time: %.2f; output size image %d, lzop %d (%.3f)" %
          (med["image"] / med["lzop"], sizes["image"], sizes["lzop"], sizes["image"] / sizes["lzop"]))


if __name__ == "__main__":
    main()
