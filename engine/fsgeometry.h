// SPDX-License-Identifier: GPL-3.0-or-later
// File-system kinds and the geometry record of a partition view.
#pragma once
#include <cstdint>

namespace korv {

// Kind of file system on a partition (the device layer's code, refined from the boot sector).
enum FsKind : uint8_t {
  kFsNone = 0,     // not formatted
  kFsFat12 = 1,
  kFsFat16 = 6,
  kFsNtfs = 7,
  kFsFat32 = 12,
  kFsExFat = 13,
  kFsOther = 255,  // not recognised (also an encrypted volume)
};

// Geometry of one file system; also the unit of all geometry arithmetic of the strategies.
struct FsGeometry {
  uint32_t bytesPerSector = 512;
  uint64_t totalSectors = 0;
  uint32_t bytesPerCluster = 0;
  uint32_t reservedSectors = 0;   // FAT: reserved sectors
  uint32_t rootDirBytes = 0;      // FAT12/16: root directory entries x 32
  uint64_t fatBytes = 0;          // size of one FAT in bytes
  uint32_t fat1Sector = 0;
  uint32_t fat2Sector = 0;        // 0 when the volume has one FAT
  uint32_t rootSector = 0;        // FAT12/16 root directory sector
  uint32_t dataSector = 0;        // first sector of the cluster area
  uint32_t firstCluster = 0;      // number of the first data cluster (2 on FAT)
  uint64_t reservedPair = ~0ull;  // kept at its default by every path
  uint32_t fileRecordSize = 1024; // NTFS file record size in bytes
  uint32_t indexRecordSize = 4096;// NTFS index record size in bytes

  uint32_t SectorsPerCluster() const { return bytesPerSector ? bytesPerCluster / bytesPerSector : 0; }
};

// Classifies a boot sector (at least 512 bytes).
FsKind DetectFsKind(const uint8_t* bootSector);

}  // namespace korv
