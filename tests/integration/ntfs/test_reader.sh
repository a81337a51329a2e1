#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The engine's NTFS reader (through ntfsprobe) against ntfs-3g: space, listings, the hive test.
source "$(dirname "$0")/lib.sh"
: "${KORV_NTFSPROBE:?KORV_NTFSPROBE must name the ntfsprobe binary}"
source "$HERE/make_fixture.sh"

work="$NTFS_TMP/reader"
rm -rf "$work" && mkdir -p "$work"
read -r total free used < <("$KORV_NTFSPROBE" space "$SRC_P1")
clusters=$(ntfsinfo -m "$SRC_P1" | awk '/Volume Size in Clusters:/ { print $NF }')
freeClusters=$(ntfsinfo -m "$SRC_P1" | awk '/Free Clusters:/ { print $3 }')
[ "$total" = $((clusters * 4096)) ] || fail "total $total"
[ "$free" = $((freeClusters * 4096)) ] || fail "free $free, ntfsinfo says $((freeClusters * 4096))"

mount_ro "$SRC_P1" "$work/m"
for folder in / /wide /names /links "/deep/level_00/level_01" "/Users/alice/AppData/Local"; do
  win=$(echo "$folder" | tr / '\\')
  "$KORV_NTFSPROBE" list "$SRC_P1" "$win" > "$work/probe.txt" || fail "ntfsprobe list $win"
  python3 - "$work/m$folder" "$work/probe.txt" <<'PY' || fail "listing of $folder differs"
import os, sys
folder, probe = sys.argv[1], sys.argv[2]
mounted = {}
for name in os.listdir(folder):
    p = os.path.join(folder, name)
    if os.path.islink(p):
        mounted[name] = None  # a reparse point: the reader lists it, sizes differ by design
    elif os.path.isdir(p):
        mounted[name] = (0, True)
    else:
        mounted[name] = (os.lstat(p).st_size, False)
listed = {}
for line in open(probe, encoding='utf-8'):
    name, size, attributes = line.rstrip('\n').split('\t')
    listed[name] = (int(size), bool(int(attributes, 16) & 0x10))
problems = [n for n in set(mounted) | set(listed)
            if n not in mounted or n not in listed or (mounted[n] is not None and mounted[n] != listed[n])]
for n in sorted(problems)[:20]:
    print('differs:', n, mounted.get(n), listed.get(n))
print(folder, len(listed), 'entries,', len(problems), 'problems')
sys.exit(1 if problems else 0)
PY
done
[ "$("$KORV_NTFSPROBE" hive "$SRC_P1")" = 1 ] || fail "partition 1 holds a hive"
[ "$("$KORV_NTFSPROBE" hive "$SRC_P2")" = 0 ] || fail "partition 2 holds no hive"
unmount "$work/m"
rm -rf "$work"
echo PASS
