#!/bin/bash
# Clones the NTFS source disk onto a target of the same size, a smaller one, a larger one and
# one just above the required size.
source "$(dirname "$0")/lib.sh"
source "$HERE/make_fixture.sh"
source "$HERE/checks.sh"

for target in same:200 smaller:120 larger:400 tight:40; do
  name=${target%%:*}
  mib=${target##*:}
  work="$NTFS_TMP/sizes-$name"
  rm -rf "$work" && mkdir -p "$work"
  truncate -s "${mib}M" "$work/target.img"
  note "clone onto a $name target (${mib} MiB)"
  rc=0
  run_cli clone --source "$SRC_DISK" --target "$work/target.img" --yes --progress none --log-dir "$work/logs" || rc=$?
  [ $rc -eq 0 ] || { cat "$work"/logs/*/Log.TXT 2>/dev/null | iconv -f UTF-16LE -t UTF-8 || true; fail "clone exit $rc"; }
  check_copy "$work/target.img" "$work/check"
  rm -rf "$work"
done
echo PASS
