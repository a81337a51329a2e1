// SPDX-License-Identifier: GPL-3.0-or-later
#include "verify/layoutcheck.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "engine/layout.h"
#include "engine/mbrgptformat.h"
#include "platform/crc32.h"
#include "platform/endian.h"

namespace korv {

namespace {

// Checks a disk's partition table and collects each problem as a sentence. CheckDiskLayout reads
// the first sector and sends the disk to CheckGpt when it holds a protective MBR, or to CheckMbr
// when its entries are otherwise valid. CheckGpt validates the primary and backup copies
// separately and compares them only if both are usable. CheckMbr tests the four entries, then
// follows the chain of extended boot records. Problems add up where checking can go on, and a
// structure that cannot be read or followed ends its own branch.
constexpr int kMaxChain = 256;
// Limits how much memory a header can ask for through its entry count and size. The usual 128
// entries of 128 bytes need just 16384.
constexpr uint64_t kMaxArrayBytes = 0x100000;

// Used for the MBR entries and for the links between extended boot records, so both accept the
// same types.
bool IsExtendedType(uint8_t type) { return type == kTypeExtendedChs || type == kTypeExtendedLba || type == 0x85; }

std::string At(uint64_t lba) { return std::to_string(lba); }

bool ReadSector(clCustomDiskObject& disk, uint64_t lba, std::vector<uint8_t>& sector) {
  // At least 512 zeroed bytes, so the boot signature and table offsets lie inside the buffer even
  // if the disk gives a smaller sector size.
  sector.assign(std::max<uint32_t>(disk.bytesPerSector, 512), 0);
  return lba < disk.totalSectors && disk.ReadSectors(sector.data(), lba, 1) == 0;
}

bool HeaderCrcOk(const uint8_t* h) {
  const uint32_t size = Get32(h + kGptHeaderSize);
  // The size comes from the disk and sets how much is copied to the stack, so it is bounded before
  // the memcpy.
  if (size < kGptHeaderMinSize || size > kGptHeaderMaxSize) return false;
  // The checksum is defined with its own field set to zero. That is done on a copy, because the
  // caller goes on reading the header.
  uint8_t copy[kGptHeaderMaxSize];
  std::memcpy(copy, h, size);
  Put32(copy + kGptHeaderCrc, 0);
  return Crc32(copy, size) == Get32(h + kGptHeaderCrc);
}

// Checks one GPT header at `lba` and reads its array; false (with problems added) when unusable.
bool CheckGptHeader(clCustomDiskObject& disk, uint64_t lba, const char* which, std::vector<uint8_t>& header,
                    std::vector<uint8_t>& array, std::vector<std::string>& problems) {
  const std::string name = std::string(which) + " GPT header (LBA " + At(lba) + ")";
  if (!ReadSector(disk, lba, header)) {
    problems.push_back(name + " unreadable");
    return false;
  }
  const uint8_t* h = header.data();
  if (std::memcmp(h + kGptSignature, kGptSignatureText, sizeof kGptSignatureText) != 0) {
    problems.push_back(name + ": signature missing");
    return false;
  }
  if (!HeaderCrcOk(h)) {
    problems.push_back(name + ": header checksum mismatch");
    return false;
  }
  // A wrong own location is reported but does not make the header unusable, so its array is still
  // checked.
  if (Get64(h + kGptMyLba) != lba) problems.push_back(name + ": names another location (MyLBA)");
  // Widened to 64 bits before multiplying, since two large 32-bit fields would overflow and could
  // slip under the limit.
  const uint64_t arrayBytes = static_cast<uint64_t>(Get32(h + kGptEntryCount)) * Get32(h + kGptEntrySize);
  const uint32_t bps = disk.bytesPerSector;
  if (Get32(h + kGptEntrySize) < kGptEntBaseSize || arrayBytes == 0 || arrayBytes > kMaxArrayBytes) {
    problems.push_back(name + ": partition array size invalid");
    return false;
  }
  // Rounds up to whole sectors: 16384 bytes take 32 sectors of 512 bytes, or 4 of 4096.
  const uint64_t sectors = (arrayBytes + bps - 1) / bps;
  const uint64_t arrayLba = Get64(h + kGptEntryLba);
  array.assign(sectors * bps, 0);
  if (arrayLba + sectors > disk.totalSectors || disk.ReadSectors(array.data(), arrayLba, sectors) != 0) {
    problems.push_back(std::string(which) + " GPT partition array (LBA " + At(arrayLba) + ") unreadable");
    return false;
  }
  // The checksum covers the entries alone, so the padding read with the last sector is cut off
  // first. This also lets the two arrays be compared by their entries.
  array.resize(arrayBytes);
  if (Crc32(array.data(), arrayBytes) != Get32(h + kGptArrayCrc)) {
    problems.push_back(std::string(which) + " GPT partition array (LBA " + At(arrayLba) + "): CRC mismatch");
    return false;
  }
  return true;
}

void CheckGpt(clCustomDiskObject& disk, std::vector<std::string>& problems) {
  std::vector<uint8_t> primary, backup, primaryArray, backupArray;
  // The last sector is where the backup header belongs. The caller has made sure there are at
  // least two sectors, so this cannot wrap.
  const uint64_t last = disk.totalSectors - 1;
  const bool primaryOk = CheckGptHeader(disk, kGptPrimaryLba, "primary", primary, primaryArray, problems);
  if (primaryOk && Get64(primary.data() + kGptAlternateLba) != last)
    problems.push_back("primary GPT header: the backup header is not at the last sector (LBA " + At(last) + ")");
  // The backup is looked for at the real end of the disk and not where the primary points, so it
  // is checked even when the primary is damaged.
  const bool backupOk = CheckGptHeader(disk, last, "backup", backup, backupArray, problems);
  if (backupOk && Get64(backup.data() + kGptAlternateLba) != kGptPrimaryLba)
    problems.push_back("backup GPT header: the primary header is not named at LBA 1");
  if (!primaryOk || !backupOk) return;
  const uint8_t* p = primary.data();
  const uint8_t* b = backup.data();
  // MyLBA, the alternate location, the array location and the header checksum differ between the
  // two copies by design, so only fields that must agree are compared.
  if (std::memcmp(p + kGptDiskGuid, b + kGptDiskGuid, 16) != 0 || Get64(p + kGptFirstUsableLba) != Get64(b + kGptFirstUsableLba) ||
      Get64(p + kGptLastUsableLba) != Get64(b + kGptLastUsableLba))
    problems.push_back("the primary and backup GPT headers disagree (disk GUID or usable range)");
  if (primaryArray != backupArray) problems.push_back("the primary and backup GPT partition arrays differ");
  // Entries inside the usable range and apart from each other.
  const uint32_t entrySize = Get32(p + kGptEntrySize);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // The entry size was checked against its minimum in CheckGptHeader, so each step moves forward.
  // Positions are reported from 1: offset 256 with 128-byte entries is entry 3.
  for (uint64_t off = 0; off + entrySize <= primaryArray.size(); off += entrySize) {
    const uint8_t* e = primaryArray.data() + off;
    static const uint8_t kZero[16] = {};
    // A type GUID of zeros marks an unused slot, which may stand anywhere in the array.
    if (std::memcmp(e + kGptEntTypeGuid, kZero, 16) == 0) continue;
    const uint64_t first = Get64(e + kGptEntStartLba), end = Get64(e + kGptEntEndLba);
    if (first > end || first < Get64(p + kGptFirstUsableLba) || end > Get64(p + kGptLastUsableLba))
      problems.push_back("GPT entry " + std::to_string(off / entrySize + 1) + ": outside the usable range");
    // An entry outside the usable range is kept as well, so it also takes part in the overlap
    // test.
    ranges.emplace_back(first, end);
  }
  std::sort(ranges.begin(), ranges.end());
  // After sorting by start, comparing neighbours is enough to find out whether any ranges overlap.
  // Ends are inclusive: 2048 to 4095 followed by a start of 4096 passes, a start of 4095 does not.
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first <= ranges[i - 1].second)
      problems.push_back("GPT entries overlap at LBA " + At(ranges[i].first));
}

void CheckMbr(clCustomDiskObject& disk, const std::vector<uint8_t>& mbr, std::vector<std::string>& problems) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t extStart = 0, extSectors = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = mbr.data() + kMbrEntries + i * kMbrEntrySize;
    if (e[kEntType] == 0) continue;
    // Both fields have 32 bits and are held in 64, so their sum cannot overflow.
    const uint64_t start = Get32(e + kEntStartLba), count = Get32(e + kEntSectors);
    if (!IsValidMbrEntry(e) || start == 0 || count == 0 || start + count > disk.totalSectors) {
      problems.push_back("MBR entry " + std::to_string(i + 1) + ": invalid or beyond the end of the disk");
      continue;
    }
    ranges.emplace_back(start, start + count - 1);
    if (IsExtendedType(e[kEntType])) {
      if (extSectors) problems.push_back("MBR: more than one extended partition");
      // With more than one extended partition the last one is kept, and its chain is the one
      // walked below.
      extStart = start;
      extSectors = count;
    }
  }
  std::set<uint64_t> seen;
  uint64_t ebr = extStart;
  std::vector<uint8_t> sector;
  // Runs only if an extended partition was found. The set of visited sectors detects loops, and
  // the fixed limit bounds the work on a long chain.
  for (int n = 0; extSectors && n < kMaxChain; ++n) {
    const std::string name = "EBR at LBA " + At(ebr);
    if (!seen.insert(ebr).second) {
      problems.push_back(name + ": the chain loops");
      break;
    }
    if (!ReadSector(disk, ebr, sector)) {
      problems.push_back(name + ": unreadable");
      break;
    }
    if (sector[kBootSignature] != 0x55 || sector[kBootSignature + 1] != 0xAA) {
      problems.push_back(name + ": boot signature missing");
      break;
    }
    const uint8_t* e1 = sector.data() + kMbrEntries;
    const uint8_t* e2 = e1 + kMbrEntrySize;
    if (e1[kEntType] != 0) {
      // A logical partition's start counts from its own boot record, while the link further down
      // counts from the start of the extended partition. With the extended partition at 4096, a
      // link of 2048 leads to the record at 6144, and a start of 2048 there means sector 8192.
      const uint64_t start = ebr + Get32(e1 + kEntStartLba), count = Get32(e1 + kEntSectors);
      if (Get32(e1 + kEntStartLba) == 0 || count == 0 || start + count > extStart + extSectors)
        problems.push_back(name + ": its partition lies outside the extended partition");
    } else {
      // An empty record is reported, but its link is still followed.
      problems.push_back(name + ": holds no partition");
    }
    for (int k = 2; k < 4; ++k)
      if (sector[kMbrEntries + k * kMbrEntrySize + kEntType] != 0) problems.push_back(name + ": entries 3 and 4 are not empty");
    if (e2[kEntType] == 0) break;
    if (!IsExtendedType(e2[kEntType])) {
      problems.push_back(name + ": the link to the next EBR has type " + std::to_string(e2[kEntType]));
      break;
    }
    const uint64_t next = extStart + Get32(e2 + kEntStartLba);
    // A relative link of 0 would lead back to the first record, so it is rejected here and not
    // left to the loop test.
    if (Get32(e2 + kEntStartLba) == 0 || next >= extStart + extSectors) {
      problems.push_back(name + ": the link to the next EBR points outside the extended partition");
      break;
    }
    ebr = next;
  }
  // Holds the entries of the MBR itself, the extended partition among them. Logical partitions
  // were only checked against its bounds.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first <= ranges[i - 1].second) problems.push_back("MBR entries overlap at LBA " + At(ranges[i].first));
}

}  // namespace

std::vector<std::string> CheckDiskLayout(clCustomDiskObject& disk) {
  std::vector<std::string> problems;
  std::vector<uint8_t> mbr;
  if (disk.totalSectors < 2 || !ReadSector(disk, 0, mbr)) return {"the first sector is unreadable"};
  if (mbr[kBootSignature] != 0x55 || mbr[kBootSignature + 1] != 0xAA) return {"MBR boot signature missing"};
  // The protective form is tested first, so a GPT disk is judged by its headers and not as an
  // ordinary MBR.
  if (IsProtectiveMbrForDisk(mbr.data(), disk.totalSectors))
    CheckGpt(disk, problems);
  else if (IsValidMbr(mbr.data()))
    CheckMbr(disk, mbr, problems);
  else
    problems.push_back("MBR partition entries invalid");
  return problems;
}

}  // namespace korv
