#!/bin/sh
# Builds korvanthel_<version>_amd64.deb from the installer's staging mode.
#   makedeb.sh INSTALLER OUTDIR
set -eu
INSTALLER=$1
OUT=$2
VERSION=1.0.7
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
chmod 0755 "$STAGE"
"$INSTALLER" /stage "$STAGE"
mkdir -m 0755 "$STAGE/DEBIAN"
SIZE=$(du -sk --exclude=DEBIAN "$STAGE" | cut -f1)
cat > "$STAGE/DEBIAN/control" <<CONTROL
Package: korvanthel
Version: $VERSION
Architecture: amd64
Maintainer: NORV <support@norv.invalid>
Installed-Size: $SIZE
Depends: libqt6core6, libqt6gui6, libqt6widgets6, libudev1, liblzo2-2, pkexec | policykit-1
Section: admin
Priority: optional
Description: disk cloning program
 Korvanthel clones disks and disk images: partitions are copied at file-system level
 (FAT, NTFS) or sector by sector and laid out again on the target.
CONTROL
cat > "$STAGE/DEBIAN/postrm" <<'POSTRM'
#!/bin/sh
set -e
if [ "$1" = "purge" ]; then
  rm -f /var/lib/NORV/Korvanthel/Korvanthel.ini
  rmdir /var/lib/NORV/Korvanthel 2>/dev/null || true
  rmdir /var/lib/NORV 2>/dev/null || true
fi
exit 0
POSTRM
chmod 0644 "$STAGE/DEBIAN/control"
chmod 0755 "$STAGE/DEBIAN/postrm"
mkdir -p "$OUT"
dpkg-deb --root-owner-group --build "$STAGE" "$OUT/korvanthel_${VERSION}_amd64.deb"
