#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the small seed inputs of the fuzz targets with the oracle tools (sfdisk, sgdisk, mkfs.fat,
# mtools, mkntfs, ntfs-3g; the last needs root and FUSE).
# Usage: tests/fuzz/make_seeds.sh KORVANTHEL_CLI [all|fs]   (fs: only the file-system targets)
set -euo pipefail
cli=$1
what=${2:-all}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'mountpoint -q "$tmp/mnt" 2>/dev/null && umount "$tmp/mnt"; rm -rf "$tmp"' EXIT
if [ "$what" = all ]; then
out=$here/corpus/fuzz_layout
mkdir -p "$out"
# Small disks (the EBRs and the backup GPT are within the first 128 KiB).
truncate -s 128K "$tmp/mbr6.img"
sfdisk -q --no-reread --no-tell-kernel "$tmp/mbr6.img" <<'T'
label: dos
grain: 512
start=8, size=8, type=83
size=8, type=7
size=8, type=c
start=40, size=200, type=5
start=42, size=8, type=83
start=52, size=8, type=7
start=62, size=8, type=83
T
cp "$tmp/mbr6.img" "$out/mbr-extended-chain"
truncate -s 128K "$tmp/mbr1.img"
printf 'start=63, size=100, type=83, bootable\n' | sfdisk -q --no-reread --no-tell-kernel "$tmp/mbr1.img"
head -c 512 "$tmp/mbr1.img" > "$out/mbr-one"
truncate -s 128K "$tmp/gpt.img"
sgdisk -q -a 1 -n 1:40:+10 -t 1:EF00 -n 2:0:+20 -A 2:set:63 -n 3:0:+8 -c 3:data "$tmp/gpt.img" >/dev/null
cp "$tmp/gpt.img" "$out/gpt-three"
# A FAT boot sector at LBA 0 (a disk without table).
truncate -s 128K "$tmp/fat.img"
mkfs.fat -C "$tmp/fatv.img" 64 >/dev/null 2>&1 || true
[ -f "$tmp/fatv.img" ] && head -c 4096 "$tmp/fatv.img" > "$out/fat-superfloppy"

out=$here/corpus/fuzz_image
mkdir -p "$out"
truncate -s 24M "$tmp/rnd.img"
printf 'start=2048, size=8192, type=83\nsize=8192, type=83\n' | sfdisk -q --no-reread --no-tell-kernel "$tmp/rnd.img"
head -c 65536 /dev/urandom | dd of="$tmp/rnd.img" bs=512 seek=2048 conv=notrunc status=none
head -c 65536 < <(yes 'text text text') | dd of="$tmp/rnd.img" bs=512 seek=10240 conv=notrunc status=none
"$cli" clone --source "$tmp/rnd.img" --image "$tmp/b.NDM" --yes --progress none --log-dir "$tmp" >/dev/null 2>&1 || true
[ -f "$tmp/b.NDM" ] && cp "$tmp/b.NDM" "$out/raw-and-compressed-blocks"
ls -la "$here/corpus"/*
fi

# --- File systems: volumes made by mkfs.fat/mtools and mkntfs/ntfs-3g, stored sparse -------------
sparse() { python3 "$here/sparse_image.py" "$@" >/dev/null; }
fill_fat() {  # IMAGE: a label, long and short names, nested folders, a deleted file, several sizes
  export MTOOLS_SKIP_CHECK=1
  mmd -i "$1" ::/Docs ::/Docs/Deep ::/Docs/Deep/Deeper "::/Program Files"
  printf 'hello\n' > "$tmp/a.txt"
  head -c 5000 /dev/urandom > "$tmp/b.bin"
  head -c 1200 /dev/zero | tr '\0' 'x' > "$tmp/c.txt"
  mcopy -i "$1" "$tmp/a.txt" ::/README.TXT
  mcopy -i "$1" "$tmp/b.bin" "::/A file with a long name.bin"
  mcopy -i "$1" "$tmp/c.txt" "::/Docs/Grüße.txt"
  mcopy -i "$1" "$tmp/a.txt" ::/Docs/Deep/Deeper/x.txt
  mcopy -i "$1" "$tmp/c.txt" "::/Program Files/setup.log"
  mcopy -i "$1" "$tmp/a.txt" ::/Docs/gone.txt
  mcopy -i "$1" "$tmp/a.txt" ::/pagefile.sys
  mdel -i "$1" ::/Docs/gone.txt
}
out=$here/corpus/fuzz_fat
mkdir -p "$out"
mkfs.fat -C -F 12 -s 2 -n FUZZ12 "$tmp/fat12.img" 1024 >/dev/null
fill_fat "$tmp/fat12.img"
sparse "$tmp/fat12.img" "$out/fat12-tree"
sparse "$tmp/fat12.img" "$out/fat12-tree-half-target" --flags 1
mkfs.fat -C -F 16 -s 1 -n FUZZ16 "$tmp/fat16.img" 4200 >/dev/null
fill_fat "$tmp/fat16.img"
sparse "$tmp/fat16.img" "$out/fat16-tree"
sparse "$tmp/fat16.img" "$out/fat16-tree-double-target" --flags 2
mkfs.fat -C -F 32 -s 1 -n FUZZ32 "$tmp/fat32.img" 34000 >/dev/null
fill_fat "$tmp/fat32.img"
sparse "$tmp/fat32.img" "$out/fat32-tree"

# Directory records and tables alone: [variant selector, cluster-size shift] + bytes.
out=$here/corpus/fuzz_fat_records
mkdir -p "$out"
python3 - "$tmp" "$out" <<'PY'
import struct, sys
tmp, out = sys.argv[1], sys.argv[2]
for name, sel in (("fat12", 0), ("fat16", 1), ("fat32", 2)):
    d = open("%s/%s.img" % (tmp, name), "rb").read()
    bps, spc, res, nfats, rootents = struct.unpack_from("<HBHBH", d, 11)
    fatsz = struct.unpack_from("<H", d, 22)[0] or struct.unpack_from("<I", d, 36)[0]
    rootsec = res + nfats * fatsz
    datasec = rootsec + (rootents * 32 + bps - 1) // bps
    shift = {512: 0, 1024: 1}[spc * bps]
    fat = d[res * bps:(res + fatsz) * bps].rstrip(b"\0")
    open("%s/%s-table" % (out, name), "wb").write(bytes([sel, shift]) + fat[:4096])
    if rootents:
        root = d[rootsec * bps:datasec * bps].rstrip(b"\0")
    else:
        rc = struct.unpack_from("<I", d, 44)[0]
        root = d[(datasec + (rc - 2) * spc) * bps:(datasec + (rc - 1) * spc) * bps]
    open("%s/%s-root" % (out, name), "wb").write(bytes([sel, shift]) + root)
PY

# NTFS: a 2 MiB volume of 512-byte clusters with a folder big enough for index records, and a
# 4 MiB one of 4 KiB clusters; files written through ntfs-3g.
out=$here/corpus/fuzz_ntfs
mkdir -p "$out" "$tmp/mnt"
make_ntfs() {  # IMAGE SIZE CLUSTER
  truncate -s "$2" "$1"
  mkntfs -F -Q -q -s 512 -c "$3" -p 2048 -H 255 -S 63 -L FUZZ "$1" >/dev/null 2>&1
  ntfs-3g -o streams_interface=xattr "$1" "$tmp/mnt"
  mkdir -p "$tmp/mnt/Docs" "$tmp/mnt/Boot" "$tmp/mnt/Recovery/WindowsRE" "$tmp/mnt/Users/Public"
  for i in $(seq 1 40); do printf 'file %d\n' "$i" > "$tmp/mnt/Docs/file number $i.txt"; done
  head -c 6000 /dev/urandom > "$tmp/mnt/big.bin"
  printf 'hi\n' > "$tmp/mnt/small.txt"
  ln "$tmp/mnt/small.txt" "$tmp/mnt/Docs/hard link.txt"
  printf 'stream\n' > "$tmp/mnt/streams.txt"
  setfattr -n user.extra -v "named stream data" "$tmp/mnt/streams.txt" 2>/dev/null || true
  head -c 2048 /dev/zero > "$tmp/mnt/Boot/BCD"
  printf '<WindowsRE><PBRImageLocation path="\\Recovery" offset="1048576" guid="{0}"/></WindowsRE>' \
    > "$tmp/mnt/Recovery/WindowsRE/ReAgent.xml"
  printf 'public\n' > "$tmp/mnt/Users/Public/p.txt"
  umount "$tmp/mnt"
}
make_ntfs "$tmp/ntfs512.img" 2M 512
sparse "$tmp/ntfs512.img" "$out/ntfs-512-clusters" --drop-upcase
sparse "$tmp/ntfs512.img" "$out/ntfs-512-clusters-half-target" --drop-upcase --flags 1
make_ntfs "$tmp/ntfs4k.img" 4M 4096
sparse "$tmp/ntfs4k.img" "$out/ntfs-4k-clusters" --drop-upcase

# Records alone: [mode/size selector, cluster-size shift] + a file record, or + u16 root length,
# an $INDEX_ROOT value and index records.
out=$here/corpus/fuzz_ntfs_records
mkdir -p "$out"
python3 - "$tmp/ntfs512.img" "$out" <<'PY'
import struct, sys
img, out = sys.argv[1], sys.argv[2]
d = open(img, "rb").read()
bps, spc = struct.unpack_from("<HB", d, 11)
cluster = bps * spc
mft = struct.unpack_from("<Q", d, 0x30)[0] * cluster
def record(n):
    return d[mft + n * 1024: mft + (n + 1) * 1024]
def unprotect(r):
    r = bytearray(r)
    usa, count = struct.unpack_from("<HH", r, 4)
    for i in range(1, count):
        r[i * 512 - 2:i * 512] = r[usa + 2 * i:usa + 2 * i + 2]
    return bytes(r)
def attributes(r):
    r = unprotect(r)
    at = struct.unpack_from("<H", r, 20)[0]
    while at + 8 <= len(r):
        t, length = struct.unpack_from("<II", r, at)
        if t == 0xFFFFFFFF or length == 0:
            return
        yield t, r[at:at + length]
        at += length
shift = {512: 0, 1024: 1, 2048: 2, 4096: 3}[cluster]
for n, name in ((0, "mft"), (5, "root"), (6, "bitmap"), (2, "logfile")):
    open("%s/record-%s" % (out, name), "wb").write(bytes([0, shift]) + record(n))
# The folder "Docs": the record whose $INDEX_ROOT belongs to it, and its index records.
for n in range(16, 256):
    r = record(n)
    if r[:4] != b"FILE":
        continue
    attrs = dict(attributes(r))
    if 0x90 in attrs and 0xA0 in attrs:
        a = attrs[0x90]
        vlen, voff = struct.unpack_from("<IH", a, 16)
        value = a[voff:voff + vlen]
        alloc = attrs[0xA0]
        runs_off = struct.unpack_from("<H", alloc, 32)[0]
        # First run: header byte, length, LCN.
        h = alloc[runs_off]
        ll, lo = h & 15, h >> 4
        length = int.from_bytes(alloc[runs_off + 1:runs_off + 1 + ll], "little")
        lcn = int.from_bytes(alloc[runs_off + 1 + ll:runs_off + 1 + ll + lo], "little", signed=True)
        indx = d[lcn * cluster:(lcn + length) * cluster][:8192]
        open("%s/index-docs" % out, "wb").write(bytes([1 | (1 << 1), shift]) + struct.pack("<H", len(value)) + value + indx)
        open("%s/record-docs" % out, "wb").write(bytes([0, shift]) + r)
        break
PY

# Data modifiers: [selector], signature, cluster shift, two partition moves, then the file.
out=$here/corpus/fuzz_ntfs_fixups
mkdir -p "$out"
python3 - "$tmp/ntfs512.img" "$out" <<'PY'
import random, struct, sys
img, out = sys.argv[1], sys.argv[2]
rnd = random.Random(4)
def head(selector, signature=0x4B4F5256):
    return (bytes([selector]) + struct.pack("<IB", signature, 3) + bytes(2) +
            struct.pack("<QQII", 1048576, 2097152, 210763776, 105906176))
# A log file as a volume's driver leaves it: two restart pages, two tail pages naming records in
# pages 4 and 5, record pages, and a page never written.
PAGE, SEQBITS = 4096, 44
def lsn(seq, offset): return (seq << (64 - SEQBITS)) | (offset >> 3)
log = bytearray(8 * PAGE)
def protect(p, usa, seq):
    struct.pack_into("<HH", log, p + 4, usa, 9)
    struct.pack_into("<H", log, p + usa, seq)
    for i in range(1, 9):
        end = p + i * 512 - 2
        log[p + usa + 2 * i:p + usa + 2 * i + 2] = log[end:end + 2]
        struct.pack_into("<H", log, end, seq)
older, newer = lsn(3, 4 * PAGE + 0x40), lsn(3, 5 * PAGE + 0x58)
for i in range(2):
    p = i * PAGE
    log[p:p + 4] = b"RSTR"
    struct.pack_into("<II", log, p + 16, PAGE, PAGE)
    struct.pack_into("<H", log, p + 24, 0x30)
    ra = p + 0x30
    struct.pack_into("<QH", log, ra, older - i, 1)
    struct.pack_into("<I", log, ra + 16, SEQBITS)
    struct.pack_into("<HQ", log, ra + 22, 0x40, len(log))
    struct.pack_into("<HH", log, ra + 36, 0x30, 0x40)
    c = ra + 0x40
    struct.pack_into("<QQ", log, c, 11, 12)
    struct.pack_into("<I", log, c + 28, 8)
    log[c + 32:c + 40] = "NTFS".encode("utf-16-le")
for i in range(2, 7):
    p = i * PAGE
    log[p:p + 4] = b"RCRD"
    log[p + 0x100:p + 0x140] = bytes([0x30 + i]) * 0x40
struct.pack_into("<Q", log, 2 * PAGE + 32, older)
struct.pack_into("<Q", log, 3 * PAGE + 32, newer)
struct.pack_into("<Q", log, 4 * PAGE + 0x40, older)
struct.pack_into("<Q", log, 5 * PAGE + 0x58, newer)
struct.pack_into("<I", log, 5 * PAGE + 0x58 + 24, 0x68)
log[7 * PAGE:] = b"\xff" * PAGE
for i in range(2):
    protect(i * PAGE, 0x1E, 5)
for i in range(2, 7):
    protect(i * PAGE, 0x28, 9)
open("%s/logfile-eight-pages" % out, "wb").write(head(0) + bytes(log))
# A boot configuration store naming both moved partitions of the disk and one of another disk.
bcd = bytearray(rnd.getrandbits(8) for _ in range(4096))
for at, offset, sig in ((0x100, 1048576, 0x4B4F5256), (0x200, 210763776, 0x4B4F5256), (0x300, 1048576, 0x11223344)):
    struct.pack_into("<Q", bcd, at, offset)
    struct.pack_into("<II", bcd, at + 20, 1, sig)
open("%s/bcd-three-elements" % out, "wb").write(head(1) + bytes(bcd))
xml = ("<?xml version='1.0' encoding='utf-8'?>\r\n<WindowsRE version=\"2.0\">"
       "<WinreBCD id=\"{00000000-0000-0000-0000-000000000000}\"/>"
       "<PBRImageLocation path=\"\\Recovery\\WindowsRE\\Winre.wim\" id=\"0\" offset=\"210763776\" guid=\"{0}\"/>"
       "</WindowsRE>\r\n")
open("%s/reagent" % out, "wb").write(head(2) + xml.encode())
PY
for f in "$here"/corpus/fuzz_fat/* "$here"/corpus/fuzz_fat_records/* "$here"/corpus/fuzz_ntfs*/*; do
  [ "$(stat -c %s "$f")" -le 262144 ] || { echo "seed too large: $f" >&2; exit 1; }
done
ls -la "$here"/corpus/fuzz_fat* "$here"/corpus/fuzz_ntfs*
