// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/mbrtable.h"

#include <cstring>
#include <vector>

#include "engine/clcustomdiskobject.h"
#include "engine/mbrgptformat.h"
#include "platform/endian.h"
#include "platform/errors.h"

namespace korv {

namespace {

// Index (0-3) of the first extended entry of table sector t, or -1.
int FindExtended(const uint8_t* entries, int t) {
  // The entries form one flat array: table t owns entries 4t to 4t+3, so table 2 starts at entry
  // 8.
  for (int k = 0; k < 4; ++k)
    if (IsExtendedType(entries[(4 * t + k) * kMbrEntrySize + kEntType])) return k;
  return -1;
}

}  // namespace

int WriteMbrTableSectors(clCustomDiskObject& disk, const uint8_t* entries, int entryCount, uint32_t signature) {
  if (entryCount < 4) return 0;
  const uint32_t bps = disk.bytesPerSector;
  std::vector<uint8_t> sector(bps, 0);
  int r = disk.ReadAll(sector.data(), 0, bps);
  // An unreadable sector 0 does not stop the write; the table then goes out with an all-zero boot
  // code area.
  if (r != 0) std::fill(sector.begin(), sector.end(), 0);
  if (signature != 0) disk.diskSignature = signature;
  // All four slots are cleared first, because entries with a zero sector count are not copied
  // below and an old partition would otherwise survive there.
  std::memset(sector.data() + kMbrEntries, 0, kMbrEntriesEnd - kMbrEntries);
  Put32(sector.data() + kMbrDiskSignature, disk.diskSignature);
  sector[kBootSignature] = 0x55;
  sector[kBootSignature + 1] = 0xAA;
  for (int k = 0; k < 4; ++k) {
    const uint8_t* e = entries + k * kMbrEntrySize;
    if (Get32(e + kEntSectors) != 0) std::memcpy(sector.data() + kMbrEntries + k * kMbrEntrySize, e, kMbrEntrySize);
  }
  r = disk.WriteAll(sector.data(), 0, bps);
  if (r != 0) return r;

  // Extended boot records: table sector t lies at the start of the extended entry of sector t-1.
  // Inside it a partition entry is relative to the record's own LBA, a link entry relative to the
  // first record (the extended base).
  const int tables = entryCount / 4;
  uint64_t base = 0;
  for (int t = 1; t < tables; ++t) {
    int ext = FindExtended(entries, t - 1);
    // The chain ends at the first table without an extended entry, even when entryCount promises
    // more tables.
    if (ext < 0) break;
    uint64_t lba = Get32(entries + (4 * (t - 1) + ext) * kMbrEntrySize + kEntStartLba);
    if (t == 1) base = lba;
    // The buffer is shared with sector 0 and must not carry its boot code into an extended record.
    std::fill(sector.begin(), sector.end(), 0);
    sector[kBootSignature] = 0x55;
    sector[kBootSignature + 1] = 0xAA;
    for (int k = 0; k < 4; ++k) {
      const uint8_t* e = entries + (4 * t + k) * kMbrEntrySize;
      if (Get32(e + kEntSectors) == 0) continue;
      uint8_t* d = sector.data() + kMbrEntries + k * kMbrEntrySize;
      std::memcpy(d, e, kMbrEntrySize);
      uint64_t start = Get32(e + kEntStartLba);
      // With the first record at 1000 and the next at 3000, the link in the first is stored as
      // 3000 - 1000 = 2000, and a partition at 3063 in the second as 3063 - 3000 = 63.
      uint64_t rel = IsExtendedType(e[kEntType]) ? start - base : start - lba;
      Put32(d + kEntStartLba, static_cast<uint32_t>(rel));
    }
    r = disk.WriteAll(sector.data(), lba * bps, bps);
    if (r != 0) return r;
  }
  return 0;
}

int ClearTableSectors(clCustomDiskObject& disk) {
  const uint32_t bps = disk.bytesPerSector;
  if (bps < 512 || disk.totalSectors == 0) return kNoDevice;
  std::vector<uint8_t> sector(bps, 0);
  int r = disk.ReadAll(sector.data(), 0, bps);
  if (r != 0) return r;
  if (sector[kBootSignature] == 0x55 && sector[kBootSignature + 1] == 0xAA) {
    std::memset(sector.data() + kMbrEntries, 0, kMbrEntriesEnd - kMbrEntries);
    r = disk.WriteAll(sector.data(), 0, bps);
    if (r != 0) return r;
  }
  // On a disk of two sectors both places are LBA 1; the second pass then finds zeros and writes
  // nothing. On a one-sector disk LBA 1 is passed over.
  const uint64_t gptLbas[2] = {1, disk.totalSectors - 1};
  for (uint64_t lba : gptLbas) {
    if (lba >= disk.totalSectors) continue;
    r = disk.ReadAll(sector.data(), lba * bps, bps);
    if (r != 0) return r;
    // Only the header sectors are cleared; the entry arrays stay on the disk.
    if (std::memcmp(sector.data(), "EFI PART", 8) == 0) {
      std::fill(sector.begin(), sector.end(), 0);
      r = disk.WriteAll(sector.data(), lba * bps, bps);
      if (r != 0) return r;
    }
  }
  return 0;
}

}  // namespace korv
