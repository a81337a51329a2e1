#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The window on a simulated machine: a system disk, two data disks, a USB disk and a disk with
# 4096-byte sectors, all sparse files under OUT, and a folder for target images. Without a display
# it runs under xvfb-run and saves a picture of the screen as OUT/gui-demo-screen.png.
#   gui-demo.sh PATH_TO_KORVANTHEL OUT
set -eu
bin=$(realpath "$1")
out=$(realpath -m "$2")
mkdir -p "$out/images" "$out/root"
for d in 0:512M 1:1G 2:768M 3:256M 4:256M; do
  n=${d%%:*}; size=${d#*:}
  [ -f "$out/disk$n.img" ] || truncate -s "$size" "$out/disk$n.img"
done
cat > "$out/machine.ini" <<INI
[Machine]
System=Disk0
Monitor=none
[Disk0]
Image=disk0.img
Bus=SATA
Model=Demo System SSD
Serial=DEMO0
Rotation=1
[Disk1]
Image=disk1.img
Bus=SATA
Model=Demo Data HDD
Serial=DEMO1
Rotation=7200
[Disk2]
Image=disk2.img
Bus=SATA
Model=Demo Spare HDD
Serial=DEMO2
Rotation=7200
[Disk3]
Image=disk3.img
Bus=USB
Removable=1
Model=Demo USB Stick
Serial=DEMO3
[Disk4]
Image=disk4.img
Bus=SATA
SectorSize=4096
Model=Demo 4Kn Disk
Serial=DEMO4
INI
export KORVANTHEL_MACHINE="$out/machine.ini" KORVANTHEL_ROOT="$out/root"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$bin"
fi
KORVANTHEL_SCREEN_SHOT="$out/gui-demo-screen.png" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1024x900x24" "$bin"
echo "screen: $out/gui-demo-screen.png"
