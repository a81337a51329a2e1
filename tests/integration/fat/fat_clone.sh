#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# FAT12, FAT16 and FAT32 partitions cloned file by file onto targets of the same size, smaller
# and larger ones. Each target volume must pass fsck.fat -n without a message, read back with
# mtools like the source without the always-left-out entries, keep attributes and time stamps,
# and hold every file as one contiguous run laid out depth-first; its variant stays the source's
# and its cluster size is the one the target geometry gives (listed per case).
source "$(dirname "$0")/lib.sh"

# clone_cases SOURCE "NAME MIB CLUSTER..."...: clones SOURCE onto a target of MIB MiB per case and
# checks each partition; CLUSTER is the expected cluster size in bytes of partition 1, 2, ...
clone_cases() {
  local src=$1 case
  shift
  for case in "$@"; do
    read -r -a c <<<"$case"
    local name=${c[0]} mib=${c[1]} tag
    tag=$(basename "$src" .img)-$name
    local tgt="$WORK/target-$tag.img"
    rm -f "$tgt"
    truncate -s "${mib}M" "$tgt"
    rc=$(clone "$WORK/logs-$tag" "$src" "$tgt" --verify)
    [ "$rc" = 0 ] || { cat "$WORK/logs-$tag/cli.out" >&2; log_text "$WORK/logs-$tag" >&2; fail "$tag: clone status $rc"; }
    verified_clean "$WORK/logs-$tag" "$tgt"
    local n
    for ((n = 1; n < ${#c[@]} - 1; n++)); do
      read -r ss sn < <(part "$src" "$n")
      read -r ts tn < <(part "$tgt" "$n")
      fsck_clean "$tgt" "$ts" "$tn"
      same_tree "$src" "$ss" "$tgt" "$ts" "${ALWAYS_LEFT_OUT[@]}"
      local sinfo tinfo
      sinfo=$("$PY" "$FAT_HERE/fattree.py" info "$src" $((ss * 512)))
      tinfo=$("$PY" "$FAT_HERE/fattree.py" info "$tgt" $((ts * 512)))
      echo "$tag: partition $n ($sn -> $tn sectors): $tinfo"
      [ "${tinfo%% *}" = "${sinfo%% *}" ] || fail "$tag: partition $n: ${sinfo%% *} became ${tinfo%% *}"
      echo "$tinfo" | grep -q " cluster=${c[n + 1]} " || fail "$tag: partition $n: expected cluster=${c[n + 1]}: $tinfo"
    done
    rm -f "$tgt"
  done
}

# FAT12 with 4 KiB clusters, FAT16 with 2 KiB clusters, FAT32 with 512-byte clusters.
SRC="$WORK/source.img"
make_disk "$SRC" 96 "2048 16384 1" "20480 40960 6" "63488 131072 c"
format "$SRC" 2048 16384 12 -s 8 -n FAT12VOL
format "$SRC" 20480 40960 16 -s 4 -n FAT16VOL
format "$SRC" 63488 131072 32 -s 1 -n FAT32VOL
populate "$SRC" 2048 4096
populate "$SRC" 20480 2048
populate "$SRC" 63488 512
# FAT12 doubles its clusters on the larger target (4085 clusters at most); FAT32 keeps 512-byte
# clusters while the target has more than 65526 of them.
clone_cases "$SRC" "same 96 4096 2048 512" "smaller 72 4096 2048 512" "larger 256 8192 2048 512"

# FAT32 with 32 KiB clusters (mkfs.fat -s 64): 65536 clusters, just above the FAT32 minimum. On a
# smaller target 32 KiB clusters would be too few and the geometry halves them.
SRC32K="$WORK/source-32k.img"
make_disk "$SRC32K" 2080 "2048 4196352 c"
format "$SRC32K" 2048 4196352 32 -s 64 -n FAT32BIG
populate "$SRC32K" 2048 32768
clone_cases "$SRC32K" "same 2080 32768" "smaller 1100 16384" "larger 4096 32768"
echo "PASS"
