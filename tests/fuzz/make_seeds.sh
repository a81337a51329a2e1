#!/usr/bin/env bash
# Makes the small seed inputs of the layout and image fuzz targets with the oracle tools.
# Usage: tests/fuzz/make_seeds.sh KORVANTHEL_CLI
set -euo pipefail
cli=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=$here/corpus/fuzz_layout
mkdir -p "$out"
# Small disks (the EBRs and the backup GPT are within the first 128 KiB).
truncate -s 128K "$tmp/mbr6.img"
sfdisk -q --no-reread --no-tell-kernel "$tmp/mbr6.img" <<'T'
label: dos
grain: 512
start=8, size=8, type=83
size=8, type=7
size=8, type=c
start=40, size=200, type=5
start=42, size=8, type=83
start=52, size=8, type=7
start=62, size=8, type=83
T
cp "$tmp/mbr6.img" "$out/mbr-extended-chain"
truncate -s 128K "$tmp/mbr1.img"
printf 'start=63, size=100, type=83, bootable\n' | sfdisk -q --no-reread --no-tell-kernel "$tmp/mbr1.img"
head -c 512 "$tmp/mbr1.img" > "$out/mbr-one"
truncate -s 128K "$tmp/gpt.img"
sgdisk -q -a 1 -n 1:40:+10 -t 1:EF00 -n 2:0:+20 -A 2:set:63 -n 3:0:+8 -c 3:data "$tmp/gpt.img" >/dev/null
cp "$tmp/gpt.img" "$out/gpt-three"
# A FAT boot sector at LBA 0 (a disk without table).
truncate -s 128K "$tmp/fat.img"
mkfs.fat -C "$tmp/fatv.img" 64 >/dev/null 2>&1 || true
[ -f "$tmp/fatv.img" ] && head -c 4096 "$tmp/fatv.img" > "$out/fat-superfloppy"

out=$here/corpus/fuzz_image
mkdir -p "$out"
truncate -s 24M "$tmp/rnd.img"
printf 'start=2048, size=8192, type=83\nsize=8192, type=83\n' | sfdisk -q --no-reread --no-tell-kernel "$tmp/rnd.img"
head -c 65536 /dev/urandom | dd of="$tmp/rnd.img" bs=512 seek=2048 conv=notrunc status=none
head -c 65536 < <(yes 'text text text') | dd of="$tmp/rnd.img" bs=512 seek=10240 conv=notrunc status=none
"$cli" clone --source "$tmp/rnd.img" --image "$tmp/b.NDM" --yes --progress none --log-dir "$tmp" >/dev/null 2>&1 || true
[ -f "$tmp/b.NDM" ] && cp "$tmp/b.NDM" "$out/raw-and-compressed-blocks"
ls -la "$here/corpus"/*
