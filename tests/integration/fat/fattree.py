#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Independent FAT12/16/32 reader for the integration tests.

Reads a file system inside a disk image at a byte offset, walks its directory tree and checks
what the clone must guarantee. Written from the on-disk format only.

  fattree.py info IMAGE OFFSET
      variant, cluster size, cluster count, used clusters, and whether every file is contiguous
  fattree.py compare SOURCE SOFFSET TARGET TOFFSET [--leave PATH]...
      the target tree equals the source tree without the left-out paths (names, attributes, case
      flags, time stamps, sizes, content); every chain of the target is one contiguous run laid
      out depth-first from cluster 2 (FAT32: the root first); both FATs are equal; no cluster is
      lost or cross-linked. Exit 1 with the differences.
  fattree.py fragmented IMAGE OFFSET
      prints the number of fragmented files (the fixtures must have some)
"""
import struct
import sys


class Volume:
    def __init__(self, path, offset):
        self.f = open(path, "rb")
        self.base = offset
        b = self.read(0, 512)
        if b[510:512] != b"\x55\xaa":
            raise SystemExit("%s@%d: no boot signature" % (path, offset))
        (self.bps,) = struct.unpack_from("<H", b, 11)
        self.spc = b[13]
        (self.reserved,) = struct.unpack_from("<H", b, 14)
        self.fats = b[16]
        (self.root_entries,) = struct.unpack_from("<H", b, 17)
        (t16,) = struct.unpack_from("<H", b, 19)
        (t32,) = struct.unpack_from("<I", b, 32)
        self.total = t16 or t32
        (f16,) = struct.unpack_from("<H", b, 22)
        (f32,) = struct.unpack_from("<I", b, 36)
        self.fat_sectors = f16 or f32
        self.bpc = self.bps * self.spc
        root_sectors = (self.root_entries * 32 + self.bps - 1) // self.bps
        self.root_sector = self.reserved + self.fats * self.fat_sectors
        self.data_sector = self.root_sector + root_sectors
        self.clusters = (self.total - self.data_sector) // self.spc
        if self.clusters < 4085:
            self.variant = 12
        elif self.clusters < 65525:
            self.variant = 16
        else:
            self.variant = 32
        self.fat32_layout = f16 == 0
        fat_bytes = self.fat_sectors * self.bps
        self.fat_raw = [self.read(self.reserved * self.bps + i * fat_bytes, fat_bytes) for i in range(self.fats)]
        self.root_cluster = struct.unpack_from("<I", b, 44)[0] if self.variant == 32 else 0
        self.boot = b

    def read(self, offset, length):
        self.f.seek(self.base + offset)
        data = self.f.read(length)
        if len(data) != length:
            raise SystemExit("short read at %d" % offset)
        return data

    def fat(self, n):
        raw = self.fat_raw[0]
        if self.variant == 12:
            (w,) = struct.unpack_from("<H", raw, n * 3 // 2)
            return w >> 4 if n & 1 else w & 0xFFF
        if self.variant == 16:
            return struct.unpack_from("<H", raw, n * 2)[0]
        return struct.unpack_from("<I", raw, n * 4)[0] & 0x0FFFFFFF

    def end(self):
        return {12: 0xFF8, 16: 0xFFF8, 32: 0x0FFFFFF8}[self.variant]

    def chain(self, first):
        out = []
        c = first
        while True:
            if c < 2 or c > self.clusters + 1 or len(out) > self.clusters:
                raise SystemExit("bad chain from %d" % first)
            out.append(c)
            c = self.fat(c)
            if c >= self.end():
                return out

    def cluster_data(self, chain):
        return b"".join(self.read((self.data_sector + (c - 2) * self.spc) * self.bps, self.bpc) for c in chain)

    def root_bytes(self):
        if self.variant == 32:
            self.root_chain = self.chain(self.root_cluster)
            return self.cluster_data(self.root_chain)
        self.root_chain = []
        return self.read(self.root_sector * self.bps, self.root_entries * 32)

    def walk(self):
        """Items in depth-first entry order: dicts with path, attr, case, times, size, chain, data."""
        items = []
        self.label = None
        self._walk(self.root_bytes(), "", items, 0)
        return items

    def _walk(self, data, prefix, items, depth):
        if depth > 64:
            raise SystemExit("too deep")
        parts = []
        for off in range(0, len(data) - 31, 32):
            e = data[off:off + 32]
            if e[0] == 0:
                break
            if e[0] == 0xE5:
                parts = []
                continue
            if e[11] == 0x0F:
                if e[0] & 0x40:
                    parts = []
                units = e[1:11] + e[14:26] + e[28:32]
                text = ""
                for i in range(0, 26, 2):
                    (u,) = struct.unpack_from("<H", units, i)
                    if u in (0, 0xFFFF):
                        break
                    text += chr(u)
                parts.append((e[0] & 0x3F, e[13], units))
                continue
            if e[11] & 0x08:
                if not prefix:
                    self.label = e[0:11].decode("latin-1").rstrip()
                parts = []
                continue
            if e[0:2] == b". " or e[0:3] == b".. ":
                parts = []
                continue
            name = None
            if parts:
                s = 0
                for ch in e[0:11]:
                    s = (((s & 1) << 7) + (s >> 1) + ch) & 0xFF
                if all(p[1] == s for p in parts):
                    units = b"".join(p[2] for p in sorted(parts))
                    name = units.decode("utf-16-le", "surrogatepass").split("\x00")[0]
            if name is None:
                base = e[0:8].decode("cp850").rstrip()
                ext = e[8:11].decode("cp850").rstrip()
                if e[12] & 0x08:
                    base = base.lower()
                if e[12] & 0x10:
                    ext = ext.lower()
                name = base + ("." + ext if ext else "")
            parts = []
            attr = e[11]
            size = struct.unpack_from("<I", e, 28)[0]
            first = struct.unpack_from("<H", e, 26)[0]
            if self.variant == 32:
                first |= struct.unpack_from("<H", e, 20)[0] << 16
            item = {
                "path": prefix + "\\" + name,
                "attr": attr,
                "case": e[12],
                "times": e[13:20] + e[22:26],
                "size": size,
                "first": first,
                "chain": [],
                "data": b"",
            }
            folder = bool(attr & 0x10)
            if folder or size:
                item["chain"] = self.chain(first)
            elif first:
                raise SystemExit("empty file %s with cluster %d" % (item["path"], first))
            content = self.cluster_data(item["chain"]) if item["chain"] else b""
            items.append(item)
            if folder:
                if content[0:11] != b".          " or content[32:43] != b"..         ":
                    raise SystemExit("%s: no dot entries" % item["path"])
                self._walk(content, item["path"], items, depth + 1)
            else:
                if len(content) < size:
                    raise SystemExit("%s: chain shorter than its size" % item["path"])
                item["data"] = content[:size]


def fragmented(items):
    n = 0
    for it in items:
        ch = it["chain"]
        if any(ch[i] != ch[i - 1] + 1 for i in range(1, len(ch))):
            n += 1
    return n


def under(path, prefix):
    p = path.lower()
    q = prefix.lower().rstrip("\\")
    return p == q or p.startswith(q + "\\")


def compare(src, tgt, leave):
    problems = []
    s_items = [it for it in src.walk() if not any(under(it["path"], l) for l in leave)]
    t_items = tgt.walk()
    if tgt.variant != src.variant:
        problems.append("variant %d became %d" % (src.variant, tgt.variant))
    if tgt.fat32_layout != (tgt.variant == 32):
        problems.append("FAT size fields do not match the cluster count")
    if src.label != tgt.label:
        problems.append("label %r became %r" % (src.label, tgt.label))
    s_paths = [it["path"] for it in s_items]
    t_paths = [it["path"] for it in t_items]
    if s_paths != t_paths:
        missing = sorted(set(s_paths) - set(t_paths))
        extra = sorted(set(t_paths) - set(s_paths))
        problems.append("tree differs: missing %s extra %s" % (missing[:10], extra[:10]))
    else:
        for s, t in zip(s_items, t_items):
            for key in ("attr", "case", "times", "size", "data"):
                if s[key] != t[key]:
                    problems.append("%s: %s differs" % (s["path"], key))
    # Layout: depth-first, every chain contiguous, no gaps, nothing after the last allocation.
    children = {}
    for it in t_items:
        children.setdefault(it["path"].rsplit("\\", 1)[0], []).append(it)
    order = list(tgt.root_chain)

    def lay(d):
        for it in children.get(d, []):
            if not it["attr"] & 0x10:
                order.extend(it["chain"])
        for it in children.get(d, []):
            if it["attr"] & 0x10:
                order.extend(it["chain"])
                lay(it["path"])

    lay("")
    if order != list(range(2, 2 + len(order))):
        problems.append("clusters not laid out contiguously in depth-first order")
    if tgt.variant == 32 and tgt.root_cluster != 2:
        problems.append("FAT32 root at cluster %d" % tgt.root_cluster)
    used = set(order)
    for c in range(2, tgt.clusters + 2):
        if tgt.fat(c) != 0 and c not in used:
            problems.append("lost cluster %d" % c)
            break
    if fragmented(t_items):
        problems.append("%d fragmented files on the target" % fragmented(t_items))
    if any(raw != tgt.fat_raw[0] for raw in tgt.fat_raw[1:]):
        problems.append("the FATs differ")
    return problems


def main(argv):
    if len(argv) >= 3 and argv[0] == "info":
        v = Volume(argv[1], int(argv[2]))
        items = v.walk()
        used = sum(1 for c in range(2, v.clusters + 2) if v.fat(c) != 0)
        print("variant=%d cluster=%d clusters=%d used=%d files=%d fragmented=%d label=%s" %
              (v.variant, v.bpc, v.clusters, used, len(items), fragmented(items), v.label))
        return 0
    if len(argv) >= 3 and argv[0] == "fragmented":
        v = Volume(argv[1], int(argv[2]))
        print(fragmented(v.walk()))
        return 0
    if len(argv) >= 5 and argv[0] == "compare":
        leave = []
        rest = argv[5:]
        while rest:
            if rest[0] != "--leave" or len(rest) < 2:
                raise SystemExit("usage")
            leave.append(rest[1])
            rest = rest[2:]
        src = Volume(argv[1], int(argv[2]))
        tgt = Volume(argv[3], int(argv[4]))
        problems = compare(src, tgt, leave)
        for p in problems:
            print("fattree: " + p)
        return 1 if problems else 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
