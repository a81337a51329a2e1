#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The used bytes that info shows come from $Bitmap; --exclude leaves folders and a file out.
source "$(dirname "$0")/lib.sh"
source "$HERE/make_fixture.sh"
source "$HERE/checks.sh"

work="$NTFS_TMP/exclude"
rm -rf "$work" && mkdir -p "$work"

note "info"
info=$(run_cli info "$SRC_DISK") || fail "info"
echo "$info"
used=$(echo "$info" | awk '$1 == "1" { print $(NF-1) }' | tr -d ,)
minimum=$(echo "$info" | awk '$1 == "1" { print $NF }' | tr -d ,)
clusters=$(ntfsinfo -m "$SRC_P1" | awk '/Volume Size in Clusters:/ { print $NF }')
free=$(ntfsinfo -m "$SRC_P1" | awk '/Free Clusters:/ { print $3 }')
[ "$used" = $(( (clusters - free) * 4096 )) ] || fail "used bytes $used, \$Bitmap says $(( (clusters - free) * 4096 ))"
[ "$minimum" -lt $((P1_SECTORS * 512)) ] || fail "partition 1 cannot shrink: minimum $minimum"

note "clone with --exclude"
truncate -s 200M "$work/target.img"
rc=0
run_cli clone --source "$SRC_DISK" --target "$work/target.img" --exclude '1:\wide\' --exclude '1:\names\файл.dat' \
  --exclude '1:\Boot\' --exclude '1:\elsewhere\' --yes --progress none --log-dir "$work/logs" --verify \
  2>"$work/cli.err" || rc=$?
[ $rc -eq 0 ] || { cat "$work/cli.err" >&2; fail "clone exit $rc"; }
verified_clean "$work/cli.err" "$work/target.img"
check_copy "$work/target.img" "$work/check" /wide /names/файл.dat /Boot /elsewhere
# The hard-linked file lost the name in the left-out folder (held in an extension record).
mount_ro "$work/check/t1.img" "$work/check/m"
links=$(stat -c %h "$work/check/m/links/target.txt")
[ "$links" = 151 ] || fail "links/target.txt has $links links"
unmount "$work/check/m"
rm -rf "$work"
echo PASS
