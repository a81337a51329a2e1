#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sizes and leave-outs: `info` reports the used bytes that the FAT itself gives and the minimum
# size rule (used + file-system overhead + 5 % of the length, whole sectors, at most the length,
# at least 8 MiB); a mostly empty 500 MiB FAT32 partition therefore shrinks onto a 64 MiB disk;
# --exclude N:PATH leaves folders and files out of the copy.
source "$(dirname "$0")/lib.sh"

SRC="$WORK/source.img"
make_disk "$SRC" 512 "2048 1024000 c" "1026048 16384 1"
format "$SRC" 2048 1024000 32 -s 8 -n SHRINKME
format "$SRC" 1026048 16384 12 -s 8
populate "$SRC" 2048 4096
populate "$SRC" 1026048 4096

# info: used bytes from the FAT, and the minimum size rule (raised for FAT32 to the smallest size a
# FAT32 volume can have).
"$KORV_CLI" info "$SRC" >"$WORK/info.txt" || fail "info"
cat "$WORK/info.txt"
for n in 1 2; do
  read -r start sectors < <(part "$SRC" "$n")
  "$PY" - "$WORK/info.txt" "$n" "$SRC" "$start" "$sectors" "$FAT_HERE" <<'EOF' || fail "info of partition $n"
import sys
info, n, disk, start, sectors = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
sys.path.insert(0, sys.argv[6])
import fattree
row = [l.split() for l in open(info) if l.split()[:1] == [str(n)]][0]
used_shown, minimum_shown = int(row[-2].replace(",", "")), int(row[-1].replace(",", ""))
v = fattree.Volume(disk, start * 512)
used_clusters = sum(1 for c in range(2, v.clusters + 2) if v.fat(c) != 0)
used = used_clusters * v.bpc
length = sectors * 512
gap = length - v.clusters * v.bpc
estimate = int(used + gap + length * 0.05)
estimate = (estimate + 511) // 512 * 512
minimum = max(min(estimate, length), 8 << 20)
if used_shown != used:
    raise SystemExit("partition %d: info shows used %d, expected %d" % (n, used_shown, used))
MiB = 1 << 20

def fat32_fits(nbytes):
    # The smallest FAT32: 512-byte clusters after 32 reserved sectors and two FATs.
    sectors = nbytes // 512
    count = sectors - 32
    fat = -(-4 * (count + 2) // 4096) * 8
    return sectors - 32 - 2 * fat >= 65525

if minimum_shown != minimum:
    # Raised to the smallest size (in MiB steps, plus one MiB) at which the variant exists.
    floor = minimum_shown - MiB
    ok = (v.variant == 32 and minimum_shown > minimum and minimum_shown % MiB == 0 and fat32_fits(floor)
          and (floor - MiB < minimum // MiB * MiB or not fat32_fits(floor - MiB)))
    if not ok:
        raise SystemExit("partition %d: info shows minimum %d; the size rule gives %d" % (n, minimum_shown, minimum))
print("partition %d: used %d, minimum %d (size rule %d)" % (n, used, minimum_shown, minimum))
EOF
done

# A 64 MiB disk takes the 500 MiB partition (it used to need its full length).
TGT="$WORK/target.img"
truncate -s 64M "$TGT"
rc=$(clone "$WORK/logs" "$SRC" "$TGT" --exclude '1:\Users\Bob\Documents\' --exclude '1:\Read Me First.txt' \
  --exclude '2:\big\' --exclude '2:\Fragmented file.bin' --verify)
[ "$rc" = 0 ] || { cat "$WORK/logs/cli.out" >&2; log_text "$WORK/logs" >&2; fail "clone status $rc"; }
verified_clean "$WORK/logs" "$TGT"
read -r s1 n1 < <(part "$SRC" 1)
read -r t1 m1 < <(part "$TGT" 1)
[ "$m1" -lt 131072 ] || fail "partition 1 did not shrink ($m1 sectors)"
fsck_clean "$TGT" "$t1" "$m1"
same_tree "$SRC" "$s1" "$TGT" "$t1" "${ALWAYS_LEFT_OUT[@]}" --leave '\Users\Bob\Documents' --leave '\Read Me First.txt'
read -r s2 n2 < <(part "$SRC" 2)
read -r t2 m2 < <(part "$TGT" 2)
fsck_clean "$TGT" "$t2" "$m2"
same_tree "$SRC" "$s2" "$TGT" "$t2" "${ALWAYS_LEFT_OUT[@]}" --leave '\big' --leave '\Fragmented file.bin'
echo "partition 1: $n1 -> $m1 sectors: $("$PY" "$FAT_HERE/fattree.py" info "$TGT" $((t1 * 512)))"
echo "partition 2: $n2 -> $m2 sectors: $("$PY" "$FAT_HERE/fattree.py" info "$TGT" $((t2 * 512)))"
echo "PASS"
