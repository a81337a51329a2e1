#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Builds and caches the benchmark volumes (fixed seeds, outside the source tree).

Every workload is a volume image (`*.part`, what the peer tools read) and the same volume placed
as the only partition of an MBR disk image at sector 2048 (`*.disk`, what korvanthel-cli clones).

  ntfs       an NTFS volume of SIZE GiB (default 4), half full: 20,000 files of 1-64 KiB in 300
             folders plus four files of 240-450 MiB; made with mkntfs and filled through an
             ntfs-3g mount
  ntfs-one   the same NTFS volume size with 1 % of the data of `ntfs` (the same mix), about 1 %
             used with the file system's own metadata (cost-follows-used-data)
  fat        a FAT32 volume of SIZE/2 GiB filled the same way (the file counts and sizes scale
             with the volume: 10,000 files in 150 folders and four files of 120-225 MiB at
             2 GiB); made with mkfs.fat and filled with mtools
  raw        a partition of SIZE/2 GiB of a kind no strategy recognises (copied sector by
             sector): half random bytes, half text

Half of the files (and half of every raw sample) are random bytes, half text made of
pseudo-words. The SIZE parameter scales everything, so `--size 1` makes a quick small set.

Usage: workloads.py [--dir DIR] [--size GIB] [KIND...]     (DIR default $KORV_BENCH_DIR or
/var/tmp/korv-bench). Prints what it built or found. Needs root for the ntfs-3g mount.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
VERSION = 2
PART_START = 2048  # sectors

# The reference mix at a 4 GiB NTFS volume; everything scales linearly with the volume size.
REF_BYTES = 4 * GiB
REF_SMALL_FILES = 20000
REF_FOLDERS = 300
REF_BIG_FILES = (240 * MiB, 310 * MiB, 380 * MiB, 450 * MiB)


def default_dir():
    return os.environ.get("KORV_BENCH_DIR") or "/var/tmp/korv-bench"


class Workload:
    """A built volume: the partition image, the disk image and the facts the runner needs."""

    def __init__(self, path_base, facts):
        self.part = path_base + ".part"
        self.disk = path_base + ".disk"
        self.facts = facts
        self.name = facts["name"]
        self.kind = facts["kind"]
        self.used = facts["used"]           # bytes in use on the volume (allocated clusters)
        self.volume_bytes = facts["volume_bytes"]
        self.disk_bytes = facts["disk_bytes"]


def _mix(volume_bytes, scale):
    """File counts and sizes for a volume: the reference mix times volume/4 GiB times scale."""
    f = volume_bytes / REF_BYTES * scale
    return {
        "small_files": max(1, round(REF_SMALL_FILES * f)),
        "folders": max(1, round(REF_FOLDERS * f)),
        "big_files": [max(MiB, int(b * f) // MiB * MiB) for b in REF_BIG_FILES],
    }


class Content:
    """Deterministic file contents: random bytes or pseudo-word text (from one seeded pool)."""

    def __init__(self, seed):
        self.rnd = random.Random(seed)
        letters = "abcdefghijklmnopqrstuvwxyz"
        # Word frequencies follow Zipf's law, as in natural text; LZO1X-1 packs this to about 0.57.
        words = ["".join(self.rnd.choice(letters) for _ in range(self.rnd.randint(2, 10))) for _ in range(4000)]
        cum, total = [], 0.0
        for rank in range(len(words)):
            total += 1.0 / (rank + 1)
            cum.append(total)
        lines = []
        size = 0
        while size < 8 * MiB:
            line = " ".join(self.rnd.choices(words, cum_weights=cum, k=self.rnd.randint(6, 14))) + ".\n"
            lines.append(line)
            size += len(line)
        self.pool = "".join(lines).encode()

    def text(self, n):
        out = bytearray()
        while len(out) < n:
            at = self.rnd.randrange(len(self.pool) - MiB)
            out += self.pool[at:at + min(MiB, n - len(out))]
        return bytes(out)

    def data(self, n, text):
        return self.text(n) if text else self.rnd.randbytes(n)


def _fill_tree(root, mix, seed, chunk_writer=None):
    """Writes the mix below root: folders f00/s0.., small files spread over them, big files at
    the top. Returns the number of files written."""
    c = Content(seed)
    rnd = random.Random(seed + 1)
    tops = max(1, round(mix["folders"] ** 0.5))
    folders = []
    for i in range(mix["folders"]):
        top, sub = divmod(i, max(1, mix["folders"] // tops))
        rel = "folder%02d" % top if sub == 0 else os.path.join("folder%02d" % top, "sub%03d" % sub)
        folders.append(rel)
    folders.sort(key=lambda r: (r.count(os.sep), r))
    for rel in folders:
        os.makedirs(os.path.join(root, rel), exist_ok=True)
    count = 0
    for i in range(mix["small_files"]):
        rel = os.path.join(rnd.choice(folders), "file %05d.%s" % (i, "txt" if i % 2 else "bin"))
        with open(os.path.join(root, rel), "wb") as f:
            f.write(c.data(rnd.randint(KiB, 64 * KiB), text=(i % 2 == 1)))
        count += 1
    for i, size in enumerate(mix["big_files"]):
        text = i % 2 == 1
        with open(os.path.join(root, "big%d.%s" % (i, "txt" if text else "bin")), "wb") as f:
            left = size
            while left > 0:
                n = min(left, 4 * MiB)
                f.write(c.data(n, text))
                left -= n
        count += 1
    return count


def _run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def _place_on_disk(part, disk, volume_bytes, type_code):
    """Makes disk: an MBR disk image with part as its only partition at PART_START."""
    disk_bytes = PART_START * 512 + volume_bytes
    tmp = disk + ".tmp"
    with open(tmp, "wb") as f:
        f.truncate(disk_bytes)
    _run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", tmp],
         input="label: dos\nlabel-id: 0x4b425631\nstart=%d, size=%d, type=%s\n" %
         (PART_START, volume_bytes // 512, type_code))
    # Copy the volume in, keeping its holes.
    _run(["dd", "if=" + part, "of=" + tmp, "bs=1M", "seek=1", "conv=sparse,notrunc", "status=none"])
    os.replace(tmp, disk)
    return disk_bytes


def _build_ntfs(base, volume_bytes, mix, seed):
    part = base + ".part"
    tmp = part + ".tmp"
    with open(tmp, "wb") as f:
        f.truncate(volume_bytes)
    _run(["mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", "-p", str(PART_START), "-H", "255", "-S", "63",
          "-L", "Bench", tmp])
    mnt = tempfile.mkdtemp(prefix="korv-bench-mnt-")
    _run(["ntfs-3g", tmp, mnt])
    try:
        files = _fill_tree(mnt, mix, seed)
        st = os.statvfs(mnt)
        used = (st.f_blocks - st.f_bfree) * st.f_frsize
    finally:
        subprocess.run(["umount", mnt], check=False)
        os.rmdir(mnt)
    os.replace(tmp, part)
    return files, used


def _mdir_free(part):
    out = _run(["mdir", "-i", part, "::"], env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout
    for line in out.splitlines():
        if "bytes free" in line:
            return int(line.split("bytes free")[0].strip().replace(",", "").replace(" ", "").replace("\u202f", ""))
    raise RuntimeError("mdir gave no free space: " + out)


def _build_fat(base, volume_bytes, mix, seed, work):
    part = base + ".part"
    tmp = part + ".tmp"
    with open(tmp, "wb") as f:
        f.truncate(volume_bytes)
    _run(["mkfs.fat", "-F", "32", "-S", "512", "-h", str(PART_START), "-n", "BENCH", tmp])
    # The tree is made in a staging folder first and copied in by mtools in one call.
    staging = tempfile.mkdtemp(prefix="korv-bench-stage-", dir=work)
    try:
        files = _fill_tree(staging, mix, seed)
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0")
        entries = sorted(os.listdir(staging))
        _run(["mcopy", "-s", "-Q", "-i", tmp] + [os.path.join(staging, e) for e in entries] + ["::/"], env=env)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    total = _fat_data_bytes(tmp)
    used = total - _mdir_free(tmp)
    os.replace(tmp, part)
    return files, used


def _fat_data_bytes(part):
    """Bytes of the data area of a FAT32 volume (clusters x cluster size), from its boot sector."""
    with open(part, "rb") as f:
        b = f.read(512)
    bps = int.from_bytes(b[11:13], "little")
    spc = b[13]
    reserved = int.from_bytes(b[14:16], "little")
    fats = b[16]
    total = int.from_bytes(b[19:21], "little") or int.from_bytes(b[32:36], "little")
    fatsz = int.from_bytes(b[22:24], "little") or int.from_bytes(b[36:40], "little")
    data = total - reserved - fats * fatsz
    return data // spc * spc * bps


def _build_raw(base, volume_bytes, seed):
    part = base + ".part"
    tmp = part + ".tmp"
    c = Content(seed)
    with open(tmp, "wb") as f:
        half = volume_bytes // 2
        done = 0
        while done < volume_bytes:
            n = min(4 * MiB, volume_bytes - done)
            f.write(c.data(n, text=done >= half))
            done += n
    os.replace(tmp, part)
    return 0, volume_bytes


def _ntfs_mft_bytes(part):
    """Allocated size of $MFT's data (ntfsinfo), or 0 when it cannot be read."""
    try:
        out = _run(["ntfsinfo", "-i", "0", part]).stdout
    except (subprocess.CalledProcessError, FileNotFoundError):
        return 0
    data = False
    for line in out.splitlines():
        if "Dumping attribute $DATA" in line:
            data = True
        elif "Dumping attribute" in line:
            data = False
        elif data and "Allocated size:" in line:
            return int(line.split(":")[1].split()[0])
    return 0


def describe(kind, size_gib):
    """Name, volume size, mix and seed of a workload kind at the given size parameter."""
    ntfs_bytes = int(size_gib * GiB) // MiB * MiB
    half = ntfs_bytes // 2
    if kind == "ntfs":
        return {"name": "ntfs-%gG" % size_gib, "volume_bytes": ntfs_bytes, "mix": _mix(ntfs_bytes, 1.0), "seed": 4001}
    if kind == "ntfs-one":
        return {"name": "ntfs-one-%gG" % size_gib, "volume_bytes": ntfs_bytes, "mix": _mix(ntfs_bytes, 0.01),
                "seed": 4002}
    if kind == "fat":
        return {"name": "fat32-%gG" % (size_gib / 2), "volume_bytes": half, "mix": _mix(half, 1.0), "seed": 3201}
    if kind == "raw":
        return {"name": "raw-%gG" % (size_gib / 2), "volume_bytes": half, "mix": None, "seed": 1234}
    raise ValueError("unknown workload kind " + kind)


def build(kind, work, size_gib, log=print):
    """Returns the workload, building it first when the cache does not hold this version."""
    d = describe(kind, size_gib)
    os.makedirs(work, exist_ok=True)
    base = os.path.join(work, d["name"])
    facts_path = base + ".json"
    want = {"version": VERSION, "kind": kind, **d}
    if os.path.exists(facts_path) and os.path.exists(base + ".part") and os.path.exists(base + ".disk"):
        with open(facts_path) as f:
            facts = json.load(f)
        if all(facts.get(k) == v for k, v in want.items()):
            return Workload(base, facts)
    for suffix in (".json", ".part", ".disk", ".pc.lzo"):
        if os.path.exists(base + suffix):
            os.unlink(base + suffix)
    log("building workload %s (%d MiB volume) in %s ..." % (d["name"], d["volume_bytes"] // MiB, work))
    if kind in ("ntfs", "ntfs-one"):
        files, used = _build_ntfs(base, d["volume_bytes"], d["mix"], d["seed"])
        type_code = "7"
    elif kind == "fat":
        files, used = _build_fat(base, d["volume_bytes"], d["mix"], d["seed"], work)
        type_code = "c"
    else:
        files, used = _build_raw(base, d["volume_bytes"], d["seed"])
        type_code = "da"  # non-FS data: copied sector by sector
    disk_bytes = _place_on_disk(base + ".part", base + ".disk", d["volume_bytes"], type_code)
    facts = dict(want, files=files, used=used, disk_bytes=disk_bytes)
    if kind.startswith("ntfs"):
        facts["mft_bytes"] = _ntfs_mft_bytes(base + ".part")
    with open(facts_path + ".tmp", "w") as f:
        json.dump(facts, f, indent=1)
    os.replace(facts_path + ".tmp", facts_path)
    log("  %d files, %d MiB used" % (files, used // MiB))
    return Workload(base, facts)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dir", default=default_dir())
    ap.add_argument("--size", type=float, default=4, help="NTFS volume size in GiB (FAT and raw: half)")
    ap.add_argument("kinds", nargs="*", default=["raw", "fat", "ntfs", "ntfs-one"])
    a = ap.parse_args()
    for k in a.kinds:
        w = build(k, a.dir, a.size)
        print("%-14s %s  used %d MiB of %d MiB, %d files" %
              (w.name, w.disk, w.used // MiB, w.volume_bytes // MiB, w.facts.get("files", 0)))


if __name__ == "__main__":
    sys.exit(main())
