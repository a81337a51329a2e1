#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# verify after copies of the NTFS source disk (151 hard links of one file, named streams, sparse,
# compressed and fragmented files, symbolic links, object ids, the boot configuration rewritten
# for the new partition offsets): no differences on a disk and an image; a hard link replaced by a
# copy of its file is reported. Then extract of the whole volume equals ntfs-3g's view of it, file
# by file and stream by stream.
source "$(dirname "$0")/../ntfs/lib.sh"
source "$HERE/make_fixture.sh"

work="$NTFS_TMP/verify"
rm -rf "$work" && mkdir -p "$work"
truncate -s 260M "$work/target.img"
run_cli clone --source "$SRC_DISK" --target "$work/target.img" --image "$work/copy.NDM" --yes --progress none \
  --log-dir "$work/logs" >/dev/null || fail "clone"

for copy in "--target $work/target.img" "--image $work/copy.NDM"; do
  # shellcheck disable=SC2086
  out=$(run_cli verify --source "$SRC_DISK" $copy) || fail "verify $copy: $out"
  echo "$out" | grep -qE '^verified 2 partitions, [0-9,]+ files, .*: no differences$' || fail "verify $copy: $out"
  note "$out"
done

# One of the hard links becomes a file of its own.
start=$(partition_start "$work/target.img" 1)
partition_of "$work/target.img" 1 "$work/t1.img"
mkdir -p "$work/m1"
ntfs-3g "$work/t1.img" "$work/m1"
MOUNTS+=("$work/m1")
link="$work/m1/links/hard link with a fairly long name 007.txt"
cp "$link" "$work/plain" && rm "$link" && cp "$work/plain" "$link"
umount "$work/m1"
dd if="$work/t1.img" of="$work/target.img" bs=512 seek="$start" conv=notrunc status=none
rc=0
out=$(run_cli verify --source "$SRC_DISK" --target "$work/target.img") || rc=$?
[ $rc -eq 1 ] || fail "a split hard-link group: exit $rc, wanted 1: $out"
echo "$out" | grep -q 'partition 1: \\links\\hard link with a fairly long name 007.txt: not linked to .* on the target, as it is on the source' ||
  fail "the split hard-link group is not named: $out"
[ "$(echo "$out" | grep -c 'hard links on the source')" = 1 ] || fail "the group's link count is not reported once: $out"

# extract equals ntfs-3g's view.
run_cli extract --streams "$SRC_DISK" '1:\' "$work/x" >/dev/null || fail "extract"
mount_ro "$SRC_P1" "$work/s1"
python3 - "$work/s1" "$work/x" <<'PY' || fail "extract differs from ntfs-3g's view"
import filecmp, os, sys
mnt, out = sys.argv[1], sys.argv[2]
files = links = streams = 0
problems = []
for d, dirs, names in os.walk(mnt):
    rel = os.path.relpath(d, mnt)
    for n in names + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
        src = os.path.join(d, n)
        dst = os.path.join(out, rel, n)
        if not os.path.lexists(dst):
            problems.append("missing " + dst)
            continue
        if os.path.islink(src):
            links += 1  # a reparse point: extracted as a plain file of its (empty) data
            continue
        files += 1
        if not filecmp.cmp(src, dst, shallow=False):
            problems.append("differs " + dst)
        for a in os.listxattr(src, follow_symlinks=False):
            if not a.startswith("user."):
                continue
            streams += 1
            with open(os.path.join(out, rel, n + ":" + a[5:]), "rb") as f:
                if f.read() != os.getxattr(src, a):
                    problems.append("stream differs %s:%s" % (dst, a[5:]))
print("compared %d files, %d streams, %d symbolic links" % (files, streams, links))
for p in problems[:20]:
    print(p)
sys.exit(1 if problems or files < 3000 or streams < 2 else 0)
PY
# One named stream by its "file:stream" path.
run_cli extract "$SRC_DISK" '1:\streams.txt:small' "$work/one" >/dev/null || fail "extract of one stream"
python3 -c 'import os, sys; sys.exit(open(sys.argv[1], "rb").read() != os.getxattr(sys.argv[2], "user.small"))' \
  "$work/one/streams.txt:small" "$work/s1/streams.txt" || fail "the extracted stream differs"
unmount "$work/s1"
rm -rf "$work"
echo PASS
