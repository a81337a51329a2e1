// SPDX-License-Identifier: GPL-3.0-or-later
// FAT volume geometry: reading it from a boot sector, and computing the geometry of a rebuilt
// volume for a target partition. Pure functions, no I/O.
#pragma once
#include <cstdint>

#include "engine/fsgeometry.h"

namespace korv::fat {

enum class FatVariant : uint8_t { kFat12 = 12, kFat16 = 16, kFat32 = 32 };

// "FAT12", "FAT16" or "FAT32" (the prefix of the variant's log lines).
const char* VariantName(FatVariant variant);

// What a boot sector says beyond the FsGeometry fields.
struct FatVolumeFacts {
  uint32_t fatCount = 0;
  uint64_t fsSectors = 0;     // sectors the file system covers (BPB total, at most the partition)
  uint64_t clusterCount = 0;  // data clusters: (fsSectors - dataSector) / sectors per cluster
  // Highest cluster number a chain may hold: what the FAT can describe, and no more than the
  // data area holds (clusterCount + 1).
  uint32_t lastCluster = 0;
  uint32_t rootCluster = 0;   // FAT32 BPB root cluster; values <= 1 count as 0
};

// The variant a boot sector describes, as FAT drivers decide it: FAT32 when the 16-bit FAT size
// is 0 and the 32-bit one is not; otherwise FAT12 below 4085 data clusters, else FAT16. False
// when the parameter block is not a consistent FAT one (see ReadFatGeometry).
bool DetectFatVariant(const uint8_t* bootSector, FatVariant& variant);

// Reads the geometry of a FAT volume from its boot sector (at least 512 bytes). viewBytesPerSector
// is the sector size of the device the volume is read through (0: accept the BPB value);
// partitionSectors bounds the file system (0: no bound). Every field is checked before it is used:
// sector size 512-4096 and equal to the device's, sectors per cluster a power of two up to 128,
// reserved sectors and FAT count not 0, the layout of the variant (root entries and 16-bit FAT
// size on FAT12/16, 32-bit FAT size on FAT32), and a data area of at least one cluster. Fills
// every layout field of `geometry` (bytesPerSector and totalSectors are left as they are).
bool ReadFatGeometry(const uint8_t* bootSector, FatVariant variant, uint32_t viewBytesPerSector,
                     uint64_t partitionSectors, FsGeometry& geometry, FatVolumeFacts& facts);

// Sectors a rebuilt FAT volume covers in a partition (the BPB holds a 32-bit count).
uint64_t FileSystemSectors(uint64_t partitionSectors);

// Data clusters of a geometry on fsSectors sectors; 0 when the areas before the data do not fit.
uint64_t DataClusterCount(const FsGeometry& geometry, uint64_t fsSectors);

// True when a variant is what every FAT driver reads from this many data clusters.
bool ClusterCountFits(FatVariant variant, uint64_t clusters);

// Computes the geometry of the rebuilt volume. Inputs: the source geometry, and in `target` the
// target partition's bytesPerSector and totalSectors; targetPartitionStart is the partition's
// first LBA on the target disk (the FATs are aligned to 4 KiB of the disk for FAT16/32). Starts
// from the source's cluster size and adjusts it until the volume's real cluster count (data area
// after the reserved sectors, both FATs and the FAT12/16 root) lies in the variant's range.
// When the partition is larger than the variant can address, the file system keeps the largest
// size that fits (target.totalSectors is lowered to it; at least the source's size). False when
// no cluster size fits. `clusters` receives the real data cluster count.
bool ComputeTargetGeometry(FatVariant variant, const FsGeometry& source, FsGeometry& target,
                           uint64_t targetPartitionStart, uint64_t& clusters);

// The largest file system a rebuilt FAT12/FAT16 volume reaches, whatever the size of its target
// partition (512-byte sectors, partition at 2 MiB): a larger partition keeps a file system of this
// many bytes and leaves the rest unused. The boot sector is the source's; partitionSectors its
// partition's size. 0 for FAT32 (it addresses every partition below 2 TiB) and for a boot sector
// that is no usable FAT one.
uint64_t LargestFileSystemBytes(const uint8_t* bootSector, uint32_t bytesPerSector, uint64_t partitionSectors);

}  // namespace korv::fat
