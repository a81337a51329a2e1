#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Damaged sources: a FAT with another media byte fails its partition; a file whose chain loops, a
# file whose chain leaves the volume and a folder holding a record that runs past its end are
# left out with their paths logged. The run reports errors (status 1), keeps a details image of
# the metadata that was read, and still copies the other partitions into consistent volumes.
source "$(dirname "$0")/lib.sh"

SRC="$WORK/source.img"
make_disk "$SRC" 72 "2048 32768 6" "36864 32768 6" "71680 69632 c"
format "$SRC" 2048 32768 16 -s 4
format "$SRC" 36864 32768 16 -s 4
format "$SRC" 71680 69632 32 -s 1

fixture() {
  local img="$1@@$(($2 * 512))" st="$WORK/stage"
  rm -rf "$st"
  mkdir -p "$st"
  stage "$st/tree" 2048
  mcopy -s -m -i "$img" "$st/tree/Read Me First.txt" "$st/tree/Users" "$st/tree/deep" ::/
  mcopy -m -i "$img" "$st/tree/keep1" ::/loop.bin
  mcopy -m -i "$img" "$st/tree/keep2" ::/range.bin
  mmd -i "$img" "::/Bad Folder"
  mcopy -m -i "$img" "$st/tree/lower.txt" "::/Bad Folder/inside.txt"
  mcopy -m -i "$img" "$st/tree/keep3" ::/after.bin
  rm -rf "$st"
}
fixture "$SRC" 2048
fixture "$SRC" 36864
fixture "$SRC" 71680
# What the volumes held before the damage (mtools refuses to read a damaged FAT).
PRISTINE="$WORK/pristine.img"
cp --sparse=always "$SRC" "$PRISTINE"

# Partition 1: another media byte in FAT 1. Partition 2: loop.bin's chain runs back to its start,
# range.bin's chain points past the last cluster, and "Bad Folder" ends in a long-name entry that
# claims more entries than the folder has.
"$PY" - "$SRC" <<'EOF'
import struct, sys
disk = sys.argv[1]
f = open(disk, "r+b")

def bpb(start):
    f.seek(start * 512)
    b = f.read(512)
    bps, spc, res, fats, roots = struct.unpack_from("<HBHBH", b, 11)
    fat16 = struct.unpack_from("<H", b, 22)[0]
    total = struct.unpack_from("<H", b, 19)[0] or struct.unpack_from("<I", b, 32)[0]
    return dict(base=start * 512, spc=spc, res=res, fats=fats, fat=fat16, root=res + fats * fat16,
                data=res + fats * fat16 + roots * 32 // 512, roots=roots, total=total)

def set_fat(v, n, value):
    for i in range(v["fats"]):
        f.seek(v["base"] + (v["res"] + i * v["fat"]) * 512 + 2 * n)
        f.write(struct.pack("<H", value))

def get_fat(v, n):
    f.seek(v["base"] + v["res"] * 512 + 2 * n)
    return struct.unpack("<H", f.read(2))[0]

def find(v, dir_offset, count, name):
    f.seek(dir_offset)
    d = f.read(count * 32)
    for i in range(count):
        e = d[i * 32:(i + 1) * 32]
        if e[0:11] == name and e[11] != 0x0F:
            return struct.unpack_from("<H", e, 26)[0]
    raise SystemExit("no %r" % name)

p1 = bpb(2048)
f.seek(p1["base"] + p1["res"] * 512)
f.write(b"\xf0")

v = bpb(36864)
root = v["base"] + v["root"] * 512
loop = find(v, root, v["roots"], b"LOOP    BIN")
last = loop
while get_fat(v, last) < 0xFFF8:
    last = get_fat(v, last)
set_fat(v, last, loop)
rng = find(v, root, v["roots"], b"RANGE   BIN")
set_fat(v, rng, 0xFFF0)
bad = find(v, root, v["roots"], b"BADFOL~1   ")
cluster_bytes = v["spc"] * 512
slot = v["base"] + (v["data"] + (bad - 2) * v["spc"]) * 512 + cluster_bytes - 32
entry = bytearray(32)
entry[0] = 0x43
entry[11] = 0x0F
f.seek(slot)
f.write(bytes(entry))
EOF

TGT="$WORK/target.img"
truncate -s 80M "$TGT"
LOGS="$WORK/logs"
rc=$(clone "$LOGS" "$SRC" "$TGT")
[ "$rc" = 1 ] || { cat "$LOGS/cli.out" >&2; fail "status $rc, expected 1"; }
LOG=$(log_text "$LOGS")
printf '%s\n' "$LOG" | grep '\*\*' || true
expect() {
  printf '%s\n' "$LOG" | grep -qF -- "$1" || { printf '%s\n' "$LOG" >&2; fail "no log line with: $1"; }
}
expect "** FAT16 load FAT fail, Error(1) "
expect "** [\\loop.bin] -Cluster list fail"
expect "** [\\range.bin] -Cluster list fail"
expect "** FDT copy - Length zero"
expect "** [\\Bad Folder\\] -FDT fail"
NDM=$(ls "$LOGS"/Korvanthel_result*/Korvanthel.NDM 2>/dev/null | tail -1)
[ -n "$NDM" ] || fail "no details image"
# The details image holds the boot sectors, FATs and directories of the source as read, and no
# file data.
"$KORV_CLI" image export "$NDM" "$WORK/details.raw" >/dev/null || fail "image export of the details image"
"$PY" - "$SRC" "$WORK/details.raw" "$FAT_HERE" <<'EOF' || fail "details image content"
import struct, sys
src, det = open(sys.argv[1], "rb"), open(sys.argv[2], "rb")
def area(f, start, count):
    f.seek(start * 512)
    return f.read(count * 512)
for start in (2048, 36864):
    b = area(src, start, 1)
    res, fats = struct.unpack_from("<H", b, 14)[0], b[16]
    roots, fat16 = struct.unpack_from("<H", b, 17)[0], struct.unpack_from("<H", b, 22)[0]
    # Reserved area and FAT 1, then the root directory.
    for first, count in ((0, res + fat16), (res + fats * fat16, roots * 32 // 512)):
        if area(src, start + first, count) != area(det, start + first, count):
            raise SystemExit("details image lacks sectors %d+%d of the partition at %d" % (first, count, start))
# Folders of partition 3 are in it, file data is not.
sys.path.insert(0, sys.argv[3])
import fattree
v = fattree.Volume(sys.argv[1], 71680 * 512)
for it in v.walk():
    for c in it["chain"]:
        sector = 71680 + v.data_sector + (c - 2) * v.spc
        held = area(det, sector, v.spc)
        if it["attr"] & 0x10 and held != area(src, sector, v.spc):
            raise SystemExit("folder %s missing from the details image" % it["path"])
        if not it["attr"] & 0x10 and any(held):
            raise SystemExit("file data of %s in the details image" % it["path"])
EOF

# Partition 1 failed: its boot sector on the target is cleared.
read -r t1 n1 < <(part "$TGT" 1)
[ -z "$(dd if="$TGT" bs=512 skip="$t1" count=1 status=none | tr -d '\0')" ] || fail "partition 1 left a boot sector"
# Partition 2: everything but the damaged entries, consistent.
read -r s2 _ < <(part "$SRC" 2)
read -r t2 n2 < <(part "$TGT" 2)
fsck_clean "$TGT" "$t2" "$n2"
same_tree "$PRISTINE" "$s2" "$TGT" "$t2" --leave '\loop.bin' --leave '\range.bin' --leave '\Bad Folder' \
  --leave '\Users\Bob\AppData\Local\Temp' \
  --leave '\Users\Bob\AppData\Local\Google\Chrome\User Data\Default\Cache' \
  --leave '\Users\Bob\AppData\Local\Microsoft\Windows\Temporary Internet Files'
# Partition 3: untouched source, complete copy.
read -r s3 _ < <(part "$SRC" 3)
read -r t3 n3 < <(part "$TGT" 3)
fsck_clean "$TGT" "$t3" "$n3"
same_tree "$PRISTINE" "$s3" "$TGT" "$t3" \
  --leave '\Users\Bob\AppData\Local\Temp' \
  --leave '\Users\Bob\AppData\Local\Google\Chrome\User Data\Default\Cache' \
  --leave '\Users\Bob\AppData\Local\Microsoft\Windows\Temporary Internet Files'
echo "PASS"
