#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds korvanthel_<version>_amd64.deb from the installer's staging mode: the program, its icon,
# menu entry and polkit action as the installer writes them (no registry, no desktop shortcut, no
# uninstaller: apt removes the package), plus the package's copyright, changelog and lintian
# overrides.
#   makedeb.sh INSTALLER OUTDIR      prints the path of the package it made
set -eu
INSTALLER=$1
OUT=$2
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
VERSION=1.0.7
PKG=korvanthel
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
STAGE=$WORK/root
mkdir -m 0755 "$STAGE"
"$INSTALLER" /stage "$STAGE"

PROGRAM=$STAGE/opt/Korvanthel/Korvanthel
DEPENDS=""
if head -c 4 "$PROGRAM" | grep -q 'ELF'; then
  # Debug information stays in the build; the package carries the stripped program.
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$PROGRAM"
  # The shared-library packages with their minimum versions, from the libraries' symbol files.
  mkdir -p "$WORK/src/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$PKG" "$PKG" > "$WORK/src/debian/control"
  DEPENDS=$(cd "$WORK/src" && dpkg-shlibdeps -O "$PROGRAM" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
fi
# The window needs a platform plugin (xcb, wayland) besides the Qt libraries; elevation is pkexec.
DEPENDS="${DEPENDS:+$DEPENDS, }qt6-qpa-plugins, pkexec"

DOC=$STAGE/usr/share/doc/$PKG
install -d -m 0755 "$DOC" "$STAGE/usr/share/lintian/overrides"
install -m 0644 "$HERE/copyright" "$DOC/copyright"
gzip -9n -c "$HERE/changelog" > "$DOC/changelog.gz"
chmod 0644 "$DOC/changelog.gz"
install -m 0644 "$HERE/lintian-overrides" "$STAGE/usr/share/lintian/overrides/$PKG"

install -d -m 0755 "$STAGE/DEBIAN"
SIZE=$(du -sk --apparent-size --exclude=DEBIAN "$STAGE" | cut -f1)
cat > "$STAGE/DEBIAN/control" <<CONTROL
Package: $PKG
Version: $VERSION
Architecture: amd64
Maintainer: NORV <support@norv.example.com>
Installed-Size: $SIZE
Depends: $DEPENDS
Section: admin
Priority: optional
Homepage: https://norv.example.com/korvanthel
Description: disk cloning program
 Korvanthel clones disks and disk images. Partitions are copied at
 file-system level (FAT, NTFS) or sector by sector and laid out again on
 the target.
CONTROL
(cd "$STAGE" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  > "$STAGE/DEBIAN/md5sums"
chmod 0644 "$STAGE/DEBIAN/md5sums"
install -m 0755 "$HERE/preinst" "$STAGE/DEBIAN/preinst"
install -m 0755 "$HERE/postrm" "$STAGE/DEBIAN/postrm"
chmod 0644 "$STAGE/DEBIAN/control"
mkdir -p "$OUT"
DEB=$OUT/${PKG}_${VERSION}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$STAGE" "$DEB" >/dev/null
echo "$DEB"
