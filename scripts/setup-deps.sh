#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs every Debian package that the build, the tests, the demo and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config
  liblzo2-dev libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libudev-dev
  clang libclang-rt-14-dev
  dosfstools mtools ntfs-3g e2fsprogs exfatprogs fdisk gdisk util-linux
  lzop partclone python3 jq exfat-fuse time
  fonts-liberation2 fonts-noto-cjk
  libsystemd-dev dbus-daemon xvfb xauth x11-utils opencc desktop-file-utils libxml2-utils imagemagick lintian
  sg3-utils smartmontools dmidecode udev iproute2 libfuse3-dev fuse3 strace
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "setup-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
