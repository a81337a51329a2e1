#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Clones the NTFS source disk onto a target of the same size, a smaller one, a larger one and
# one just above the required size; and the source disks made with 64 KiB and with 512-byte
# clusters onto a few of those sizes.
source "$(dirname "$0")/lib.sh"
source "$HERE/make_fixture.sh"
source "$HERE/checks.sh"

# BYTES_PER_CLUSTER TARGET:MIB...
for cases in "4096 same:200 smaller:120 larger:400 tight:40" "65536 same:200 larger:400" "512 same:200 smaller:120"; do
  set -- $cases
  cluster=$1
  shift
  use_fixture "$cluster"
  for target in "$@"; do
    name=${target%%:*}
    mib=${target##*:}
    work="$NTFS_TMP/sizes-c$cluster-$name"
    rm -rf "$work" && mkdir -p "$work"
    truncate -s "${mib}M" "$work/target.img"
    note "clone the $cluster-byte-cluster disk onto a $name target (${mib} MiB)"
    rc=0
    run_cli clone --source "$SRC_DISK" --target "$work/target.img" --yes --progress none --log-dir "$work/logs" \
      --verify 2>"$work/cli.err" || rc=$?
    [ $rc -eq 0 ] || { cat "$work"/logs/*/Log.TXT 2>/dev/null | iconv -f UTF-16LE -t UTF-8 || true; fail "clone exit $rc"; }
    verified_clean "$work/cli.err" "$work/target.img"
    check_copy "$work/target.img" "$work/check"
    # The copy keeps the source's cluster size.
    got=$(ntfsinfo -m "$work/check/t1.img" | awk -F: '/Cluster Size/ {gsub(/ /, "", $2); print $2; exit}')
    [ "$got" = "$cluster" ] || fail "cluster size $got on the copy of a $cluster-byte-cluster volume"
    rm -rf "$work"
  done
done
echo PASS
