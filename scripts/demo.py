#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The demo: a sample MBR disk (FAT32, ext4, exFAT and NTFS partitions with files, one of them
behind an extended boot record) is cloned onto a smaller disk file and into an .NDM image, the
image is restored onto a third disk file, and the result is compared partition by partition.

Usage: demo.py PATH_TO_KORVANTHEL_CLI OUTPUT_FOLDER
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration", "tools"))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    cli, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.environ["KORV_CLI"] = cli
    os.environ["KORV_TMP"] = os.path.join(out, "tmp")
    import korvtest as k  # noqa: E402  (reads the environment above)

    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(os.environ["KORV_TMP"])
    if os.geteuid() != 0:
        print("The demo builds exFAT content through a loop device and a FUSE mount: run it as root.")
        return 2

    src = k.make_disk(os.path.join(out, "source.img"), 400 * k.MiB)
    print("== Building the sample source disk (400 MiB, MBR) with sfdisk, mkfs.fat, mkfs.ext4, mkfs.exfat, mkntfs")
    k.sfdisk(src, "label: dos\n"
                  "start=2048, size=96MiB, type=c, bootable\n"
                  "size=64MiB, type=83\n"
                  "size=48MiB, type=7\n"
                  "type=5\n"
                  "size=40MiB, type=7\n"
                  "size=32MiB, type=83\n")
    parts = [p for p in k.partitions(src) if p[2] not in ("5", "f")]
    kinds = ["FAT32", "ext4", "exFAT", "NTFS", "ext4"]
    k.make_fat(src, parts[0][0], parts[0][1], label="DEMOFAT")
    k.make_ext4(src, parts[1][0], parts[1][1], seed=1, label="demo-ext4")
    k.make_exfat(src, parts[2][0], parts[2][1], seed=2, label="DEMOEXFAT")
    tmp = tempfile.mkdtemp(dir=os.environ["KORV_TMP"])
    k.make_ntfs(src, parts[3][0], parts[3][1], seed=4, label="DEMONTFS")
    k.make_ext4(src, parts[4][0], parts[4][1], seed=5, label="logical")

    print("\n== korvanthel-cli info source.img")
    print(k.cli("info", src, check=0).stdout)

    target = k.make_disk(os.path.join(out, "target-small.img"), 200 * k.MiB)
    image = os.path.join(out, "backup.NDM")
    print("== Cloning onto a smaller disk file (200 MiB) and into backup.NDM in one run")
    r = k.cli("clone", "--source", src, "--target", target, "--image", image, "--yes", "--progress", "plain",
              "--log-dir", out)
    sys.stdout.write(r.stderr)
    if r.returncode != 0:
        return r.returncode
    print("\n== korvanthel-cli image info backup.NDM")
    print(k.cli("image", "info", image, check=0).stdout)

    restored = k.make_disk(os.path.join(out, "restored.img"), 300 * k.MiB)
    print("== Restoring backup.NDM onto a third disk file (300 MiB)")
    r = k.cli("clone", "--source", image, "--target", restored, "--yes", "--progress", "none", "--log-dir", out)
    sys.stdout.write(r.stderr)
    if r.returncode != 0:
        return r.returncode

    print("\n== Layouts (sfdisk)")
    for name, disk in (("source", src), ("target-small", target), ("restored", restored)):
        print("  %-13s" % name + "  ".join("%s@%d+%d" % (t, s, n) for s, n, t in k.partitions(disk)))

    print("\n== Partitions compared with the source")
    failures = 0
    for name, disk in (("target-small", target), ("restored", restored)):
        tparts = [p for p in k.partitions(disk) if p[2] not in ("5", "f")]
        for i, ((s, n, _), (t, m, _)) in enumerate(zip(parts, tparts)):
            if kinds[i] in ("FAT32", "NTFS"):
                a = k.extract(src, s, n, os.path.join(tmp, "a.img"))
                b = k.extract(disk, t, m, os.path.join(tmp, "b.img"))
                if kinds[i] == "FAT32":
                    same = k.fat_files_equal(a, b)
                    check = subprocess.run(["fsck.fat", "-n", b], stdout=subprocess.DEVNULL).returncode == 0
                    how = "same files, fsck.fat clean"
                else:
                    same = k.ntfs_files_equal(a, b)
                    check = subprocess.run(["ntfsfix", "-n", b], stdout=subprocess.DEVNULL).returncode == 0
                    how = "same files, ntfsfix -n clean"
                ok = same and check
                how = how if ok else "DIFFERENT (files %s, check %s)" % (same, check)
            else:
                ok = m >= n and k.same_bytes(src, s * k.SECTOR, disk, t * k.SECTOR, n * k.SECTOR)
                how = "identical bytes" if ok else "DIFFERENT"
            failures += not ok
            print("  %-13s partition %d (%-5s) %6.1f MiB -> %6.1f MiB  %s" %
                  (name, i + 1, kinds[i], n / 2048.0, m / 2048.0, how))
    print("\nDemo files are in %s" % out)
    shutil.rmtree(os.environ["KORV_TMP"], ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
