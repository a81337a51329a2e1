// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/fat/clfat32drivefoldersclone.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/fat/fatdirectory.h"
#include "engine/fat/fatformat.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/formatutil.h"
#include "platform/logfileutil.h"

namespace korv {

using namespace fat;

// Clones a FAT32 volume whose root directory is an ordinary cluster chain. The root is loaded and
// filtered into a memory buffer, gets its target clusters, and is written only after its files and
// folders have been copied. Boot sector patching must follow that walk, since it stores the root
// cluster and allocation cursor the walk leaves behind.
clFat32DriveFoldersClone::clFat32DriveFoldersClone(clDriveCloneProcess* p, const FatVolumeFacts& facts,
                                                   uint64_t targetClusters)
    : clCustomFatDriveFoldersClone(p, FatVariant::kFat32, facts, targetClusters) {}

uint32_t clFat32DriveFoldersClone::FirstCluster(const uint8_t* shortEntry) const {
  return EntryFirstCluster(shortEntry);
}

int clFat32DriveFoldersClone::CloneRoot() {
  const FsGeometry& tg = process->target->geometry;
  const uint32_t rootCluster = sourceFacts_.rootCluster;
  uint64_t sourceLength = 0;
  // Preset so that a root cluster of 0, which skips LoadFolder, still returns an error.
  int r = kDamaged;
  std::unique_ptr<uint8_t[]> source;
  if (rootCluster != 0)
    source = LoadFolder(rootCluster, sourceLength, r);
  else
    MarkSourceDamaged();
  if (!source) {
    LogErrorCode("FAT32 load ROOT fail", r);
    return r;
  }
  // Rounds up to whole target clusters, at least one: 5000 source bytes with 4096-byte clusters
  // give 8192. The zeroed tail ends the directory.
  const uint64_t capacity = std::max<uint64_t>(CeilDiv(sourceLength, tg.bytesPerCluster), 1) * tg.bytesPerCluster;
  std::unique_ptr<uint8_t[]> target(new (std::nothrow) uint8_t[capacity]());
  if (!target) {
    LogErrorCode("FAT32 allocate target ROOT fail", kNoMemory);
    return kNoMemory;
  }
  uint64_t used = 0;
  CopyLabel(source.get(), sourceLength, target.get(), used);
  if (!CopyEntries(source.get(), sourceLength, target.get(), capacity, used)) return kDamaged;
  source.reset();

  // The root is the first allocation: cluster 2, its files right after it.
  const uint64_t clusters = std::max<uint64_t>(CeilDiv(used, tg.bytesPerCluster), 1);
  r = CheckRoom(clusters);
  if (r != 0) return r;
  targetRootCluster_ = static_cast<uint32_t>(AllocateChain(clusters));

  ancestors_.push_back(rootCluster);
  r = CopyFiles(target.get(), used);
  // Parent 0 is the FAT convention for a ".." entry that points to the root, even on FAT32.
  if (r == 0) r = CopyFolders(target.get(), used, 0);
  ancestors_.pop_back();
  if (r != 0) return r;

  // Written last because the copy steps change this buffer, removing the records they drop. The
  // cluster count stays as allocated, even if records were dropped.
  r = process->WriteClusters(target.get(), targetRootCluster_, clusters);
  if (r != 0) {
    LogErrorCode("FAT32 write ROOT fail", r);
    return r;
  }
  CountWrite(clusters * tg.bytesPerCluster);
  return 0;
}

void clFat32DriveFoldersClone::PatchBootSector(uint8_t* b) {
  const FsGeometry& tg = process->target->geometry;
  const uint32_t bps = tg.bytesPerSector;
  Put16(b + kBpbRootEntries, 0);
  // A zero 16-bit FAT size tells readers to use the 32-bit field set next.
  Put16(b + kBpbFatSize16, 0);
  Put32(b + kBs32FatSize32, static_cast<uint32_t>(tg.fatBytes / bps));
  Put16(b + kBs32ExtFlags, 0);
  Put16(b + kBs32Version, 0);
  Put32(b + kBs32RootCluster, targetRootCluster_);
  Put16(b + kBs32FsInfoSector, kFat32FsInfoSector);
  Put16(b + kBs32BackupBootSector, kFat32BackupBootSector);
  std::memset(b + kBs32Reserved, 0, kBs32ReservedSize);
  b[kBs32DriveNumber] = process->target->biosDrive;
  b[kBs32Reserved1] = 0;
  b[kBs32BootSignature] = kExtendedBootSignature;
  std::memcpy(b + kBs32FsType, "FAT32   ", kFsTypeSize);

  // FSInfo with the real free count and the first free cluster (the allocation is one run).
  uint8_t* info = b + kFat32FsInfoSector * bps;
  // With nextCluster_ at 102 and 1000 target clusters, 100 are used, 900 are free and the
  // next-free hint is 102. A full volume stores the unknown marker instead.
  const uint64_t used = nextCluster_ - kFirstDataCluster;
  const uint64_t freeClusters = targetClusters_ > used ? targetClusters_ - used : 0;
  Put32(info + kFsInfoLeadSignature, kFsInfoLeadValue);
  Put32(info + kFsInfoStructSignature, kFsInfoStructValue);
  Put32(info + kFsInfoFreeCount, static_cast<uint32_t>(freeClusters));
  Put32(info + kFsInfoNextFree, freeClusters != 0 ? static_cast<uint32_t>(nextCluster_) : kFsInfoUnknown);
  Put32(info + kFsInfoTrailSignature, kFsInfoTrailValue);

  // The backup boot sector and the FSInfo copy after it.
  std::memcpy(b + kFat32BackupBootSector * bps, b, bps);
  // Both copies come after all patching so they match the primaries; the buffer must reach past
  // this sector.
  std::memcpy(b + (kFat32BackupBootSector + 1) * bps, info, bps);
}

}  // namespace korv
