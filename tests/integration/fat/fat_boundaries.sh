#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Target partitions whose sizes lie around the cluster-count boundaries of the FAT variants
# (FAT12 below 4085 clusters, FAT16 4085-65524, FAT32 from 65525). In these windows a geometry
# that counts clusters without the FATs (or lets FAT12 reach 4085) describes a volume that FAT
# drivers read as another variant. Every clone must either fail cleanly (no cluster size fits) or
# give a volume of the source's variant that fsck.fat -n accepts without a message. (The smallest
# FAT32 volumes, 512-byte clusters near 65525 clusters, lie below the minimum size the job gives a
# FAT32 partition; the unit tests cover them.)
source "$(dirname "$0")/lib.sh"

# A few files, a long name and a folder.
small_fixture() {
  local disk=$1 start=$2 img="$1@@$(($2 * 512))" st="$WORK/small"
  rm -rf "$st"
  mkdir -p "$st"
  stage "$st/tree" 4096
  mcopy -m -i "$img" "$st/tree/Read Me First.txt" "$st/tree/Grüße aus Köln.txt" "$st/tree/empty.txt" ::/
  mmd -i "$img" ::/Docs
  mcopy -m -i "$img" "$st/tree/Users/Bob/Documents/report.doc" ::/Docs/
  rm -rf "$st"
}

# run_window NAME SOURCE MIB_SLACK PARTITION_SECTORS...: one clone per target partition size; a
# single partition on the target lands at LBA 4096 and gets the disk less 4096 sectors.
run_window() {
  local name=$1 src=$2
  shift 2
  local ok=0 refused=0 n
  read -r ss sn < <(part "$src" 1)
  for n in "$@"; do
    local tgt="$WORK/$name-target.img" logs="$WORK/logs-$name-$n"
    rm -f "$tgt"
    truncate -s $(((n + 4096) * 512)) "$tgt"
    rc=$(clone "$logs" "$src" "$tgt")
    if [ "$rc" = 0 ]; then
      read -r ts tn < <(part "$tgt" 1)
      fsck_clean "$tgt" "$ts" "$tn"
      same_tree "$src" "$ss" "$tgt" "$ts"
      echo "$name: $tn sectors: $("$PY" "$FAT_HERE/fattree.py" info "$tgt" $((ts * 512)))"
      ok=$((ok + 1))
    else
      # No cluster size gives this variant on this partition: the run fails before writing a
      # file system and says so.
      [ "$rc" = 1 ] || fail "$name: $n sectors: status $rc"
      log_text "$logs" | grep -q 'Create DriveCloneObject \[0\] fail' ||
        { log_text "$logs" >&2; fail "$name: $n sectors: no strategy line"; }
      echo "$name: $n sectors: refused (no FAT${name:3:2} geometry fits)"
      refused=$((refused + 1))
    fi
    rm -f "$tgt"
  done
  echo "$name: $ok cloned, $refused refused"
  [ "$ok" -gt 0 ] || fail "$name: nothing cloned"
}

# FAT12 with 4 KiB clusters: 4085 clusters of 4 KiB fall on partitions of about 32720 sectors.
S12="$WORK/fat12.img"
make_disk "$S12" 20 "2048 28672 1"
format "$S12" 2048 28672 12 -s 8 -r 224
small_fixture "$S12" 2048
read -r -a W12 < <("$PY" - "$S12" <<'EOF'
import struct, sys
b = open(sys.argv[1], "rb").read(2048 * 512 + 512)[2048 * 512:]
reserved = struct.unpack_from("<H", b, 14)[0]
root = (struct.unpack_from("<H", b, 17)[0] * 32 + 511) // 512
data = reserved + 2 * 12 + root          # the rebuilt FAT12 keeps 6 KiB FATs
first = data + 4085 * 8                  # 4085 clusters of 4 KiB
print(" ".join(str(n) for n in range(first - 3, first + 10, 2)))
EOF
)
run_window fat12 "$S12" "${W12[@]}"

# FAT16 with 4 KiB clusters: on partitions of 32736 to 32751 sectors the rule's count is just
# above 4086 while the real count is below 4085.
S16="$WORK/fat16.img"
make_disk "$S16" 24 "2048 40960 6"
format "$S16" 2048 40960 16 -s 8 -r 512
small_fixture "$S16" 2048
run_window fat16 "$S16" $(seq 32726 3 32762)

# FAT32 with 4 KiB clusters (a 260 MiB system partition) mapped onto about 256 MiB.
S32="$WORK/fat32.img"
make_disk "$S32" 264 "2048 532480 c"
format "$S32" 2048 532480 32 -s 8
small_fixture "$S32" 2048
run_window fat32 "$S32" 524200 524248 524260 524300 524600 525000 525200 525300 525600

echo "PASS"
