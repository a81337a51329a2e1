#!/usr/bin/env bash
# FAT12, FAT16 and FAT32 partitions of one disk cloned file by file onto a target of the same
# size, a smaller and a larger one. Each target volume must pass fsck.fat -n without a message,
# read back with mtools like the source without the always-left-out entries, keep attributes and
# time stamps, and hold every file as one contiguous run laid out depth-first.
source "$(dirname "$0")/lib.sh"

SRC="$WORK/source.img"
# FAT12 with 4 KiB clusters, FAT16 with 2 KiB clusters, FAT32 with 512-byte clusters.
make_disk "$SRC" 96 "2048 16384 1" "20480 40960 6" "63488 131072 c"
format "$SRC" 2048 16384 12 -s 8 -n FAT12VOL
format "$SRC" 20480 40960 16 -s 4 -n FAT16VOL
format "$SRC" 63488 131072 32 -s 1 -n FAT32VOL
populate "$SRC" 2048 4096
populate "$SRC" 20480 2048
populate "$SRC" 63488 512

for case in "same 96" "smaller 72" "larger 256"; do
  set -- $case
  name=$1 mib=$2
  TGT="$WORK/target-$name.img"
  rm -f "$TGT"
  truncate -s "${mib}M" "$TGT"
  rc=$(clone "$WORK/logs-$name" "$SRC" "$TGT")
  [ "$rc" = 0 ] || { cat "$WORK/logs-$name/cli.out" >&2; log_text "$WORK/logs-$name" >&2; fail "$name: clone status $rc"; }
  for n in 1 2 3; do
    read -r ss sn < <(part "$SRC" "$n")
    read -r ts tn < <(part "$TGT" "$n")
    fsck_clean "$TGT" "$ts" "$tn"
    same_tree "$SRC" "$ss" "$TGT" "$ts" "${ALWAYS_LEFT_OUT[@]}"
    echo "$name: partition $n ($sn -> $tn sectors): $("$PY" "$FAT_HERE/fattree.py" info "$TGT" $((ts * 512)))"
  done
done
echo "PASS"
