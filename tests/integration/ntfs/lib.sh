# SPDX-License-Identifier: GPL-3.0-or-later
# Shared helpers of the NTFS integration tests (sourced). Needs root, FUSE, ntfs-3g, mkntfs,
# ntfsfix, ntfsinfo, sfdisk and python3; exits 77 (skipped) when something is missing.
set -euo pipefail

: "${KORV_CLI:?KORV_CLI must name the korvanthel-cli binary}"
: "${KORV_TMP:?KORV_TMP must name a scratch folder}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
NTFS_TMP="$KORV_TMP/ntfs"
mkdir -p "$NTFS_TMP"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "--- $*"; }

for tool in mkntfs ntfs-3g ntfsfix ntfsinfo sfdisk python3 flock; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ "$(id -u)" = 0 ] || skip "ntfs-3g mounts need root"
[ -e /dev/fuse ] || skip "no /dev/fuse"

# Mount points made by this test, unmounted on exit whatever happens.
MOUNTS=()
cleanup() {
  local m
  for m in "${MOUNTS[@]:-}"; do
    [ -n "$m" ] && mountpoint -q "$m" 2>/dev/null && umount "$m" 2>/dev/null || true
  done
}
trap cleanup EXIT

# mount_ro IMAGE DIR: a read-only ntfs-3g mount with streams as user.* extended attributes.
mount_ro() {
  mkdir -p "$2"
  ntfs-3g -o ro,streams_interface=xattr "$1" "$2"
  MOUNTS+=("$2")
}

unmount() { umount "$1"; }

# partition_of DISK N OUT: copies partition N of a disk image into OUT.
partition_of() {
  local line start size
  line=$(sfdisk -d "$1" | grep -E "^$1[p]?$2 :") || fail "no partition $2 on $1"
  start=$(echo "$line" | sed -E 's/.*start= *([0-9]+).*/\1/')
  size=$(echo "$line" | sed -E 's/.*size= *([0-9]+).*/\1/')
  dd if="$1" of="$3" bs=512 skip="$start" count="$size" status=none
}

# partition_start DISK N: the start sector of partition N.
partition_start() {
  sfdisk -d "$1" | grep -E "^$1[p]?$2 :" | sed -E 's/.*start= *([0-9]+).*/\1/'
}

# check_ntfsfix IMAGE: ntfsfix -n must find nothing to fix.
check_ntfsfix() {
  local out
  out=$(ntfsfix -n "$1" 2>&1) || fail "ntfsfix -n failed on $1: $out"
  echo "$out" | grep -q "processed successfully" || fail "ntfsfix on $1: $out"
  if echo "$out" | grep -Eqi "bad|corrupt|mismatch|error|fixing|not done|would"; then
    fail "ntfsfix reports something to fix on $1: $out"
  fi
}

# runs IMAGE -F PATH|-i N: the runs of the unnamed $DATA, all extents ("VCN LCN LENGTH" with LCN
# <HOLE> for a hole).
runs() {
  local image="$1"; shift
  ntfsinfo -v "$@" "$image" | awk '
    /Dumping attribute \$DATA/ { data = 1; named = 0 }
    /Dumping attribute/ && !/\$DATA/ { data = 0 }
    data && /Name length:/ && $3 != "0" { named = 1 }
    data && !named && /^\t\t\t0x/ && $2 != "<RL_NOT_MAPPED>" { print $1, $2, $3 }'
}

# run_cli ARGS...: the CLI with the result folder under the scratch folder.
run_cli() {
  "$KORV_CLI" "$@"
}

# verified_clean OUTPUT COPY: the clone's --verify (its messages in OUTPUT) read COPY back and
# found no differences.
verified_clean() {
  grep -F "Verify $2: verified " "$1" | grep -q ': no differences$' ||
    { cat "$1" >&2; fail "clone --verify: no clean verification of $2"; }
}
