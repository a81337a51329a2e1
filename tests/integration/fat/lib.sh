# SPDX-License-Identifier: GPL-3.0-or-later
# Shared helpers of the FAT integration tests (sourced). Disks are sparse files; the volumes are
# made with mkfs.fat and filled with mtools, the clones are checked with fsck.fat, mtools and
# fattree.py (an independent reader of the on-disk format).
set -euo pipefail

: "${KORV_CLI:?KORV_CLI must name the korvanthel-cli program}"
: "${KORV_TMP:?KORV_TMP must name a scratch folder}"
export LANG=C.UTF-8 LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1

FAT_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The interpreter itself (a wrapper found on PATH may cost a second per start).
PY=$(python3 -c 'import sys; print(sys.executable)')
WORK="$KORV_TMP/fat-$(basename "$0" .sh)"
rm -rf "$WORK"
mkdir -p "$WORK"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# make_disk FILE MIB "START SECTORS TYPE"... : a sparse disk with an MBR of these partitions.
make_disk() {
  local file=$1 mib=$2
  shift 2
  rm -f "$file"
  truncate -s "${mib}M" "$file"
  {
    echo "label: dos"
    local p
    for p in "$@"; do
      set -- $p
      echo "start=$1, size=$2, type=$3"
    done
  } | sfdisk -q "$file" >/dev/null
}

# format DISK START SECTORS BITS [mkfs.fat options...]: a FAT volume inside a partition.
format() {
  local disk=$1 start=$2 sectors=$3 bits=$4
  shift 4
  # (mkfs.fat warns that the device is longer than the volume: that is intended.)
  mkfs.fat -F "$bits" --offset "$start" -S 512 -h "$start" "$@" "$disk" $((sectors / 2)) >"$WORK/mkfs.out" 2>&1 ||
    { cat "$WORK/mkfs.out" >&2; fail "mkfs.fat -F $bits $* on $disk at $start"; }
}

# part DISK N: "START SECTORS" of partition N.
part() {
  "$PY" - "$1" "$2" <<'EOF'
import json, subprocess, sys
t = json.loads(subprocess.check_output(["sfdisk", "-J", sys.argv[1]]))
p = t["partitiontable"]["partitions"][int(sys.argv[2]) - 1]
print(p["start"], p["size"])
EOF
}

# stage DIR BYTES_PER_CLUSTER: the fixture tree in a host folder (one deterministic generator).
stage() {
  "$PY" - "$1" "$2" <<'PYEOF'
import os, random, sys
root, bpc = sys.argv[1], int(sys.argv[2])
def put(rel, size, seed):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    r = random.Random(seed)
    with open(path, "wb") as f:
        f.write(r.randbytes(size))
put("Read Me First.txt", 3000, 1)
put("Grüße aus Köln.txt", bpc * 2, 2)
put("日本語のファイル.dat", 777, 3)
put("empty.txt", 0, 4)
put("UPPER.TXT", 10, 5)
put("lower.txt", 12, 6)
put("PAGEFILE.SYS", 5000, 7)
put("HIBERFIL.SYS", 4000, 8)
put("$RECYCLE.BIN/S-1-5-21/desktop.ini", 100, 9)
put("Users/Bob/AppData/Local/Temp/junk.tmp", 9000, 10)
put("Users/Bob/AppData/Local/Google/Chrome/User Data/Default/Cache/data_1", 3000, 11)
put("Users/Bob/AppData/Local/Microsoft/Windows/Temporary Internet Files/x.htm", 200, 12)
put("Users/Bob/AppData/Local/keep.txt", 300, 13)
put("Users/Bob/Documents/report.doc", bpc * 5 + 1, 14)
put("deep/a/b/c/d/e/f.txt", 55, 15)
os.makedirs(os.path.join(root, "Empty Folder"), exist_ok=True)
for i in range(1, 151):
    put("big/file number %d with a long name.txt" % i, i * 13, 100 + i)
for i in range(1, 7):
    put("keep%d" % i, bpc * 2, 200 + i)
    put("drop%d" % i, bpc * 2 - 7, 300 + i)
put("frag", bpc * 9 + 3, 400)
PYEOF
}

# populate DISK START BYTES_PER_CLUSTER: long and non-ASCII names, empty files, exact cluster
# multiples, the always-left-out names, a folder of many clusters, a deep tree, fragmented
# files (interleaved writes, then deletions), deleted entries and attributes.
populate() {
  local disk=$1 start=$2 bpc=$3 img="$1@@$(($2 * 512))"
  local st="$WORK/stage.$$" i
  rm -rf "$st"
  mkdir -p "$st"
  stage "$st/tree" "$bpc"
  for i in 1 2 3 4 5 6; do
    mv "$st/tree/keep$i" "$st/tree/drop$i" "$st/"
  done
  mv "$st/tree/frag" "$st/"
  mcopy -s -m -i "$img" "$st/tree"/* ::/
  # Interleaved writes, then every second file deleted: the next file fills the holes.
  for i in 1 2 3 4 5 6; do
    mcopy -i "$img" "$st/keep$i" "::/keep$i.bin"
    mcopy -i "$img" "$st/drop$i" "::/big/drop$i.bin"
  done
  mdel -i "$img" '::/big/drop*.bin'
  # FAT32: the next-free hint goes back to the volume's start, so that the next file fills the
  # holes even where free clusters follow the last file (a large volume).
  "$PY" - "$disk" $((start * 512)) <<'EOF'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    base = int(sys.argv[2])
    f.seek(base)
    boot = f.read(512)
    if struct.unpack_from("<H", boot, 22)[0] == 0:  # FAT32: no 16-bit FAT size
        info = struct.unpack_from("<H", boot, 48)[0]
        f.seek(base + info * 512 + 492)
        f.write(struct.pack("<I", 2))
EOF
  mcopy -i "$img" "$st/frag" "::/Fragmented file.bin"
  for i in 7 8 9 10; do
    mdel -i "$img" "::/big/file number $i with a long name.txt"
  done
  mattrib -i "$img" +r "::/Read Me First.txt"
  mattrib -i "$img" +h +s "::/UPPER.TXT"
  mattrib -i "$img" +h "::/deep"
  rm -rf "$st"
  local n
  n=$("$PY" "$FAT_HERE/fattree.py" fragmented "$disk" $((start * 512)))
  [ "$n" -gt 0 ] || fail "fixture on $disk has no fragmented file"
}

# The paths every FAT clone leaves out.
ALWAYS_LEFT_OUT=(--leave '\PAGEFILE.SYS' --leave '\HIBERFIL.SYS' --leave '\$RECYCLE.BIN'
  --leave '\Users\Bob\AppData\Local\Temp'
  --leave '\Users\Bob\AppData\Local\Google\Chrome\User Data\Default\Cache'
  --leave '\Users\Bob\AppData\Local\Microsoft\Windows\Temporary Internet Files')

# clone LOGDIR SOURCE TARGET [options...]: runs the CLI; prints its status.
clone() {
  local logs=$1 src=$2 tgt=$3
  shift 3
  mkdir -p "$logs"
  local rc=0
  "$KORV_CLI" clone --source "$src" --target "$tgt" --yes --progress none --log-dir "$logs" "$@" \
    >"$logs/cli.out" 2>&1 || rc=$?
  echo "$rc"
}

# verified_clean LOGDIR COPY: the clone's --verify read COPY back and found no differences.
verified_clean() {
  grep -F "Verify $2: verified " "$1/cli.out" | grep -q ': no differences$' ||
    { cat "$1/cli.out" >&2; fail "clone --verify: no clean verification of $2"; }
}

# The log of the last run under LOGDIR (UTF-16) as UTF-8.
log_text() {
  local f
  f=$(ls -d "$1"/Korvanthel_result*/Log.TXT 2>/dev/null | tail -1)
  [ -n "$f" ] || return 0
  iconv -f UTF-16 -t UTF-8 "$f" | tr -d '\r'
}

# fsck_clean DISK START SECTORS: fsck.fat -n prints nothing but its version and summary lines.
fsck_clean() {
  local disk=$1 start=$2 sectors=$3 p="$WORK/part.$$"
  dd if="$disk" of="$p" bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((sectors * 512)) \
    conv=sparse status=none
  local out rc=0
  out=$(fsck.fat -n "$p" 2>&1) || rc=$?
  rm -f "$p"
  local extra
  extra=$(printf '%s\n' "$out" | grep -v '^fsck.fat [0-9]' | grep -Ev ': [0-9]+ files, [0-9]+/[0-9]+ clusters$' || true)
  if [ "$rc" -ne 0 ] || [ -n "$extra" ]; then
    printf '%s\n' "$out" >&2
    fail "fsck.fat -n on $disk partition at $start (status $rc)"
  fi
}

# same_tree SDISK SSTART TDISK TSTART [--leave PATH]...: the target's files read back with mtools
# equal the source's without the left-out paths (names, content, modification times), and
# fattree.py finds the same entries, attributes and time stamps, each file in one run.
same_tree() {
  local sd=$1 ss=$2 td=$3 ts=$4
  shift 4
  "$PY" "$FAT_HERE/fattree.py" compare "$sd" $((ss * 512)) "$td" $((ts * 512)) "$@" ||
    fail "fattree compare $sd@$ss -> $td@$ts"
  local a="$WORK/read.src.$$" b="$WORK/read.tgt.$$"
  rm -rf "$a" "$b"
  mkdir -p "$a" "$b"
  mcopy -s -n -m -i "$sd@@$((ss * 512))" '::/*' "$a/" 2>/dev/null || true
  mcopy -s -n -m -i "$td@@$((ts * 512))" '::/*' "$b/" || fail "mcopy from the target"
  while [ $# -gt 0 ]; do
    local rel=${2//\\//}
    rm -rf "$a/${rel#/}"
    shift 2
  done
  diff -r "$a" "$b" >&2 || fail "content read back with mtools differs"
  # Files with sizes and modification times; folders by name (removing the left-out paths above
  # changed the host times of their parents).
  (cd "$a" && { find . -type f -printf '%P %s %T@\n'; find . -mindepth 1 -type d -printf '%P/\n'; } | sort) >"$a.list"
  (cd "$b" && { find . -type f -printf '%P %s %T@\n'; find . -mindepth 1 -type d -printf '%P/\n'; } | sort) >"$b.list"
  diff "$a.list" "$b.list" >&2 || fail "names, sizes or times read back with mtools differ"
  mattrib -/ -i "$sd@@$((ss * 512))" ::/ | sort >"$a.attr"
  mattrib -/ -i "$td@@$((ts * 512))" ::/ | sort >"$b.attr"
  # Attributes of what was copied (left-out paths are absent on the target).
  local missing
  missing=$(comm -13 "$a.attr" "$b.attr")
  [ -z "$missing" ] || fail "attributes differ: $missing"
  rm -rf "$a" "$b" "$a.list" "$b.list" "$a.attr" "$b.attr"
}
