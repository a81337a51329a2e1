#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A source whose first NTFS partition is damaged (its MFT is not where the boot sector says):
# that partition fails with the error lines, the run ends with errors, the second partition is
# copied all the same.
source "$(dirname "$0")/lib.sh"
source "$HERE/make_fixture.sh"

work="$NTFS_TMP/damaged"
rm -rf "$work" && mkdir -p "$work"
cp --sparse=always "$SRC_DISK" "$work/source.img"
# The boot sector of partition 1 names an MFT cluster one cluster off.
python3 - "$work/source.img" $((P1_START * 512)) <<'PY'
import struct, sys
with open(sys.argv[1], 'r+b') as f:
    at = int(sys.argv[2]) + 48
    f.seek(at)
    mft = struct.unpack('<Q', f.read(8))[0]
    f.seek(at)
    f.write(struct.pack('<Q', mft + 1))
PY
truncate -s 200M "$work/target.img"
rc=0
run_cli clone --source "$work/source.img" --target "$work/target.img" --yes --progress none --log-dir "$work/logs" || rc=$?
[ $rc -eq 1 ] || fail "a damaged partition ends the run with errors (exit 1), got $rc"
log=$(iconv -f UTF-16LE -t UTF-8 "$work"/logs/*/Log.TXT)
echo "$log" | grep -q "NTFS Clone - Touch MFT fail" || fail "no Touch MFT line in the log: $log"
[ -e "$work"/logs/*/Korvanthel.NDM ] || fail "no details image"

partition_of "$work/target.img" 2 "$work/t2.img"
check_ntfsfix "$work/t2.img"
mount_ro "$SRC_P2" "$work/s2"
mount_ro "$work/t2.img" "$work/m2"
python3 "$HERE/verify.py" "$work/s2" "$work/m2" || fail "partition 2 differs"
unmount "$work/s2"; unmount "$work/m2"
# Nothing mounts the failed partition: its boot sector is not NTFS.
partition_of "$work/target.img" 1 "$work/t1.img"
[ "$(dd if="$work/t1.img" bs=1 skip=3 count=4 status=none | tr -d '\0')" != "NTFS" ] || fail "partition 1 carries a boot sector"
rm -rf "$work"
echo PASS
