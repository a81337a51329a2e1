# SPDX-License-Identifier: GPL-3.0-or-later
# Builds (once per cluster size, cached under $KORV_TMP/ntfs) the source disk of the NTFS tests
# (sourced). `use_fixture BYTES_PER_CLUSTER` selects (and builds) the disk of that cluster size;
# sourcing selects $NTFS_CLUSTER, 4096 when unset:
#   $SRC_DISK      a 200 MiB MBR disk image, signature 0x4B4F5256
#     partition 1  NTFS, 136 MiB at sector 2048: the tree below
#     partition 2  NTFS, 40 MiB: a few files
#   $SRC_P1, $SRC_P2  the partitions as images
#   $LEFT_OUT      paths of partition 1 that every copy leaves out (one per line)
# Contents of partition 1: a folder with 3000 entries, a tree 40 levels deep, long and
# non-ASCII names, names that differ only in case, 150 hard links of one file (an attribute
# list) and one from another folder, a sparse file, alternate data streams, a fragmented file
# (some 220 fragments in two data extents), compressed files, symbolic links, object ids,
# Boot\BCD and Recovery\WindowsRE\ReAgent.xml naming partition offsets,
# Windows\System32\config\SYSTEM, and the items that are always left out.
FIXTURE_VERSION=6
P1_START=2048
P1_SECTORS=278528
P2_START=$((P1_START + P1_SECTORS))
P2_SECTORS=81920
DISK_SIGNATURE=0x4b4f5256

build_fixture() {
  rm -rf "$FIX.new" && mkdir -p "$FIX.new/mnt"
  local d="$FIX.new"
  truncate -s $((P1_SECTORS * 512)) "$d/p1.img"
  truncate -s $((P2_SECTORS * 512)) "$d/p2.img"
  mkntfs -F -Q -q -s 512 -c "$FIXTURE_CLUSTER" -p $P1_START -H 255 -S 63 -L System "$d/p1.img" >/dev/null 2>&1
  mkntfs -F -Q -q -s 512 -c "$FIXTURE_CLUSTER" -p $P2_START -H 255 -S 63 -L Recovery "$d/p2.img" >/dev/null 2>&1

  ntfs-3g -o streams_interface=xattr,compression "$d/p1.img" "$d/mnt"
  MOUNTS+=("$d/mnt")
  P1_OFFSET=$((P1_START * 512)) P2_OFFSET=$((P2_START * 512)) SIG=$DISK_SIGNATURE CLUSTER=$FIXTURE_CLUSTER \
    python3 - "$d/mnt" <<'PY'
import os, random, sys
root = sys.argv[1]
cluster = int(os.environ['CLUSTER'])
# The holes the fragmented file fills are one small file each: at least one cluster, and enough
# of them for some 300 fragments whatever the cluster size.
small_size = max(8192, cluster)
freed_big = 5 * max(1, cluster // 8192)
rnd = random.Random(20240607)
def data(n): return bytes(rnd.getrandbits(8) for _ in range(n)) if n < 4096 else rnd.randbytes(n)
def write(rel, content):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, 'wb') as f: f.write(content)
    return p
# A fragmented file: the volume is filled, a few megabytes are freed and filled with small
# files, every other one is deleted, and the file can only fill those holes. With some 220
# fragments its runs take two records (an attribute list with two data extents).
def fill(prefix, size):
    n = 0
    try:
        while True:
            write('fill/%s%05d' % (prefix, n), bytes(size) if size > 65536 else data(size))
            n += 1
    except OSError:
        pass
    return n
big = fill('big', 1 << 20)
for k in range(big - freed_big + 1, big + 1):
    if os.path.exists(os.path.join(root, 'fill/big%05d' % k)):
        os.unlink(os.path.join(root, 'fill/big%05d' % k))
small = fill('small', small_size)
for k in range(0, small, 2):
    os.unlink(os.path.join(root, 'fill/small%05d' % k))
write('fragmented.bin', data(min(small // 2, 300) * small_size - 5000))
import shutil
shutil.rmtree(os.path.join(root, 'fill'))
# A wide folder: several index records and two levels.
for i in range(3000):
    write('wide/entry number %04d of the wide folder.txt' % i, data(40 if i % 5 else 900))
# A deep tree.
deep = 'deep'
for i in range(40):
    deep = os.path.join(deep, 'level_%02d' % i)
write(os.path.join(deep, 'bottom.txt'), b'at the bottom\n')
# Names.
write('names/' + 'L' * 230 + '.txt', data(100))
write('names/Ünïcödé – ファイル.txt', data(2000))
write('names/файл.dat', data(5000))
write('names/Case.txt', b'upper\n')
write('names/case.txt', b'lower\n')
# Hard links: enough names for an attribute list, and one from another folder.
t = write('links/target.txt', b'one file, many names\n')
for i in range(150):
    os.link(t, os.path.join(root, 'links/hard link with a fairly long name %03d.txt' % i))
os.makedirs(os.path.join(root, 'elsewhere'), exist_ok=True)
os.link(t, os.path.join(root, 'elsewhere/the same file.txt'))
# A sparse file.
p = os.path.join(root, 'sparse.img')
with open(p, 'wb') as f:
    f.truncate(20 << 20)
    f.seek(5 << 20); f.write(data(4096))
    f.seek(15 << 20); f.write(data(65536))
# Alternate data streams.
p = write('streams.txt', b'main stream\n')
os.setxattr(p, 'user.small', b'small stream')
os.setxattr(p, 'user.big', data(60000))  # xattr values stop at 64 KiB
# Compressed files (compression units with holes in their runs); NTFS compresses only with
# clusters of at most 4 KiB, larger clusters keep the files plain.
import struct
os.makedirs(os.path.join(root, 'compressed'), exist_ok=True)
if cluster <= 4096:
    flags = struct.unpack('<I', os.getxattr(os.path.join(root, 'compressed'), 'system.ntfs_attrib'))[0]
    os.setxattr(os.path.join(root, 'compressed'), 'system.ntfs_attrib', struct.pack('<I', flags | 0x800))
write('compressed/text.txt', b''.join(b'compressible line %d\n' % i for i in range(60000)))
write('compressed/random.bin', data(200000))
# Symbolic links.
os.symlink('names/Case.txt', os.path.join(root, 'link to case'))
os.symlink('deep', os.path.join(root, 'link to deep'))
# Object ids.
for name in ('streams.txt', 'fragmented.bin', 'pagefile.sys'):
    p = os.path.join(root, name)
    if not os.path.exists(p): write(name, data(3000))
    os.setxattr(p, 'system.ntfs_object_id', bytes(rnd.getrandbits(8) for _ in range(16)))
# Boot configuration: elements naming both partitions of this disk and one of another disk.
import struct
sig = int(os.environ['SIG'], 16)
bcd = bytearray(data(16384))
def element(at, offset, signature):
    struct.pack_into('<Q', bcd, at, offset)
    struct.pack_into('<I', bcd, at + 20, 1)
    struct.pack_into('<I', bcd, at + 24, signature)
element(0x100, int(os.environ['P1_OFFSET']), sig)
element(0x200, int(os.environ['P2_OFFSET']), sig)
element(0x300, int(os.environ['P1_OFFSET']), 0x11223344)
write('Boot/BCD', bytes(bcd))
xml = ('<?xml version=\'1.0\' encoding=\'utf-8\'?>\r\n<WindowsRE version="2.0">'
       '<WinreBCD id="{00000000-0000-0000-0000-000000000000}"/>'
       '<PBRImageLocation path="\\Recovery\\WindowsRE\\Winre.wim" id="0" offset="%s" guid="{0}"/>'
       % os.environ['P2_OFFSET'])
xml += '<!--' + ' ' * 1500 + '-->\r\n</WindowsRE>\r\n'
write('Recovery/WindowsRE/ReAgent.xml', xml.encode())
write('Windows/System32/config/SYSTEM', data(20000))
# Always left out.
write('pagefile.sys', data(300000)) if not os.path.exists(os.path.join(root, 'pagefile.sys')) else None
write('hiberfil.sys', data(200000))
write('$RECYCLE.BIN/S-1-5-21/deleted.txt', data(100))
write('Users/alice/AppData/Local/Temp/scratch.tmp', data(5000))
write('Users/alice/AppData/Local/kept.txt', b'kept\n')
write('System Volume Information/{0f3c2d1e-0000-0000-0000-000000000000}{3808876b-c176-4e48-b7ae-04046e6cc752}', data(50000))
write('System Volume Information/tracking.log', data(100))
PY
  umount "$d/mnt"

  ntfs-3g "$d/p2.img" "$d/mnt"
  python3 - "$d/mnt" <<'PY'
import os, sys
root = sys.argv[1]
os.makedirs(os.path.join(root, 'Recovery'), exist_ok=True)
with open(os.path.join(root, 'Recovery', 'data.bin'), 'wb') as f: f.write(os.urandom(3 << 20))
with open(os.path.join(root, 'note.txt'), 'w') as f: f.write('second partition\n')
PY
  umount "$d/mnt"

  printf '/pagefile.sys\n/hiberfil.sys\n/$RECYCLE.BIN\n/Users/alice/AppData/Local/Temp\n/System Volume Information/{0f3c2d1e-0000-0000-0000-000000000000}{3808876b-c176-4e48-b7ae-04046e6cc752}\n' \
    > "$d/left-out.txt"
  truncate -s 200M "$d/source-disk.img"
  printf 'label: dos\nlabel-id: %s\nstart=%d, size=%d, type=7\nstart=%d, size=%d, type=7\n' \
    $DISK_SIGNATURE $P1_START $P1_SECTORS $P2_START $P2_SECTORS | sfdisk -q "$d/source-disk.img"
  dd if="$d/p1.img" of="$d/source-disk.img" bs=512 seek=$P1_START conv=notrunc status=none
  dd if="$d/p2.img" of="$d/source-disk.img" bs=512 seek=$P2_START conv=notrunc status=none
  echo $FIXTURE_VERSION > "$d/version"
  rm -rf "$FIX" && mv "$d" "$FIX"
}

# use_fixture BYTES_PER_CLUSTER: selects the source disk of that cluster size, building it first
# when it is missing or out of date.
use_fixture() {
  FIXTURE_CLUSTER=$1
  if [ "$FIXTURE_CLUSTER" = 4096 ]; then FIX="$NTFS_TMP/fixture"; else FIX="$NTFS_TMP/fixture-c$FIXTURE_CLUSTER"; fi
  SRC_DISK="$FIX/source-disk.img"
  SRC_P1="$FIX/p1.img"
  SRC_P2="$FIX/p2.img"
  LEFT_OUT="$FIX/left-out.txt"
  (
    trap cleanup EXIT
    flock 9
    if [ "$(cat "$FIX/version" 2>/dev/null)" != "$FIXTURE_VERSION" ]; then
      note "building the NTFS source disk ($FIXTURE_CLUSTER-byte clusters)"
      build_fixture
    fi
  ) 9>"$NTFS_TMP/fixture.lock"
}

use_fixture "${NTFS_CLUSTER:-4096}"
