# SPDX-License-Identifier: GPL-3.0-or-later
# Checks of one copied disk against the fixture (sourced after lib.sh and make_fixture.sh).

# check_copy DISK WORK [EXTRA_LEFT_OUT...]: both partitions pass ntfsfix, hold the source's files
# less the left-out ones, keep the placement rules, and the boot configuration names the new
# partition offsets.
check_copy() {
  local disk="$1" work="$2"; shift 2
  mkdir -p "$work"
  local leftOut="$work/left-out.txt"
  cp "$LEFT_OUT" "$leftOut"
  local extra
  for extra in "$@"; do echo "$extra" >> "$leftOut"; done

  partition_of "$disk" 1 "$work/t1.img"
  partition_of "$disk" 2 "$work/t2.img"
  check_ntfsfix "$work/t1.img"
  check_ntfsfix "$work/t2.img"

  mount_ro "$SRC_P1" "$work/s1"
  mount_ro "$SRC_P2" "$work/s2"
  mount_ro "$work/t1.img" "$work/m1"
  mount_ro "$work/t2.img" "$work/m2"
  python3 "$HERE/verify.py" "$work/s1" "$work/m1" --left-out "$leftOut" \
    --modified /Boot/BCD --modified /Recovery/WindowsRE/ReAgent.xml || fail "partition 1 differs"
  python3 "$HERE/verify.py" "$work/s2" "$work/m2" || fail "partition 2 differs"

  # Boot configuration: offsets of this disk's partitions follow them; another disk's stay.
  local t1 t2
  t1=$(( $(partition_start "$disk" 1) * 512 ))
  t2=$(( $(partition_start "$disk" 2) * 512 ))
  if ! grep -qx '/Boot' "$leftOut"; then
    python3 - "$work/m1/Boot/BCD" $t1 $t2 $((P1_START * 512)) <<'PY' || fail "Boot\\BCD offsets"
import struct, sys
d = open(sys.argv[1], 'rb').read()
got = [struct.unpack_from('<Q', d, at)[0] for at in (0x100, 0x200, 0x300)]
want = [int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])]
print('BCD offsets', got, 'expected', want)
sys.exit(0 if got == want else 1)
PY
    grep -q "offset=\"$t2\"" "$work/m1/Recovery/WindowsRE/ReAgent.xml" || fail "ReAgent.xml does not name $t2"
  fi
  unmount "$work/s1"; unmount "$work/s2"; unmount "$work/m1"; unmount "$work/m2"

  # Placement: $Boot at cluster 0, $Bitmap right after it, data in one run, holes kept.
  local boot bitmap
  boot=$(runs "$work/t1.img" -i 7)
  bitmap=$(runs "$work/t1.img" -i 6)
  [ "$(echo "$boot" | awk 'NR==1{print $2}')" = "0x0" ] || fail "\$Boot does not start at cluster 0: $boot"
  [ $(( $(echo "$bitmap" | awk 'NR==1{print $2}') )) -eq $(( $(echo "$boot" | awk 'NR==1{print $3}') )) ] ||
    fail "\$Bitmap does not follow \$Boot: $bitmap"
  # With 64 KiB clusters ntfs-3g fills the holes less evenly (fewer fragments); only the 4 KiB
  # fixture's runs need a second record (an attribute list).
  local minRuns=100
  [ "$FIXTURE_CLUSTER" -le 4096 ] || minRuns=20
  [ "$(runs "$SRC_P1" -F /fragmented.bin | wc -l)" -gt $minRuns ] || fail "the source file is not fragmented"
  if [ "$FIXTURE_CLUSTER" = 4096 ]; then
    local info
    info=$(ntfsinfo -v -F /fragmented.bin "$SRC_P1")
    grep -q 'Dumping attribute \$ATTRIBUTE_LIST' <<<"$info" || fail "the source file has no attribute list"
  fi
  python3 - <<PY || fail "fragmented.bin is not in one piece"
runs = [l.split() for l in """$(runs "$work/t1.img" -F /fragmented.bin)""".splitlines()]
print('fragmented.bin runs', runs)
assert runs and all(r[1] != '<HOLE>' for r in runs)
for a, b in zip(runs, runs[1:]):
    assert int(a[1], 16) + int(a[2], 16) == int(b[1], 16)
PY
  if [ "$FIXTURE_CLUSTER" -le 4096 ]; then
    [ "$(runs "$SRC_P1" -F /compressed/text.txt | grep -c HOLE)" -gt 0 ] || fail "text.txt is not compressed"
  fi
  python3 - <<PY || fail "sparse.img runs"
runs = [l.split() for l in """$(runs "$work/t1.img" -F /sparse.img)""".splitlines()]
holes = [r for r in runs if r[1] == '<HOLE>']
data = [r for r in runs if r[1] != '<HOLE>']
print('sparse.img runs', runs)
assert len(holes) >= 2, 'holes kept'
for a, b in zip(data, data[1:]):
    assert int(a[1], 16) + int(a[2], 16) == int(b[1], 16), 'allocated runs lie together'
PY

  # The rebuilt indexes and the free records take changes: ntfs-3g adds and removes entries in
  # the wide folder and the root, and the volume stays consistent.
  if ! grep -qx '/wide' "$leftOut"; then
    mkdir -p "$work/rw"
    ntfs-3g "$work/t1.img" "$work/rw"
    MOUNTS+=("$work/rw")
    python3 - "$work/rw" <<'PY' || fail "changing the copy"
import os, sys
root = sys.argv[1]
for i in range(300):
    with open(os.path.join(root, 'wide', 'added after the copy %03d.txt' % i), 'wb') as f:
        f.write(b'new\n' * (i + 1))
for name in sorted(os.listdir(os.path.join(root, 'wide')))[::7]:
    os.unlink(os.path.join(root, 'wide', name))
os.mkdir(os.path.join(root, 'a new folder'))
PY
    unmount "$work/rw"
    check_ntfsfix "$work/t1.img"
    mount_ro "$work/t1.img" "$work/rw"
    count=$(ls -1 "$work/rw/wide" | wc -l)
    [ "$count" -eq $(( 3300 - (3300 + 6) / 7 )) ] || fail "the wide folder holds $count entries after the changes"
    [ -d "$work/rw/a new folder" ] || fail "no new folder"
    unmount "$work/rw"
  fi
}
