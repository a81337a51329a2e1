// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>

#include "engine/cldiskcloneprocess.h"
#include "engine/fsgeometry.h"
#include "engine/mbrgptformat.h"
#include "platform/crc32.h"
#include "platform/endian.h"

namespace korv {

namespace {

// Limits against damaged or hostile tables.
constexpr size_t kMaxTableSectors = 128;              // MBR plus extended boot records walked
constexpr uint64_t kMaxGptArrayBytes = 16ull << 20;   // largest entry array accepted
constexpr uint32_t kMaxSectorSize = 64 * 1024;

// Target placement.
constexpr uint64_t kMbrGap = 2048;         // sectors before the first partition and between two
constexpr uint64_t kGptMinReserve = 34;    // header + 16 KiB array at 512 bytes per sector
constexpr uint64_t kTwoTo32 = 1ull << 32;
constexpr uint64_t kMbrMaxValue = 0xFFFFFFFFull;
constexpr size_t kMbrPrimarySlots = 3;     // MBR entries used for partitions before the container
constexpr uint32_t kConvertedEntryCount = kGptDefaultEntryCount;
constexpr uint32_t kConvertedEntrySize = kGptEntBaseSize;
constexpr char16_t kBasicDataName[] = u"Basic data partition";

uint64_t SatAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t SatMul(uint64_t a, uint64_t b) {
  return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}

// Whole sectors that hold at least `bytes` bytes.
uint64_t CeilSectors(uint64_t bytes, uint32_t bps) { return bytes / bps + (bytes % bps != 0 ? 1 : 0); }

// value source sectors -> target sectors (truncating); false when the byte value overflows.
bool ToTargetSectors(uint64_t value, uint32_t sourceBps, uint32_t targetBps, uint64_t& out) {
  if (sourceBps == targetBps) {
    out = value;
    return true;
  }
  if (value > std::numeric_limits<uint64_t>::max() / sourceBps) return false;
  out = value * sourceBps / targetBps;
  return true;
}

bool IsProtectiveEntries(const uint8_t* entries, uint64_t totalSectors, bool acceptDiskCount) {
  const uint8_t* e = entries;
  if (e[kEntType] != kTypeGptProtective || Get32(e + kEntStartLba) != kProtectiveStartLba) return false;
  const uint32_t count = Get32(e + kEntSectors);
  bool countOk = count == kProtectiveFullCount;
  if (!countOk && acceptDiskCount && totalSectors > 1)
    countOk = count == std::min<uint64_t>(totalSectors - 1, kProtectiveFullCount);
  if (!countOk) return false;
  for (int k = 1; k < 4; ++k)
    if (entries[k * kMbrEntrySize + kEntType] != 0) return false;
  return true;
}

bool IsFormattedKind(FsKind kind) {
  return kind == kFsFat12 || kind == kFsFat16 || kind == kFsFat32 || kind == kFsNtfs || kind == kFsExFat;
}

bool IsUsedMbrEntry(const uint8_t* e) { return Get32(e + kEntSectors) != 0 && !IsExtendedType(e[kEntType]); }

// What is wrong with a GPT header's signature, size, reserved field or checksum; null when sound.
const char* HeaderProblem(const uint8_t* h) {
  if (std::memcmp(h + kGptSignature, kGptSignatureText, sizeof kGptSignatureText) != 0) return "header signature missing";
  const uint32_t size = Get32(h + kGptHeaderSize);
  if (Get32(h + kGptReserved) != 0 || size < kGptHeaderMinSize || size > kGptHeaderMaxSize)
    return "header size or reserved field invalid";
  uint8_t copy[kGptHeaderMaxSize];
  std::memcpy(copy, h, size);
  Put32(copy + kGptHeaderCrc, 0);
  if (Crc32(copy, size) != Get32(h + kGptHeaderCrc)) return "header checksum mismatch";
  return nullptr;
}

// The entry array a header describes: whole sectors, entries of at least 128 bytes, bounded.
const char* ArrayProblem(const uint8_t* h, uint32_t bps, uint64_t& arrayBytes) {
  const uint64_t entrySize = Get32(h + kGptEntrySize);
  arrayBytes = Get32(h + kGptEntryCount) * entrySize;  // both < 2^32: no overflow
  if (entrySize < kGptEntBaseSize || arrayBytes > kMaxGptArrayBytes || arrayBytes % bps != 0)
    return "partition array size invalid";
  return nullptr;
}

std::string ReadFailure(const char* what, int code) { return std::string(what) + " unreadable (error " + std::to_string(code) + ")"; }

// Reads the entry array at `lba` and checks its CRC against the header's.
std::string ReadArray(clCustomDiskObject& disk, const uint8_t* h, uint64_t lba, uint64_t arrayBytes,
                      std::vector<uint8_t>& array) {
  array.assign(arrayBytes, 0);
  const uint64_t sectors = arrayBytes / disk.bytesPerSector;
  if (sectors != 0) {
    const int r = disk.ReadSectors(array.data(), lba, sectors);
    if (r != 0) return ReadFailure("partition array", r);
  }
  if (Crc32(array.data(), array.size()) != Get32(h + kGptArrayCrc)) return "partition array checksum mismatch";
  return {};
}

// Reads the primary GPT behind a protective MBR into `out` (primary header, backup header as read
// from the alternate LBA, array). An empty result on success, else what is wrong.
std::string ReadGpt(clCustomDiskObject& disk, std::vector<uint8_t>& out) {
  const uint32_t bps = disk.bytesPerSector;
  const uint64_t total = disk.totalSectors;
  std::vector<uint8_t> primary(bps), backup(bps);
  if (total <= kGptArrayLba) return "disk too small for a GPT";
  int r = disk.ReadSectors(primary.data(), kGptPrimaryLba, 1);
  if (r != 0) return ReadFailure("header", r);
  const uint8_t* h = primary.data();
  if (const char* p = HeaderProblem(h)) return p;
  if (Get64(h + kGptMyLba) != kGptPrimaryLba) return "header names another location (MyLBA)";
  const uint64_t alternate = Get64(h + kGptAlternateLba);
  if (alternate >= total) return "backup header location beyond the end of the disk";
  if (Get64(h + kGptEntryLba) != kGptArrayLba) return "partition array not at LBA 2";
  uint64_t arrayBytes = 0;
  if (const char* p = ArrayProblem(h, bps, arrayBytes)) return p;
  const uint64_t arraySectors = arrayBytes / bps;
  // The usable area starts after the array (partitioners differ: LBA 34, or 2048 as fdisk and
  // sfdisk write it) and ends right before the backup array.
  if (alternate < arraySectors + 1 || Get64(h + kGptLastUsableLba) != alternate - arraySectors - 1 ||
      Get64(h + kGptFirstUsableLba) < kGptArrayLba + arraySectors ||
      Get64(h + kGptFirstUsableLba) > Get64(h + kGptLastUsableLba) + 1)
    return "usable area does not match the partition array and the backup header";
  r = disk.ReadSectors(backup.data(), alternate, 1);
  if (r != 0) return ReadFailure("backup header", r);
  std::vector<uint8_t> array;
  std::string problem = ReadArray(disk, h, kGptArrayLba, arrayBytes, array);
  if (!problem.empty()) return problem;
  out.assign(kGptLayoutArray + arrayBytes, 0);
  std::memcpy(out.data() + kGptLayoutPrimary, primary.data(), kGptLayoutHeaderBytes);
  std::memcpy(out.data() + kGptLayoutBackup, backup.data(), kGptLayoutHeaderBytes);
  if (arrayBytes != 0) std::memcpy(out.data() + kGptLayoutArray, array.data(), arrayBytes);
  return {};
}

// Checks the backup GPT of a disk whose primary failed: at the primary's alternate LBA when the
// primary header itself is sound, else in the last sector. An empty result when it is intact.
std::string CheckBackupGpt(clCustomDiskObject& disk) {
  const uint32_t bps = disk.bytesPerSector;
  const uint64_t total = disk.totalSectors;
  std::vector<uint8_t> sector(bps);
  uint64_t at = total - 1;
  if (disk.ReadSectors(sector.data(), kGptPrimaryLba, 1) == 0 && !HeaderProblem(sector.data()) &&
      Get64(sector.data() + kGptAlternateLba) < total && Get64(sector.data() + kGptAlternateLba) > kGptArrayLba)
    at = Get64(sector.data() + kGptAlternateLba);
  const int r = disk.ReadSectors(sector.data(), at, 1);
  if (r != 0) return ReadFailure("header", r);
  const uint8_t* h = sector.data();
  if (const char* p = HeaderProblem(h)) return p;
  if (Get64(h + kGptMyLba) != at || Get64(h + kGptAlternateLba) != kGptPrimaryLba)
    return "header names another location (MyLBA or AlternateLBA)";
  uint64_t arrayBytes = 0;
  if (const char* p = ArrayProblem(h, bps, arrayBytes)) return p;
  const uint64_t arraySectors = arrayBytes / bps;
  const uint64_t arrayLba = Get64(h + kGptEntryLba);
  if (arrayLba <= Get64(h + kGptLastUsableLba) || arrayLba > at || at - arrayLba < arraySectors)
    return "partition array not between the usable area and the header";
  std::vector<uint8_t> array;
  return ReadArray(disk, h, arrayLba, arrayBytes, array);
}

// The damage report of a protective MBR whose primary GPT failed a check.
std::string GptDamage(clCustomDiskObject& disk, const std::string& primaryProblem) {
  if (primaryProblem.rfind("backup ", 0) == 0) return "GPT " + primaryProblem;
  std::string text = "GPT " + primaryProblem + " (primary GPT)";
  const std::string backupProblem = CheckBackupGpt(disk);
  if (backupProblem.empty())
    return text + "; the backup GPT is intact: restore the primary GPT from it (sgdisk -e rewrites both from the "
                  "backup) before cloning";
  return text + "; the backup GPT is damaged too: " + backupProblem;
}

LayoutReport LoadLayoutFrom(clCustomDiskObject& disk) {
  const uint32_t bps = disk.bytesPerSector;
  const uint64_t total = disk.totalSectors;
  if (bps < 512 || bps > kMaxSectorSize || total == 0) return {};

  // 1. The MBR and the chain of extended boot records, with absolute starts.
  std::vector<uint8_t> sector(bps);
  std::vector<uint8_t> sector0;
  std::vector<uint8_t> entries;
  std::vector<uint64_t> visited;
  uint64_t lba = 0;
  uint64_t base = 0;
  while (visited.size() < kMaxTableSectors) {
    if (lba >= total || std::find(visited.begin(), visited.end(), lba) != visited.end()) break;
    visited.push_back(lba);
    if (disk.ReadSectors(sector.data(), lba, 1) != 0) break;
    if (lba == 0) sector0 = sector;
    if (!IsValidMbr(sector.data())) break;
    uint8_t table[4 * kMbrEntrySize];
    std::memcpy(table, sector.data() + kMbrEntries, sizeof table);
    bool representable = true;
    for (int k = 0; k < 4; ++k) {
      uint8_t* e = table + k * kMbrEntrySize;
      if (Get32(e + kEntSectors) == 0 && Get32(e + kEntStartLba) == 0) continue;
      const uint64_t start = Get32(e + kEntStartLba) + (IsExtendedType(e[kEntType]) ? base : lba);
      if (start > kMbrMaxValue) representable = false;  // an absolute start must fit the entry
      Put32(e + kEntStartLba, static_cast<uint32_t>(start));
    }
    if (!representable) break;
    entries.insert(entries.end(), table, table + sizeof table);
    int ext = -1;
    for (int k = 0; k < 4 && ext < 0; ++k)
      if (IsExtendedType(table[k * kMbrEntrySize + kEntType])) ext = k;
    if (ext < 0) break;
    const uint64_t next = Get32(table + ext * kMbrEntrySize + kEntStartLba);
    if (lba == 0) base = next;
    lba = next;
  }

  // 2. No table: a disk whose sector 0 is a file system's boot sector gets one pseudo-entry.
  // A boot sector whose partition-table bytes happen to be zero also reads as an empty table,
  // so an empty single MBR is classified the same way.
  bool emptyTable = entries.empty();
  if (entries.size() == 4 * kMbrEntrySize) {
    emptyTable = true;
    for (int k = 0; k < 4; ++k)
      if (Get32(entries.data() + k * kMbrEntrySize + kEntSectors) != 0) emptyTable = false;
  }
  if (emptyTable) {
    if (sector0.empty() && disk.ReadSectors(sector.data(), 0, 1) == 0) sector0 = sector;
    const FsKind kind = sector0.empty() ? kFsNone : DetectFsKind(sector0.data());
    if (IsFormattedKind(kind)) {
      disk.layout.assign(kMbrEntrySize, 0);
      disk.layout[kEntType] = kind;
      Put32(disk.layout.data() + kEntStartLba, 0);
      // The entry's count holds at most 2^32 - 1 sectors.
      Put32(disk.layout.data() + kEntSectors, static_cast<uint32_t>(std::min(total, kMbrMaxValue)));
      disk.entryCount = 1;
      disk.layoutKind = kLayoutNone;
      return {};
    }
    if (entries.empty()) return {};
  }

  // 3. A single protective MBR: the GPT behind it, when every check passes.
  LayoutReport report;
  if (entries.size() == 4 * kMbrEntrySize && IsProtectiveEntries(entries.data(), total, true)) {
    std::vector<uint8_t> gpt;
    const std::string problem = ReadGpt(disk, gpt);
    if (problem.empty()) {
      disk.layout = std::move(gpt);
      disk.layoutKind = kLayoutGpt;
      disk.entryCount = 4;
      return report;
    }
    report.damage = GptDamage(disk, problem);
  }

  // 4. The MBR reading. A GPT's protective entry in it is no partition: the table is damaged.
  if (report.damage.empty())
    for (size_t k = 0; k + kMbrEntrySize <= entries.size(); k += kMbrEntrySize)
      if (entries[k + kEntType] == kTypeGptProtective && Get32(entries.data() + k + kEntSectors) != 0) {
        report.damage =
            "the MBR holds a GPT protective entry (type 0xEE) but is no protective MBR (a hybrid MBR or a "
            "damaged one); its partitions cannot be copied";
        break;
      }
  disk.entryCount = static_cast<int32_t>(entries.size() / kMbrEntrySize);
  disk.layout = std::move(entries);
  disk.layoutKind = kLayoutMbr;
  return report;
}

// 16 random bytes shaped as a version-4 GUID (on-disk byte order).
bool RandomGuid(uint8_t* out) {
  try {
    std::random_device rd;
    for (int i = 0; i < 16; i += 4) Put32(out + i, rd());
  } catch (...) {
    return false;
  }
  out[7] = static_cast<uint8_t>((out[7] & 0x0F) | 0x40);  // version 4 (high nibble of the third group)
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return true;
}

enum class Style { kNoTable, kMbr, kGptSource, kGptConverted };

// Entry array of a GPT layout buffer: entry count and size, checked against the buffer.
bool GptArray(const std::vector<uint8_t>& layout, uint32_t& count, uint32_t& size) {
  if (layout.size() < kGptLayoutArray) return false;
  count = Get32(layout.data() + kGptEntryCount);
  size = Get32(layout.data() + kGptEntrySize);
  if (size < kGptEntBaseSize) return false;
  const uint64_t bytes = static_cast<uint64_t>(count) * size;
  return bytes <= layout.size() - kGptLayoutArray;
}

bool InRun(const std::vector<MapItem>& items, int index) {
  for (const MapItem& it : items)
    if (it.sourceEntryIndex == index) return true;
  return false;
}

// The source layout as it is, except that used entries of partitions that are not part of the
// run are cleared: the target must not list a partition whose data was never copied.
bool CopySourceLayout(const MapSource& source, const std::vector<uint8_t>& src, const std::vector<MapItem>& items,
                      MapResult& result) {
  result.layout = src;
  result.entryCount = source.entryCount;
  result.layoutKind = source.layoutKind;
  if (source.layoutKind == kLayoutGpt) {
    uint32_t count = 0, size = 0;
    if (!GptArray(src, count, size)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* e = result.layout.data() + kGptLayoutArray + static_cast<uint64_t>(i) * size;
      if (Get64(e + kGptEntStartLba) != 0 && !InRun(items, static_cast<int>(i))) std::memset(e, 0, size);
    }
    return true;
  }
  for (size_t i = 0; i + kMbrEntrySize <= result.layout.size(); i += kMbrEntrySize) {
    uint8_t* e = result.layout.data() + i;
    if (IsUsedMbrEntry(e) && !InRun(items, static_cast<int>(i / kMbrEntrySize))) std::memset(e, 0, kMbrEntrySize);
  }
  // A disk without a table keeps none: its pseudo-entry goes to the target as a layout of fewer
  // than four entries, which writes no table sector (and no GPT over the file system at LBA 0).
  if (source.layoutKind == kLayoutNone) result.layoutKind = kLayoutMbr;
  return true;
}

void PutMbrEntry(uint8_t* e, uint8_t type, uint64_t start, uint64_t count) {
  std::memset(e, 0, kMbrEntrySize);
  e[kEntType] = type;
  Put32(e + kEntStartLba, static_cast<uint32_t>(start));
  Put32(e + kEntSectors, static_cast<uint32_t>(count));
}

bool BuildMbr(const std::vector<uint8_t>& src, const std::vector<const MapItem*>& placed, uint64_t T,
              MapResult& result) {
  const size_t n = placed.size();
  const size_t entries = std::max<size_t>(4, n >= 3 ? 4 * n - 8 : 4);
  result.layout.assign(entries * kMbrEntrySize, 0);
  for (size_t k = 0; k < n; ++k) {
    const MapItem& it = *placed[k];
    const uint64_t srcOff = static_cast<uint64_t>(it.sourceEntryIndex) * kMbrEntrySize;
    if (it.sourceEntryIndex < 0 || srcOff + kMbrEntrySize > src.size()) return false;
    // MBR fields are 32 bits wide: a value that does not fit is a partition that does not fit.
    if (it.targetStart > kMbrMaxValue || it.targetSectors > kMbrMaxValue) return false;
    size_t slot = k;
    if (k >= kMbrPrimarySlots) {
      // Partition 4 sits in the first extended boot record behind the container in MBR entry 3;
      // each later one in the next record, linked from the second slot of the previous record.
      const uint64_t linkStart = it.targetStart - kMbrGap;
      const size_t linkSlot = k == kMbrPrimarySlots ? 3 : 4 * (k - 3) + 1;
      PutMbrEntry(result.layout.data() + linkSlot * kMbrEntrySize,
                  k == kMbrPrimarySlots ? kTypeExtendedLba : kTypeExtendedChs, linkStart, T - linkStart);
      slot = 4 * (k - 2);
    }
    uint8_t* e = result.layout.data() + slot * kMbrEntrySize;
    std::memcpy(e, src.data() + srcOff, kMbrEntrySize);
    Put32(e + kEntStartLba, static_cast<uint32_t>(it.targetStart));
    Put32(e + kEntSectors, static_cast<uint32_t>(it.targetSectors));
  }
  result.layoutKind = kLayoutMbr;
  result.entryCount = static_cast<int32_t>(entries);
  return true;
}

bool RebuildGpt(const MapSource& source, const std::vector<uint8_t>& src, const std::vector<const MapItem*>& placed,
                MapResult& result) {
  uint32_t count = 0, size = 0;
  if (!GptArray(src, count, size) || placed.size() > count) return false;
  result.layout.assign(src.size(), 0);
  std::memcpy(result.layout.data(), src.data(), kGptLayoutArray);
  for (size_t i = 0; i < placed.size(); ++i) {
    const MapItem& it = *placed[i];
    if (it.sourceEntryIndex < 0 || static_cast<uint32_t>(it.sourceEntryIndex) >= count) return false;
    const uint8_t* s = src.data() + kGptLayoutArray + static_cast<uint64_t>(it.sourceEntryIndex) * size;
    uint8_t* d = result.layout.data() + kGptLayoutArray + static_cast<uint64_t>(i) * size;
    std::memcpy(d, s, kGptEntBaseSize);
    Put64(d + kGptEntStartLba, it.targetStart);
    Put64(d + kGptEntEndLba, it.targetStart + it.targetSectors - 1);
  }
  result.layoutKind = kLayoutGpt;
  result.entryCount = source.entryCount;
  return true;
}

bool BuildConvertedGpt(const std::vector<const MapItem*>& placed, uint64_t T, MapResult& result) {
  if (placed.size() > kConvertedEntryCount) return false;
  const uint64_t lastUsable = T - kGptMinReserve;
  result.layout.assign(kGptLayoutArray + kConvertedEntryCount * kConvertedEntrySize, 0);
  uint8_t* h = result.layout.data() + kGptLayoutPrimary;
  std::memcpy(h + kGptSignature, kGptSignatureText, sizeof kGptSignatureText);
  Put32(h + kGptRevision, kGptRevision10);
  Put32(h + kGptHeaderSize, kGptHeaderMinSize);
  Put64(h + kGptMyLba, kGptPrimaryLba);
  Put64(h + kGptAlternateLba, T - 1);
  Put64(h + kGptFirstUsableLba, kGptMinReserve);
  Put64(h + kGptLastUsableLba, lastUsable);
  if (!RandomGuid(h + kGptDiskGuid)) return false;
  Put64(h + kGptEntryLba, kGptArrayLba);
  Put32(h + kGptEntryCount, kConvertedEntryCount);
  Put32(h + kGptEntrySize, kConvertedEntrySize);
  uint8_t* b = result.layout.data() + kGptLayoutBackup;
  std::memcpy(b, h, kGptLayoutHeaderBytes);
  Put64(b + kGptMyLba, T - 1);
  Put64(b + kGptAlternateLba, kGptPrimaryLba);
  Put64(b + kGptEntryLba, lastUsable + 1);
  for (size_t i = 0; i < placed.size(); ++i) {
    uint8_t* e = result.layout.data() + kGptLayoutArray + i * kConvertedEntrySize;
    std::memcpy(e + kGptEntTypeGuid, kGptBasicDataTypeGuid, sizeof kGptBasicDataTypeGuid);
    if (!RandomGuid(e + kGptEntUniqueGuid)) return false;
    Put64(e + kGptEntStartLba, placed[i]->targetStart);
    Put64(e + kGptEntEndLba, placed[i]->targetStart + placed[i]->targetSectors - 1);
    Put64(e + kGptEntAttributes, 0);
    for (size_t c = 0; c + 1 < sizeof kBasicDataName / sizeof kBasicDataName[0]; ++c)
      Put16(e + kGptEntName + 2 * c, kBasicDataName[c]);
  }
  result.layoutKind = kLayoutGpt;
  result.entryCount = 4;
  return true;
}

bool MapLayoutItemsImpl(const MapSource& source, std::vector<MapItem>& items, uint64_t T, uint32_t tbps,
                        MapResult& result) {
  static const std::vector<uint8_t> kNoLayout;
  const std::vector<uint8_t>& src = source.layout ? *source.layout : kNoLayout;
  const uint32_t sbps = source.bytesPerSector;
  if (sbps == 0 || tbps == 0) return false;

  // 1. Bind: every partition at its source byte position and length.
  for (MapItem& it : items)
    if (!ToTargetSectors(it.sourceStart, sbps, tbps, it.targetStart) ||
        !ToTargetSectors(it.sourceSectors, sbps, tbps, it.targetSectors))
      return false;

  // 2. Target style.
  Style style = Style::kMbr;
  if (source.layoutKind == kLayoutGpt) {
    style = Style::kGptSource;
  } else if (source.layoutKind == kLayoutNone) {
    style = Style::kNoTable;
  } else if (T >= kTwoTo32) {
    if (source.isSystemDisk)
      T = kMbrMaxValue;  // the MBR covers the first 2^32 - 1 sectors; the rest stays unused
    else
      style = Style::kGptConverted;
  }

  // Room at the start and the end of the disk, and where partitions are placed from.
  uint64_t firstLba = 0;    // GPT: first LBA a partition may use
  uint64_t limit = T;       // exclusive end of the partition area
  uint64_t reserved = 0;    // sectors of T not available to partitions (resizing)
  const size_t placedCount = static_cast<size_t>(
      std::count_if(items.begin(), items.end(), [](const MapItem& it) { return it.targetStart != 0; }));
  if (style == Style::kGptSource || style == Style::kGptConverted) {
    uint64_t arrayBytes = static_cast<uint64_t>(kConvertedEntryCount) * kConvertedEntrySize;
    if (style == Style::kGptSource) {
      uint32_t count = 0, size = 0;
      if (!GptArray(src, count, size)) return false;
      arrayBytes = static_cast<uint64_t>(count) * size;
    }
    // Header and array at the start, array and backup header at the end; at least 34 sectors,
    // more when the array is larger than 16 KiB.
    const uint64_t side = std::max(kGptMinReserve, kGptArrayLba + CeilSectors(arrayBytes, tbps));
    if (T <= 2 * side) return false;
    firstLba = side;
    limit = T - side;
    reserved = 2 * side;
  } else if (style == Style::kMbr) {
    reserved = SatAdd(kMbrGap, SatMul(kMbrGap, placedCount));
  }
  // Alignment: rounding a start up costs less than one boundary per placed partition.
  uint64_t align = 1;
  if (source.alignBytes != 0) {
    if (source.alignBytes % tbps != 0) return false;
    align = source.alignBytes / tbps;
    reserved = SatAdd(reserved, SatMul(align - 1, placedCount));
  }

  // 3. Resizing.
  auto resizable = [](const MapItem& it) { return it.minimumBytes != 0 || it.targetStart == 0; };
  uint64_t S = 0, fixed = 0;
  bool anyResizable = false;
  for (const MapItem& it : items) {
    if (resizable(it)) {
      anyResizable = true;
      S = SatAdd(S, it.targetSectors);
    } else {
      fixed = SatAdd(fixed, it.targetSectors);
    }
  }
  // A disk without a table has only its pseudo-entry at LBA 0, which is never scaled or moved.
  const bool resize = anyResizable && S != 0 && style != Style::kNoTable;
  if (resize) {
    const uint64_t taken = SatAdd(reserved, fixed);
    if (taken >= T) return false;  // the target is too small for the fixed partitions alone
    const uint64_t A = T - taken;
    const float ratio = static_cast<float>(static_cast<double>(A) / static_cast<double>(S));
    for (MapItem& it : items) {
      if (it.targetStart == 0 || it.minimumBytes == 0 || it.fsKind == kFsOther) continue;
      const double scaled = std::trunc(static_cast<double>(it.targetSectors) * static_cast<double>(ratio));
      uint64_t size = scaled >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                       : static_cast<uint64_t>(scaled);
      size = std::max(size, CeilSectors(it.minimumBytes, tbps));
      it.targetSectors = size;
    }
    uint64_t U = 0;
    for (const MapItem& it : items)
      if (resizable(it)) U = SatAdd(U, it.targetSectors);
    while (U > A) {
      MapItem* pick = nullptr;
      uint64_t best = 0;
      for (MapItem& it : items) {
        if (it.targetStart == 0 || it.minimumBytes == 0) continue;
        const uint64_t floor = CeilSectors(it.minimumBytes, tbps);
        const uint64_t slack = it.targetSectors > floor ? it.targetSectors - floor : 0;
        if (slack > best) {
          best = slack;
          pick = &it;
        }
      }
      if (!pick) break;
      const uint64_t cut = std::min(U - A, best);
      pick->targetSectors -= cut;
      U -= cut;
    }

    // Aligned: a resized partition ends on a boundary where its minimum allows, so that the
    // next one needs no padding.
    if (align > 1) {
      for (MapItem& it : items) {
        if (it.targetStart == 0 || it.minimumBytes == 0 || it.fsKind == kFsOther) continue;
        const uint64_t down = it.targetSectors / align * align;
        if (down != 0 && down >= CeilSectors(it.minimumBytes, tbps)) it.targetSectors = down;
      }
    }

    // Placement.
    uint64_t pos = style == Style::kMbr ? kMbrGap : firstLba;
    for (MapItem& it : items) {
      if (it.targetStart == 0) continue;
      if (style == Style::kMbr) pos = SatAdd(pos, kMbrGap);
      if (align > 1 && pos % align != 0) pos = SatAdd(pos, align - pos % align);
      it.targetStart = pos;
      pos = SatAdd(pos, it.targetSectors);
    }
  }

  // Fit test: inside the partition area, never empty, never below the minimum.
  for (const MapItem& it : items) {
    if (it.targetSectors == 0 || it.targetSectors < CeilSectors(it.minimumBytes, tbps)) return false;
    if (it.targetStart >= limit || it.targetSectors > limit - it.targetStart) return false;
    if (it.targetStart != 0 && it.targetStart < firstLba) return false;
  }

  if (!resize) {
    // Copied tables keep their LBAs: only meaningful at the same sector size.
    if (source.layoutKind != kLayoutNone && sbps != tbps) return false;
    return CopySourceLayout(source, src, items, result);
  }

  std::vector<const MapItem*> placed;
  for (const MapItem& it : items)
    if (it.targetStart != 0) placed.push_back(&it);
  switch (style) {
    case Style::kMbr:
      return BuildMbr(src, placed, T, result);
    case Style::kGptSource:
      return RebuildGpt(source, src, placed, result);
    case Style::kGptConverted:
      return BuildConvertedGpt(placed, T, result);
    case Style::kNoTable:
      break;
  }
  return false;
}

}  // namespace

bool IsValidMbrEntry(const uint8_t* entry) {
  const uint8_t boot = entry[kEntBootFlag];
  const bool type = entry[kEntType] != 0;
  const bool start = Get32(entry + kEntStartLba) != 0;
  const bool count = Get32(entry + kEntSectors) != 0;
  const bool allSet = type && start && count;
  if (boot == 0x80) return allSet;
  if (boot == 0) return allSet || (!type && !start && !count);
  return false;
}

bool IsValidMbr(const uint8_t* sector) {
  if (sector[kBootSignature] != 0x55 || sector[kBootSignature + 1] != 0xAA) return false;
  for (int k = 0; k < 4; ++k)
    if (!IsValidMbrEntry(sector + kMbrEntries + k * kMbrEntrySize)) return false;
  return true;
}

bool IsProtectiveMbr(const uint8_t* sector) { return IsProtectiveEntries(sector + kMbrEntries, 0, false); }

bool IsProtectiveMbrForDisk(const uint8_t* sector, uint64_t totalSectors) {
  return IsProtectiveEntries(sector + kMbrEntries, totalSectors, true);
}

bool IsValidGptHeader(const uint8_t* header) { return HeaderProblem(header) == nullptr; }

LayoutReport LoadLayout(clCustomDiskObject& disk) {
  disk.layout.clear();
  disk.layoutKind = kLayoutNone;
  disk.entryCount = 0;
  try {
    return LoadLayoutFrom(disk);
  } catch (const std::bad_alloc&) {
    // Out of memory while reading: the disk is treated as having no readable table.
    disk.layout.clear();
    disk.layoutKind = kLayoutNone;
    disk.entryCount = 0;
    return {};
  }
}

bool MapLayoutItems(const MapSource& source, std::vector<MapItem>& items, uint64_t targetSectors,
                    uint32_t targetBytesPerSector, MapResult& result) {
  try {
    MapResult built;
    if (!MapLayoutItemsImpl(source, items, targetSectors, targetBytesPerSector, built)) return false;
    result = std::move(built);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool MapLayout(clDiskCloneProcess& diskProcess) {
  if (!diskProcess.source || !diskProcess.target) return false;
  const clCloneSourceDisk& source = *diskProcess.source;
  clCloneTargetDisk& target = *diskProcess.target;
  MapSource ms;
  ms.layoutKind = source.layoutKind;
  ms.layout = &source.layout;
  ms.entryCount = source.entryCount;
  ms.bytesPerSector = source.bytesPerSector;
  ms.isSystemDisk = source.isSystemDisk;
  ms.alignBytes = diskProcess.alignBytes;

  std::vector<MapItem> items;
  std::vector<clDriveCloneProcess*> owners;
  for (auto& p : diskProcess.processes) {
    if (!p) continue;
    if (!p->source || !p->target) return false;
    MapItem it;
    it.sourceStart = p->source->partitionStart;
    it.sourceSectors = p->source->geometry.totalSectors;
    it.fsKind = p->source->fsKind;
    it.minimumBytes = p->minimumBytes;
    it.sourceEntryIndex = p->sourceEntryIndex;
    items.push_back(it);
    owners.push_back(p.get());
  }

  MapResult result;
  if (!MapLayoutItems(ms, items, target.totalSectors, target.bytesPerSector, result)) return false;
  for (size_t i = 0; i < items.size(); ++i) {
    owners[i]->target->partitionStart = items[i].targetStart;
    owners[i]->target->geometry.totalSectors = items[i].targetSectors;
  }
  target.layoutKind = result.layoutKind;
  target.entryCount = result.entryCount;
  target.layout = std::move(result.layout);
  return true;
}

void FinishGpt(std::vector<uint8_t>& layout, uint64_t targetSectors, uint32_t bytesPerSector) {
  uint32_t count = 0, size = 0;
  if (bytesPerSector == 0 || !GptArray(layout, count, size)) return;
  const uint64_t arrayBytes = static_cast<uint64_t>(count) * size;
  const uint64_t a = CeilSectors(arrayBytes, bytesPerSector);
  uint8_t* primary = layout.data() + kGptLayoutPrimary;
  uint8_t* backup = layout.data() + kGptLayoutBackup;
  const uint64_t entryLba = Get64(primary + kGptEntryLba);
  if (targetSectors < 2 * a + 3 || entryLba > targetSectors) return;  // no room for the structures
  const uint64_t T = targetSectors;
  const uint64_t lastUsable = T - a - 2;

  Put64(primary + kGptAlternateLba, T - 1);
  Put64(primary + kGptFirstUsableLba, entryLba + a);
  Put64(primary + kGptLastUsableLba, lastUsable);

  // The backup is the primary seen from the end of the disk. It is made from the primary, so a
  // damaged backup of the source does not become a damaged backup of the target.
  std::memcpy(backup, primary, kGptLayoutHeaderBytes);
  Put64(backup + kGptMyLba, T - 1);
  Put64(backup + kGptAlternateLba, Get64(primary + kGptMyLba));
  Put64(backup + kGptEntryLba, lastUsable + 1);

  const uint32_t arrayCrc = Crc32(layout.data() + kGptLayoutArray, arrayBytes);
  for (uint8_t* h : {primary, backup}) {
    Put32(h + kGptArrayCrc, arrayCrc);
    uint32_t headerSize = Get32(h + kGptHeaderSize);
    if (headerSize < kGptHeaderMinSize || headerSize > kGptHeaderMaxSize) {
      headerSize = kGptHeaderMinSize;
      Put32(h + kGptHeaderSize, headerSize);
    }
    Put32(h + kGptHeaderCrc, 0);
    Put32(h + kGptHeaderCrc, Crc32(h, headerSize));
  }
}

}  // namespace korv
