// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/clclonetargetdisk.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/layout.h"
#include "engine/mbrgptformat.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

// Presents up to two disks and an image as one device, so that a run reads, writes and lays out
// its targets through a single object. Sector writes and clears stop at the first target that
// fails, while layout and end calls go on to the remaining targets and report a failure
// afterwards. SetDisk fixes the shared geometry, and SetLayout compares each disk with it to find
// those needing a GPT of their own. That step works from the inherited layout and layoutKind, so
// both must be filled in before SetLayout is called.
clCloneTargetDisk::clCloneTargetDisk() {
  canRead = true;
  canWrite = true;
}

clCloneTargetDisk::~clCloneTargetDisk() = default;

// A null disk empties the slot. With both slots empty the geometry keeps its former values, which
// is what lets an image-only run use the geometry its creator set.
void clCloneTargetDisk::SetDisk(int slot, std::unique_ptr<clCustomDiskObject> disk) {
  disks_[slot] = std::move(disk);
  // Geometry of the target disk with the smaller capacity (the first on a tie).
  clCustomDiskObject* pick = nullptr;
  for (auto& d : disks_) {
    if (!d) continue;
    if (!pick || d->CapacityBytes() < pick->CapacityBytes()) pick = d.get();
  }
  if (pick) {
    heads = pick->heads;
    bytesPerSector = pick->bytesPerSector;
    totalSectors = pick->totalSectors;
  }
}

void clCloneTargetDisk::SetImage(std::unique_ptr<clCustomDiskObject> image) { image_ = std::move(image); }

// The first disk that reads without error supplies the data. The image is the last resort, and its
// result then replaces any disk error; with no target at all the result is kNoDevice.
int clCloneTargetDisk::ReadSectors(void* buffer, uint64_t lba, uint64_t count) {
  int last = kNoDevice;
  for (auto& d : disks_) {
    if (!d) continue;
    last = d->ReadSectors(buffer, lba, count);
    if (last == 0) return 0;
  }
  if (image_) return image_->ReadSectors(buffer, lba, count);
  return last;
}

template <typename Op>
int clCloneTargetDisk::FirstFailure(Op op, int& failed) {
  for (int i = 0; i < 2; ++i) {
    if (!disks_[i]) continue;
    // Set before the call so that it names the device whose error is returned. After a success it
    // holds kImageSlot and means nothing.
    failed = i;
    if (int r = op(*disks_[i]); r != 0) return r;
  }
  failed = kImageSlot;
  return image_ ? op(*image_) : 0;
}

template <typename Op>
int clCloneTargetDisk::InTurn(Op op, const char* action, const char* end, uint64_t lba, uint64_t count) {
  int failed = 0;
  const int r = FirstFailure(op, failed);
  if (r == 0) return 0;
  writeFailed_ = true;
  const std::string device = failed == kImageSlot ? std::string("Target ImageFile") : Format("Target Disk [%i]", failed);
  LogErrorCode(Format("%s %s, LBA=[%llu], Count=[%llu]%s", device.c_str(), action, static_cast<unsigned long long>(lba),
                      static_cast<unsigned long long>(count), end),
               r);
  return r;
}

int clCloneTargetDisk::WriteSectors(void* buffer, uint64_t lba, uint64_t count) {
  return InTurn([&](clCustomDiskObject& d) { return d.WriteSectors(buffer, lba, count); }, "Write fail", "", lba, count);
}

int clCloneTargetDisk::TryWriteSectors(void* buffer, uint64_t lba, uint64_t count) {
  int failed = 0;
  return FirstFailure([&](clCustomDiskObject& d) { return d.WriteSectors(buffer, lba, count); }, failed);
}

int clCloneTargetDisk::ClearSectors(uint64_t lba, uint64_t count) {
  return InTurn([&](clCustomDiskObject& d) { return d.ClearSectors(lba, count); }, "Clear fail", ".", lba, count);
}

template <typename Op>
int clCloneTargetDisk::ForAll(Op op) {
  // A failing disk doesn't keep the others from being called. With 5 from slot 0 and success
  // elsewhere the result is 5; an error from the image takes precedence over it.
  int remembered = 0;
  for (auto& d : disks_) {
    if (!d) continue;
    int r = op(*d);
    if (r != 0) remembered = r;
  }
  if (image_) {
    int r = op(*image_);
    if (r != 0) return r;
  }
  return remembered;
}

int clCloneTargetDisk::DeleteLayout() {
  return ForAll([](clCustomDiskObject& d) { return d.DeleteLayout(); });
}

int clCloneTargetDisk::SetLayout(const uint8_t* entries, int entryCount, uint32_t signature) {
  if (signature != 0) diskSignature = signature;
  // The GPT sectors went to every target at the smaller disk's places; a larger disk gets its own.
  if (layoutKind == kLayoutGpt) {
    for (int i = 0; i < 2; ++i) {
      if (!disks_[i] || disks_[i]->totalSectors <= totalSectors) continue;
      // A failure here returns before SetLayout has reached any target.
      if (int r = FinishDiskGpt(i); r != 0) return r;
    }
  }
  return ForAll([&](clCustomDiskObject& d) { return d.SetLayout(entries, entryCount, signature); });
}

int clCloneTargetDisk::FinishDiskGpt(int slot) {
  clCustomDiskObject& disk = *disks_[slot];
  const uint32_t bps = bytesPerSector;
  // Sector numbers computed for one sector size would be wrong on a disk with another, and the
  // header must fit into the one-sector buffer below.
  if (layout.size() < kGptLayoutArray || bps < kGptLayoutHeaderBytes || disk.bytesPerSector != bps) return 0;
  const uint8_t* shared = layout.data() + kGptLayoutPrimary;
  const uint64_t arrayBytes = static_cast<uint64_t>(Get32(shared + kGptEntryCount)) * Get32(shared + kGptEntrySize);
  // Only whole sectors can be written: 128 entries of 128 bytes give 16384 bytes, or 32 sectors of
  // 512.
  if (arrayBytes == 0 || arrayBytes % bps != 0 || kGptLayoutArray + arrayBytes > layout.size()) return 0;
  const uint64_t arraySectors = arrayBytes / bps;
  // Where the shared backup went: right after the smaller disk's last usable sector.
  const uint64_t sharedBackupFirst = Get64(shared + kGptLastUsableLba) + 1;

  // Works on a copy, because the shared layout must keep the smaller geometry for the other slot.
  std::vector<uint8_t> own = layout;
  FinishGpt(own, disk.totalSectors, bps);
  const uint8_t* primary = own.data() + kGptLayoutPrimary;
  const uint8_t* backup = own.data() + kGptLayoutBackup;
  if (Get64(primary + kGptAlternateLba) != disk.totalSectors - 1) return 0;  // no room: left as written

  const auto fail = [&](const char* action, uint64_t lba, uint64_t count, int r) {
    // These writes go straight to the disk and bypass InTurn, so the failure is recorded here.
    writeFailed_ = true;
    LogErrorCode(Format("Target Disk [%i] %s, LBA=[%llu], Count=[%llu]", slot, action,
                        static_cast<unsigned long long>(lba), static_cast<unsigned long long>(count)),
                 r);
    return r;
  };
  std::vector<uint8_t> header(bps, 0);
  std::vector<uint8_t> array(own.begin() + kGptLayoutArray, own.begin() + kGptLayoutArray + arrayBytes);
  const uint64_t backupArrayLba = Get64(backup + kGptEntryLba);
  if (int r = disk.WriteSectors(array.data(), backupArrayLba, arraySectors); r != 0)
    return fail("Write fail", backupArrayLba, arraySectors, r);
  std::memcpy(header.data(), backup, kGptLayoutHeaderBytes);
  if (int r = disk.WriteSectors(header.data(), disk.totalSectors - 1, 1); r != 0)
    return fail("Write fail", disk.totalSectors - 1, 1, r);
  std::fill(header.begin(), header.end(), 0);
  std::memcpy(header.data(), primary, kGptLayoutHeaderBytes);
  // Written after the new backup, so the primary header never points to one not yet written. The
  // old backup is cleared last for the same reason.
  if (int r = disk.WriteSectors(header.data(), kGptPrimaryLba, 1); r != 0) return fail("Write fail", kGptPrimaryLba, 1, r);
  // The backup array and header written for the smaller size lie in this disk's free space.
  const uint64_t sharedBackupEnd = std::min(totalSectors, backupArrayLba);
  // The end is capped where the new backup array starts. With 1000 shared sectors, a 32-sector
  // array and a disk of 1010, the old backup begins at 967 and the new array at 977, so only 967
  // to 976 are cleared.
  if (sharedBackupFirst < sharedBackupEnd) {
    const uint64_t count = sharedBackupEnd - sharedBackupFirst;
    if (int r = disk.ClearSectors(sharedBackupFirst, count); r != 0) return fail("Clear fail", sharedBackupFirst, count, r);
  }
  return 0;
}

int clCloneTargetDisk::EndWrite(bool success) {
  return ForAll([&](clCustomDiskObject& d) { return d.EndWrite(success); });
}

}  // namespace korv
