// SPDX-License-Identifier: GPL-3.0-or-later
// NTFS boot sector: geometry of a source volume, the target's geometry rules and the rewritten
// boot sector of the target.
#pragma once
#include <cstdint>

#include "engine/fsgeometry.h"

namespace korv {

// What the boot sector of a source volume says.
struct NtfsBootInfo {
  uint32_t bytesPerSector = 0;    // of the file system (byte 11)
  uint32_t bytesPerCluster = 0;
  uint32_t fileRecordSize = 0;
  uint32_t indexRecordSize = 0;
  uint64_t totalSectors = 0;      // of the file system (u64 at 40)
  uint64_t clusters = 0;          // totalSectors x bytesPerSector / bytesPerCluster
  uint64_t mftCluster = ~0ull;    // all ones: missing
  uint64_t mftMirrorCluster = ~0ull;
};

// Decodes a record size byte: v > 0 gives v clusters, v <= 0 gives 2^(-v) bytes; 0 when the
// result is not a power of two between 256 bytes and 64 KiB.
uint32_t DecodeRecordSizeByte(uint8_t value, uint32_t bytesPerCluster);
// The byte for a record size: clusters when size >= bytesPerCluster, else -log2(size).
uint8_t EncodeRecordSizeByte(uint32_t size, uint32_t bytesPerCluster);

// Parses an NTFS boot sector (512 bytes). False when it is not one this engine can copy: OEM
// "NTFS    ", sector size 512..4096 and a power of two, a cluster of at most 2 MiB, valid record
// sizes and a non-zero size. The MFT cluster may be missing (all ones) or outside the volume;
// the caller checks it.
bool ReadNtfsBoot(const uint8_t* boot, NtfsBootInfo& info);

// Target geometry: the cluster size of the source, file records of max(1024, sector size) bytes
// (never smaller than the source's, so that every source record fits), index records of
// max(4096, sector size) bytes. Cluster numbers start at sector 0.
void NtfsTargetGeometry(const NtfsBootInfo& source, uint32_t targetBytesPerSector, FsGeometry& target);

// VCN unit of index allocations: the cluster when it is not larger than an index record, else
// the sector. Index record i starts at VCN i x indexRecordSize / unit.
uint32_t IndexVcnUnit(uint32_t indexRecordSize, uint32_t bytesPerCluster, uint32_t bytesPerSector);

struct NtfsBootTarget {
  uint32_t heads = 0;             // 0: keep the source's
  uint64_t partitionStart = 0;    // hidden sectors
  uint32_t bytesPerSector = 512;
  uint32_t bytesPerCluster = 4096;
  uint64_t partitionSectors = 0;  // the boot sector says one less (the backup boot sector)
  uint32_t fileRecordSize = 1024;
  uint32_t indexRecordSize = 4096;
  uint64_t mftCluster = 0;
  uint64_t mftMirrorCluster = 0;
};

// Rewrites a copy of the source boot sector (512 bytes) for the target.
void RewriteNtfsBoot(uint8_t* boot, const NtfsBootTarget& target);

}  // namespace korv
