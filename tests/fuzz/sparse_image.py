#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Turns a volume image into the sparse input of the volume fuzz targets (tests/fuzz/fuzzvolume.h).

Usage: sparse_image.py IMAGE OUT [--flags N] [--drop-upcase]

Zero sectors are left out, runs of sectors filled with one byte become fill extents, everything
else is stored. --drop-upcase leaves out NTFS's 128 KiB $UpCase table (nothing parses it; it
reads as zeros), so that mutations land on the structures that are parsed.
"""
import struct
import sys

SECTOR = 512


def classify(s):
    if s.count(s[0]) == len(s):
        return ("zero",) if s[0] == 0 else ("fill", s[0])
    return ("data",)


def main():
    args = sys.argv[1:]
    image, out = args[0], args[1]
    flags = int(args[args.index("--flags") + 1]) if "--flags" in args else 0
    data = open(image, "rb").read()
    sectors = len(data) // SECTOR
    drop = set()
    if "--drop-upcase" in args:
        marker = b"".join(struct.pack("<H", i) for i in range(12))
        at = data.find(marker)
        if at >= 0 and at % SECTOR == 0:
            drop = set(range(at // SECTOR, at // SECTOR + 256))
    extents = []  # (first, count, kind)
    for i in range(sectors):
        if i in drop:
            continue
        k = classify(data[i * SECTOR:(i + 1) * SECTOR])
        if k[0] == "zero":
            continue
        if extents and extents[-1][0] + extents[-1][1] == i and extents[-1][2] == k and extents[-1][1] < 0xFFFF:
            first, count, kind = extents[-1]
            extents[-1] = (first, count + 1, kind)
        else:
            extents.append((i, 1, k))
    blob = bytearray(struct.pack("<IB", sectors, flags))
    for first, count, kind in extents:
        if kind[0] == "fill":
            blob += struct.pack("<IHB", first, count, 1) + bytes([kind[1]])
        else:
            blob += struct.pack("<IHB", first, count, 0) + data[first * SECTOR:(first + count) * SECTOR]
    open(out, "wb").write(blob)
    print("%s: %d sectors, %d extents, %d bytes" % (out, sectors, len(extents), len(blob)))


if __name__ == "__main__":
    main()
