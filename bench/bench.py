#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""korvanthel-cli beside the established Linux tools, one goal at a time, on the same data.

Usage: bench.py CLI [--dir DIR] [--size GIB] [--pairs N] [--order abab|abba] [--targets DIR]
                    [--goals a,b,...] [--markdown FILE]

For every goal the two sides run alternately (A B A B ..., N pairs) on the same cached workload
(see workloads.py) with a warm page cache. Each run writes a fresh target file (unlinked and made
again, sparse, before the clock starts); the clock stops after the runner has fdatasync'ed every
output of the run -- the same flush rule for both sides (the tools also flush on their own). The
ratio of each pair is A's time over B's; the table gives the median of those ratios and the
median times. Peak memory is the kernel's accounting of the maximum resident set size
(wait4 rusage: the process and every child it waited for).

The file-level clones and the raw copy also time, in the same pairs, the floors of any copy on
this machine (bench/copyfloor.cpp, built as korv_copy_floor): the same number of bytes written
into a fresh target in 1 MiB writes on one thread, alone and each chunk first read from the
source, given as ratios to the peer like side A.

Timing is never a test: nothing here fails on a slow result; goals are printed as met or not.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workloads  # noqa: E402

MiB = 1 << 20

# partclone's progress thread sleeps a whole refresh period (2 s by default) and the copy waits
# for it at the end; a 1 s period is the shortest that does not turn it into a busy loop. -q
# silences the progress lines.
PARTCLONE_FLAGS = ["-q", "-f", "1"]

GOALS = ("ntfs", "fat", "raw", "image", "restore", "used", "memory", "scaling", "verify", "check")
# Not a goal: korvanthel-cli beside another build of itself (--baseline), on every workload.
EXTRA = ("baseline",)


class Run:
    def __init__(self, seconds, rss_kib, cpu):
        self.seconds, self.rss_kib, self.cpu = seconds, rss_kib, cpu


def load():
    return os.getloadavg()[0]


def fresh(path, size=0):
    if os.path.exists(path):
        os.unlink(path)
    if size:
        with open(path, "wb") as f:
            f.truncate(size)


def flush(paths):
    for p in paths:
        fd = os.open(p, os.O_RDONLY)
        try:
            os.fdatasync(fd)
        finally:
            os.close(fd)


RUSAGE_FILE = "/tmp/korv-bench-rusage.%d" % os.getpid()


def timed(cmd, outputs, shell=False):
    """Runs cmd; the time covers the run and the fdatasync of its outputs. Fails loudly on a
    non-zero exit: a failed run is not a measurement.

    The command runs below GNU time, whose report of its child's rusage gives the peak resident
    set size and the CPU time: a child forked from this (large) Python process would carry the
    Python process's resident size into its own maximum."""
    if shell:
        cmd = ["/bin/bash", "-c", cmd]
    wrapped = ["/usr/bin/time", "-f", "%M %U %S", "-o", RUSAGE_FILE] + cmd
    t0 = time.monotonic()
    p = subprocess.run(wrapped, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd, p.returncode, p.stderr.decode(errors="replace")[-2000:]))
    flush(outputs)
    t = time.monotonic() - t0
    with open(RUSAGE_FILE) as f:
        rss, user, sys_ = f.read().split()[-3:]
    os.unlink(RUSAGE_FILE)
    return Run(t, int(rss), float(user) + float(sys_))


def warm(paths):
    """Puts a goal's sources in the page cache, after dropping what earlier goals left there: the
    page cache of every workload does not fit beside the targets, and a run whose target pages
    must first be reclaimed from it is timed with the reclaim (the 4 GiB clone took 0.8 s or 2.1 s
    depending on what ran before). Targets are fresh tmpfs files, never dropped."""
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("1\n")
    except OSError:
        pass
    for p in paths:
        subprocess.run(["cat", p], stdout=subprocess.DEVNULL, check=True)


class Side:
    """One side of a comparison: label, how to prepare a run, the command, its outputs."""

    def __init__(self, label, prepare, command, outputs, shell=False, short=None):
        self.label, self.prepare, self.command, self.outputs, self.shell = label, prepare, command, outputs, shell
        self.short = short or label  # the name in a goal's line
        self.runs = []

    def run(self):
        self.prepare()
        r = timed(self.command, self.outputs, self.shell)
        self.runs.append(r)
        return r

    def median(self):
        return statistics.median(r.seconds for r in self.runs)

    def peak_kib(self):
        return max(r.rss_kib for r in self.runs)

    def cpu(self):
        return statistics.median(r.cpu for r in self.runs)


class Bench:
    def __init__(self, args):
        self.a = args
        self.cli = os.path.abspath(args.cli)
        self.work = args.dir
        self.tdir = args.targets
        os.makedirs(self.tdir, exist_ok=True)
        self.results = []   # (goal, measured text, goal text, met)
        self.loads = []

    def t(self, name):
        return os.path.join(self.tdir, name)

    def ours(self, source, target=None, image=None, target_size=0):
        cmd = [self.cli, "clone", "--source", source, "--yes", "--progress", "none", "--log-dir", self.tdir]
        outs = []
        if target:
            cmd += ["--target", target]
            outs.append(target)
        if image:
            cmd += ["--image", image]
            outs.append(image)

        def prepare():
            if target:
                fresh(target, target_size)
            if image:
                fresh(image)
        return cmd, outs, prepare

    def compare(self, title, a, b, data_bytes, note="", floors=()):
        """A B A B ...; prints the table and returns the median of the pair ratios A/B.

        floors: sides that run in the same pairs (first in even pairs, last in odd ones) and are
        given as ratios to B as well: what any tool's time cannot go below on this machine."""
        ratios, cpu_ratios = [], []
        floor_ratios = [[] for _ in floors]
        for k in range(self.a.pairs):
            self.loads.append(load())
            if k % 2 == 0:
                rf = [f.run() for f in floors]
            # --order abba: every other pair runs B first, so that a machine that makes the second
            # run of a pair slower (or faster) moves both sides alike.
            if self.a.order == "abba" and k % 2 == 1:
                rb = b.run()
                ra = a.run()
            else:
                ra = a.run()
                rb = b.run()
            if k % 2 == 1:
                rf = [f.run() for f in floors]
            ratios.append(ra.seconds / rb.seconds)
            cpu_ratios.append(ra.cpu / rb.cpu if rb.cpu > 0 else float("nan"))
            for j, r in enumerate(rf):
                floor_ratios[j].append(r.seconds / rb.seconds)
        med = statistics.median(ratios)
        print()
        print(title)
        if note:
            print(note)
        print("  %-44s %9s %9s %9s %10s" % ("", "median s", "MB/s", "CPU s", "peak RSS"))
        for s in (a, b) + tuple(floors):
            print("  %-44s %9.2f %9.0f %9.2f %7.0f MiB" %
                  (s.label, s.median(), data_bytes / s.median() / 1e6, s.cpu(), s.peak_kib() / 1024))
        # Every run's time, in order: on a machine whose costs move under a goal, the pairs show
        # which side moved.
        print("  runs A (s): %s" % " ".join("%.2f" % r.seconds for r in a.runs[-self.a.pairs:]))
        print("  runs B (s): %s" % " ".join("%.2f" % r.seconds for r in b.runs[-self.a.pairs:]))
        print("  pair ratios A/B (time): %s; median %.2f" % (" ".join("%.2f" % r for r in ratios), med))
        if self.a.order == "abba" and len(ratios) > 1:
            print("  medians by order: A first %.2f, B first %.2f" %
                  (statistics.median(ratios[0::2]), statistics.median(ratios[1::2])))
        print("  pair ratios A/B (CPU time, less disturbed by other load): %s; median %.2f" %
              (" ".join("%.2f" % r for r in cpu_ratios), statistics.median(cpu_ratios)))
        self.floor_medians = []
        for f, fr in zip(floors, floor_ratios):
            print("  runs %s (s): %s" % (f.label, " ".join("%.2f" % r.seconds for r in f.runs[-self.a.pairs:])))
            print("  pair ratios %s / B: %s; median %.2f" % (f.label, " ".join("%.2f" % r for r in fr), statistics.median(fr)))
            self.floor_medians.append((f.short, statistics.median(fr)))
        sys.stdout.flush()
        return med

    def goal(self, name, measured, target, met):
        self.results.append((name, measured, target, met))
        print("  goal %s: %s (goal %s) -> %s" % (name, measured, target, "met" if met else "NOT met"))

    # --- goals ---

    def file_level_goal(self, kind, tool, title, goal_name, limit):
        """Our disk-to-disk clone of workload `kind` against `tool -b` on its bare volume."""
        w = workloads.build(kind, self.work, self.a.size)
        warm([w.disk, w.part])
        disk_target = self.t("%s-target.disk" % kind)
        cmd, outs, prep = self.ours(w.disk, target=disk_target, target_size=w.disk_bytes)
        a = Side("korvanthel-cli clone (disk to disk)", prep, cmd, outs)
        pt = self.t("%s-target.part" % kind)
        b = Side("%s -b" % tool, lambda: fresh(pt, w.volume_bytes),
                 [tool] + PARTCLONE_FLAGS + ["-b", "-s", w.part, "-O", pt], [pt])
        floors = self.copy_floors(w.part, w.used, disk_target)
        r = self.compare("%s vs %s -b -- %s" % (title, tool, self.describe(w)), a, b, w.used, floors=floors)
        self.goal("%s / %s -b time" % (goal_name, tool), "%.3f%s" % (r, self.floor_text()), "<= %.2f" % limit,
                  r <= limit)
        fresh(disk_target)
        fresh(pt)
        return w, a

    def copy_floors(self, source, nbytes, out):
        """The floors of a copy on this machine: nbytes written into a fresh target in 1 MiB
        writes on one thread, alone and each chunk first read from the source. They write where
        side A writes (A's run unlinks it first, as it unlinks its own last target), so that no
        third target lies in memory beside the two sides' last ones."""
        tool = os.path.join(os.path.dirname(os.path.dirname(self.cli)), "bench", "korv_copy_floor")
        if not os.access(tool, os.X_OK):
            print("bench: %s is not built; the copy floors are left out" % tool)
            return ()
        return (Side("floor: write alone", lambda: fresh(out), [tool, str(nbytes), out], [out], short="write alone"),
                Side("floor: read and write", lambda: fresh(out), [tool, "--source", source, str(nbytes), out], [out],
                     short="read and write"))

    def floor_text(self):
        if not getattr(self, "floor_medians", None):
            return ""
        return " (floors: %s)" % ", ".join("%s %.2f" % (name, m) for name, m in self.floor_medians)

    def g_ntfs(self):
        w, a = self.file_level_goal("ntfs", "partclone.ntfs", "NTFS file-level clone", "NTFS clone", 0.75)
        self.ntfs_peak = a.peak_kib() * 1024
        self.ntfs_mft = w.facts.get("mft_bytes", 0)
        self.ntfs_full_median = a.median()

    def g_memory(self):
        if not hasattr(self, "ntfs_peak"):
            self.g_ntfs()
        limit = self.ntfs_mft + 64 * MiB
        print()
        print("NTFS clone peak memory: %.1f MiB (MFT %.1f MiB + 64 MiB = %.1f MiB)" %
              (self.ntfs_peak / MiB, self.ntfs_mft / MiB, limit / MiB))
        self.goal("NTFS clone peak RSS", "%.1f MiB" % (self.ntfs_peak / MiB),
                  "<= MFT %.1f MiB + 64 MiB" % (self.ntfs_mft / MiB), self.ntfs_peak <= limit)

    def g_fat(self):
        self.file_level_goal("fat", "partclone.fat", "FAT32 file-level clone", "FAT clone", 0.20)

    def g_raw(self):
        w = workloads.build("raw", self.work, self.a.size)
        warm([w.disk, w.part])
        # A partition copied sector by sector never shrinks: the target disk has room for the
        # layout's alignment gap.
        cmd, outs, prep = self.ours(w.disk, target=self.t("raw-target.disk"), target_size=w.disk_bytes + 16 * MiB)
        a = Side("korvanthel-cli clone (raw partition)", prep, cmd, outs)
        ct = self.t("raw-cat.out")
        b = Side("cat (the partition's bytes)", lambda: fresh(ct), "cat '%s' > '%s'" % (w.part, ct), [ct], shell=True)
        r = self.compare("Raw partition copy vs cat -- %s" % self.describe(w), a, b, w.volume_bytes,
                         floors=self.copy_floors(w.part, w.volume_bytes, self.t("raw-target.disk")))
        self.goal("raw copy / cat time", "%.3f%s" % (r, self.floor_text()), "<= 0.80", r <= 0.8)
        fresh(self.t("raw-target.disk"))
        fresh(ct)

    def g_image(self):
        w = workloads.build("ntfs", self.work, self.a.size)
        warm([w.disk, w.part])
        img = self.t("ntfs-image.NDM")
        cmd, outs, prep = self.ours(w.disk, image=img)
        a = Side("korvanthel-cli clone --image", prep, cmd, outs)
        lz = self.t("ntfsclone.img.lzo")
        b = Side("ntfsclone --save-image | lzop -1", lambda: fresh(lz),
                 "ntfsclone -f --save-image -o - '%s' 2>/dev/null | lzop -1 > '%s'" % (w.part, lz), [lz], shell=True)
        r = self.compare("Image creation vs ntfsclone --save-image | lzop -1 -- %s" % self.describe(w), a, b, w.used)
        ours_size, peer_size = os.path.getsize(img), os.path.getsize(lz)
        size_ratio = ours_size / peer_size
        print("  output: korvanthel %d bytes (%.3f of the used data), ntfsclone|lzop %d bytes (%.3f); ours/theirs %.3f" %
              (ours_size, ours_size / w.used, peer_size, peer_size / w.used, size_ratio))
        self.goal("image creation / ntfsclone|lzop time", "%.3f" % r, "<= 0.30", r <= 0.3)
        self.goal("image size / ntfsclone|lzop size", "%.3f" % size_ratio, "<= 1.00", size_ratio <= 1.0)
        fresh(lz)
        self.image = img  # kept for the restore goal

    def g_restore(self):
        w = workloads.build("ntfs", self.work, self.a.size)
        if not getattr(self, "image", None) or not os.path.exists(self.image):
            self.image = self.t("ntfs-image.NDM")
            cmd, _, prep = self.ours(w.disk, image=self.image)
            prep()
            timed(cmd, [self.image])
        pc = os.path.join(self.work, w.name + ".pc.lzo")
        if not os.path.exists(pc):
            print("making the partclone image %s ..." % pc)
            subprocess.run("partclone.ntfs %s -c -s '%s' -o - 2>/dev/null | lzop -1 > '%s.tmp'" %
                           (" ".join(PARTCLONE_FLAGS), w.part, pc), shell=True, check=True, executable="/bin/bash")
            os.replace(pc + ".tmp", pc)
        warm([self.image, pc])
        cmd, outs, prep = self.ours(self.image, target=self.t("restore-target.disk"), target_size=w.disk_bytes)
        a = Side("korvanthel-cli clone (image to disk)", prep, cmd, outs)
        pt = self.t("restore-target.part")
        b = Side("lzop -dc | partclone.ntfs -r", lambda: fresh(pt, w.volume_bytes),
                 "lzop -dc '%s' | partclone.ntfs %s -r -s - -O '%s'" % (pc, " ".join(PARTCLONE_FLAGS), pt), [pt],
                 shell=True)
        r = self.compare("Restore from an image vs lzop -dc | partclone.ntfs -r -- %s" % self.describe(w), a, b, w.used,
                         "  images: korvanthel %d bytes, partclone+lzop %d bytes" %
                         (os.path.getsize(self.image), os.path.getsize(pc)))
        self.goal("restore / lzop|partclone -r time", "%.3f" % r, "<= 0.30", r <= 0.3)
        fresh(self.t("restore-target.disk"))
        fresh(pt)

    def g_used(self):
        full = workloads.build("ntfs", self.work, self.a.size)
        one = workloads.build("ntfs-one", self.work, self.a.size)
        warm([full.disk, one.disk])
        cmd, outs, prep = self.ours(one.disk, target=self.t("one-target.disk"), target_size=one.disk_bytes)
        a = Side("korvanthel-cli clone, %.0f MiB used" % (one.used / MiB), prep, cmd, outs)
        cmd, outs, prep = self.ours(full.disk, target=self.t("full-target.disk"), target_size=full.disk_bytes)
        b = Side("korvanthel-cli clone, %.0f MiB used" % (full.used / MiB), prep, cmd, outs)
        r = self.compare("Cost follows used data: %s (%.1f %% used) vs %s (%.1f %% used), same volume size" %
                         (one.name, 100 * one.used / one.volume_bytes, full.name, 100 * full.used / full.volume_bytes),
                         a, b, one.used, "  (MB/s of both rows counts the 1 %-volume's used bytes)")
        self.goal("full / 1 %% volume time (%.0f %% full vs 1 %%)" % (100 * full.used / full.volume_bytes),
                  "%.2fx" % (1 / r), ">= 30x", 1 / r >= 30)
        fresh(self.t("one-target.disk"))
        fresh(self.t("full-target.disk"))

    def g_scaling(self):
        """NTFS clone time per used GiB on volumes of a quarter, a half and the whole benchmark size
        (1, 2 and 4 GiB by default; files scaled with them): the cost follows the data, so the
        three must lie within 10 % of each other."""
        rows = []
        for size in (self.a.size / 4, self.a.size / 2, self.a.size):
            w = workloads.build("ntfs", self.work, size)
            warm([w.disk])
            cmd, outs, prep = self.ours(w.disk, target=self.t("scaling-target.disk"), target_size=w.disk_bytes)
            side = Side("korvanthel-cli clone, %s" % w.name, prep, cmd, outs)
            for _ in range(self.a.pairs):
                self.loads.append(load())
                side.run()
            fresh(self.t("scaling-target.disk"))
            rows.append((w, side))
        print()
        print("Scaling: NTFS clone time per used GiB at %s volumes (%d runs each, medians)" %
              (", ".join("%g GiB" % (w.volume_bytes / (1 << 30)) for w, _ in rows), self.a.pairs))
        print("  %-44s %9s %9s %9s %9s" % ("", "median s", "used MiB", "files", "s/GiB"))
        per_gib = []
        for w, side in rows:
            v = side.median() / (w.used / (1 << 30))
            per_gib.append(v)
            print("  %-44s %9.2f %9.0f %9d %9.3f" % (side.label, side.median(), w.used / MiB, w.facts.get("files", 0), v))
        spread = max(per_gib) / min(per_gib)
        self.goal("NTFS clone s/GiB, largest / smallest of %s GiB" %
                  ", ".join("%g" % (w.volume_bytes / (1 << 30)) for w, _ in rows), "%.3f" % spread, "<= 1.10",
                  spread <= 1.1)

    def g_baseline(self):
        if not self.a.baseline:
            raise RuntimeError("the baseline comparison needs --baseline CLI")
        base = os.path.abspath(self.a.baseline)
        for kind in ("ntfs", "ntfs-one", "fat", "raw"):
            w = workloads.build(kind, self.work, self.a.size)
            warm([w.disk])
            size = w.disk_bytes + (16 * MiB if kind == "raw" else 0)
            cmd, outs, prep = self.ours(w.disk, target=self.t("a-target.disk"), target_size=size)
            a = Side("korvanthel-cli (this build)", prep, cmd, outs)
            cmd, outs, prep = self.ours(w.disk, target=self.t("b-target.disk"), target_size=size)
            cmd[0] = base
            b = Side("korvanthel-cli (%s)" % base, prep, cmd, outs)
            r = self.compare("This build vs the baseline -- %s" % self.describe(w), a, b,
                             w.used if kind != "raw" else w.volume_bytes)
            self.results.append(("%s: this build / baseline time" % w.name, "%.3f" % r, "<= 1.00", r <= 1.0))
            fresh(self.t("a-target.disk"))
            fresh(self.t("b-target.disk"))
        # Image creation and the restore from that image.
        w = workloads.build("ntfs", self.work, self.a.size)
        warm([w.disk])

        def both(what, make):
            """This build (a) beside the baseline (b) on the command make(name) gives."""
            sides = []
            for name, cli, label in (("a", self.cli, "this build"), ("b", base, base)):
                cmd, outs, prep = make(name)
                cmd[0] = cli
                sides.append(Side("korvanthel-cli %s (%s)" % (what, label), prep, cmd, outs))
            r = self.compare("This build vs the baseline, %s -- %s" % (what, self.describe(w)), sides[0], sides[1],
                             w.used)
            self.results.append(("%s %s: this build / baseline time" % (w.name, what), "%.3f" % r, "<= 1.00", r <= 1.0))

        both("image creation", lambda n: self.ours(w.disk, image=self.t("%s-image.NDM" % n)))
        # Both restore the image this build made last.
        both("restore", lambda n: self.ours(self.t("a-image.NDM"), target=self.t("%s-target.disk" % n),
                                            target_size=w.disk_bytes))
        for name in ("a-image.NDM", "b-image.NDM", "a-target.disk", "b-target.disk"):
            fresh(self.t(name))

    def g_verify(self):
        """verify of an NTFS copy (every file read on both sides) beside diff -r of two read-only
        ntfs-3g mounts of the same volumes (mounted before the clock starts)."""
        w = workloads.build("ntfs", self.work, self.a.size)
        target = self.t("verify-target.disk")
        cmd, _, prep = self.ours(w.disk, target=target, target_size=w.disk_bytes)
        clone_times = []
        for _ in range(3):
            prep()
            clone_times.append(timed(cmd, [target]).seconds)
        clone_time = statistics.median(clone_times)
        tpart = self.t("verify-target.part")
        parts = json.loads(subprocess.run(["sfdisk", "--json", target], stdout=subprocess.PIPE, check=True,
                                          text=True).stdout)["partitiontable"]["partitions"]
        subprocess.run(["dd", "if=" + target, "of=" + tpart, "bs=512", "skip=%d" % parts[0]["start"],
                        "count=%d" % parts[0]["size"], "conv=sparse", "status=none"], check=True)
        mounts = [self.t("verify-mnt-source"), self.t("verify-mnt-target")]
        for m, img in zip(mounts, (w.part, tpart)):
            os.makedirs(m, exist_ok=True)
            subprocess.run(["ntfs-3g", "-o", "ro", img, m], check=True)
        try:
            warm([w.disk, target, tpart])
            a = Side("korvanthel-cli verify", lambda: None, [self.cli, "verify", "--source", w.disk, "--target", target], [])
            b = Side("diff -r of two ntfs-3g mounts", lambda: None, "diff -r '%s' '%s' > /dev/null" % tuple(mounts), [],
                     shell=True)
            r = self.compare("verify of an NTFS copy vs diff -r over ntfs-3g -- %s" % self.describe(w), a, b, w.used)
            self.goal("verify / diff -r over ntfs-3g time", "%.3f" % r, "<= 1.00", r <= 1.0)
            rc = a.median() / clone_time
            print("  clone of the same volume (median of 3): %.2f s; verify %.2f s" % (clone_time, a.median()))
            self.goal("verify / clone time", "%.3f" % rc, "<= 1.00", rc <= 1.0)
            print("  verify peak memory %.1f MiB" % (a.peak_kib() / 1024))
        finally:
            for m in mounts:
                subprocess.run(["umount", m])
            fresh(target)
            fresh(tpart)

    def g_check(self):
        """image check (every block read and decompressed) beside lzop -t of an lzop file of the
        same volume (ntfsclone --save-image | lzop -1, made once)."""
        w = workloads.build("ntfs", self.work, self.a.size)
        if not getattr(self, "image", None) or not os.path.exists(self.image):
            self.image = self.t("ntfs-image.NDM")
            cmd, _, prep = self.ours(w.disk, image=self.image)
            prep()
            timed(cmd, [self.image])
        lz = os.path.join(self.work, w.name + ".ntfsclone.lzo")
        if not os.path.exists(lz):
            subprocess.run("ntfsclone -f --save-image -o - '%s' 2>/dev/null | lzop -1 > '%s.tmp'" % (w.part, lz),
                           shell=True, check=True, executable="/bin/bash")
            os.replace(lz + ".tmp", lz)
        warm([self.image, lz])
        a = Side("korvanthel-cli image check", lambda: None, [self.cli, "image", "check", self.image], [])
        b = Side("lzop -t", lambda: None, ["lzop", "-t", lz], [])
        r = self.compare("image check vs lzop -t -- %s" % self.describe(w), a, b, w.used)
        self.goal("image check / lzop -t time", "%.3f" % r, "<= 1.00", r <= 1.0)

    def describe(self, w):
        f = w.facts
        return "%s: %d MiB used of %d MiB%s" % (w.name, w.used // MiB, w.volume_bytes // MiB,
                                                  ", %d files" % f["files"] if f.get("files") else "")

    def run(self, goals):
        print("korvanthel-cli beside peer tools; %d pairs per goal, %s; medians of pair ratios" %
              (self.a.pairs, "A B B A A B ..." if self.a.order == "abba" else "A B A B ..."))
        print("sources: warm page cache (%s); targets: fresh sparse files in %s%s" %
              (self.work, self.tdir, " (tmpfs)" if is_tmpfs(self.tdir) else ""))
        print("flush rule: the clock stops after the runner has fdatasync'ed every output of the run, on both sides")
        print("partclone runs with %s" % " ".join(PARTCLONE_FLAGS))
        start = load()
        self.failed = []
        for g in goals:
            try:
                getattr(self, "g_" + g)()
            except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
                # A run that fails is a fault to look into, not a slow result: report it and go on.
                print("\n%s: a run failed: %s" % (g, e))
                self.failed.append(g)
                self.results.append((g, "run failed", "", False))
        fresh(self.t("ntfs-image.NDM"))
        end = load()
        print()
        cores = os.cpu_count()
        shared = max(self.loads + [start, end]) > 1.5
        print("machine: %d cores; 1-minute load average %.1f at the start, %.1f at the end, %.1f median before runs%s" %
              (cores, start, end, statistics.median(self.loads) if self.loads else start,
               " -- the machine was shared with other work during this run" if shared else ""))
        print()
        print("| Goal | Measured | Target | |")
        print("|---|---|---|---|")
        for name, measured, target, met in self.results:
            print("| %s | %s | %s | %s |" % (name.replace("|", "\\|"), measured, target.replace("|", "\\|"),
                                           "met" if met else "not met"))
        self.shared = shared


def is_tmpfs(path):
    try:
        out = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip()
        return out == "tmpfs"
    except OSError:
        return False


def default_targets(work):
    env = os.environ.get("KORV_BENCH_TARGETS")
    if env:
        return env
    if os.path.isdir("/dev/shm"):
        st = os.statvfs("/dev/shm")
        if st.f_bavail * st.f_frsize > 8 << 30:
            return "/dev/shm/korv-bench-targets"
    return os.path.join(work, "targets")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("cli")
    ap.add_argument("--dir", default=workloads.default_dir())
    ap.add_argument("--size", type=float, default=float(os.environ.get("KORV_BENCH_SIZE", 4)),
                    help="NTFS volume size in GiB (FAT and raw volumes: half of it)")
    ap.add_argument("--pairs", type=int, default=int(os.environ.get("KORV_BENCH_PAIRS", 5)))
    ap.add_argument("--order", choices=("abab", "abba"), default=os.environ.get("KORV_BENCH_ORDER", "abab"),
                    help="abab: A first in every pair (the default, as in earlier rounds); abba: B first in every other pair")
    ap.add_argument("--targets", default=None, help="folder for the target files (default: tmpfs when roomy)")
    ap.add_argument("--goals", default=",".join(GOALS))
    ap.add_argument("--baseline", default=None, help="another korvanthel-cli for the goal 'baseline'")
    a = ap.parse_args()
    a.targets = a.targets or default_targets(a.dir)
    goals = [g for g in a.goals.split(",") if g]
    for g in goals:
        if g not in GOALS + EXTRA:
            ap.error("unknown goal %s (choose from %s)" % (g, ", ".join(GOALS + EXTRA)))
    missing = [t for t in ("partclone.ntfs", "partclone.fat", "ntfsclone", "lzop", "mkntfs", "ntfs-3g", "mkfs.fat",
                           "mcopy", "sfdisk") if not shutil.which(t)]
    if missing:
        print("bench: missing tools: %s (scripts/setup-deps.sh installs them)" % ", ".join(missing))
        return 1
    if os.geteuid() != 0:
        print("bench: the workloads are filled through an ntfs-3g mount, which needs root")
        return 1
    b = Bench(a)
    try:
        b.run(goals)
    finally:
        shutil.rmtree(a.targets, ignore_errors=True)
    # Slow results never fail; a run that failed does.
    return 1 if b.failed else 0


if __name__ == "__main__":
    sys.exit(main())
