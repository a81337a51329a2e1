#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Clones the NTFS source disk into an image file, restores the image to a disk and checks it.
source "$(dirname "$0")/lib.sh"
source "$HERE/make_fixture.sh"
source "$HERE/checks.sh"

work="$NTFS_TMP/image"
rm -rf "$work" && mkdir -p "$work"
rc=0
run_cli clone --source "$SRC_DISK" --image "$work/copy.NDM" --yes --progress none --log-dir "$work/logs" --verify \
  2>"$work/cli.err" || rc=$?
[ $rc -eq 0 ] || { cat "$work/cli.err" >&2; fail "clone into an image: exit $rc"; }
verified_clean "$work/cli.err" "$work/copy.NDM"
run_cli image export "$work/copy.NDM" "$work/restored.img" || fail "image export"
check_copy "$work/restored.img" "$work/check"
rm -rf "$work"
echo PASS
