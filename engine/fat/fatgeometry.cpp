// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/fat/fatgeometry.h"

#include <algorithm>

#include "engine/fat/fatformat.h"
#include "platform/endian.h"
#include "platform/formatutil.h"

namespace korv::fat {

namespace {

// Clearing the lowest set bit leaves zero only for a single-bit value. Zero itself is excluded,
// which lets callers divide by a value that passed.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint64_t RootDirSectors(uint64_t rootDirBytes, uint32_t bytesPerSector) {
  // A partly used sector counts as a whole one: 512 entries of 32 bytes take 32 sectors of 512
  // bytes, but 4 sectors of 4096.
  return CeilDiv(rootDirBytes, bytesPerSector);
}

// Reserved sectors that put the first FAT on a 4096-byte boundary of the disk, counted from
// start + minimum, and at least minimum.
uint64_t AlignedReserved(uint64_t start, uint32_t minimum, uint32_t bytesPerSector) {
  // With start 63, minimum 32 and 512-byte sectors, sector 95 is byte 48640, which rounds up to
  // 49152, or sector 96. The result is 33 reserved sectors.
  uint64_t alignedBytes = CeilDiv((start + minimum) * bytesPerSector, 4096) * 4096;
  uint64_t r = alignedBytes / bytesPerSector - start;
  return std::max<uint64_t>(r, minimum);
}

// Fills the layout fields that follow from reservedSectors, fatBytes and rootDirBytes.
void SetLayout(FatVariant variant, FsGeometry& g) {
  // The callers round fatBytes up to whole sectors first; a remainder would be dropped here and
  // the areas after the FAT would overlap it.
  const uint32_t fatSectors = static_cast<uint32_t>(g.fatBytes / g.bytesPerSector);
  g.fat1Sector = g.reservedSectors;
  g.fat2Sector = g.reservedSectors + fatSectors;
  // The layout has two FAT copies. On FAT32 data follows them directly, because the root is a
  // cluster chain; on FAT12/16 the fixed root lies between the second FAT and the data.
  if (variant == FatVariant::kFat32) {
    g.rootSector = 0;
    g.rootDirBytes = 0;
    g.dataSector = g.reservedSectors + 2 * fatSectors;
  } else {
    g.rootSector = g.fat2Sector + fatSectors;
    g.dataSector = g.rootSector + static_cast<uint32_t>(RootDirSectors(g.rootDirBytes, g.bytesPerSector));
  }
  g.firstCluster = kFirstDataCluster;
}

bool ValidClusterSize(uint64_t bytesPerCluster, uint32_t bytesPerSector) {
  // The 256 KiB ceiling and the limit of 128 sectors both apply: 512-byte sectors stop at 64 KiB
  // clusters, and 256 KiB needs sectors of at least 2048 bytes.
  if (bytesPerCluster < bytesPerSector || bytesPerCluster > 0x40000) return false;
  const uint64_t spc = bytesPerCluster / bytesPerSector;
  return IsPowerOfTwo(spc) && spc <= kMaxSectorsPerCluster;
}

// Parameter block fields read once and checked.
struct Bpb {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reserved = 0;
  uint32_t fatCount = 0;
  uint32_t rootEntries = 0;
  uint64_t totalSectors = 0;
  uint64_t fatSize16 = 0;
  uint64_t fatSize32 = 0;
};

bool ReadBpb(const uint8_t* b, Bpb& p) {
  if (b[kBootSignatureOffset] != 0x55 || b[kBootSignatureOffset + 1] != 0xAA) return false;
  p.bytesPerSector = Get16(b + kBpbBytesPerSector);
  p.sectorsPerCluster = b[kBpbSectorsPerCluster];
  p.reserved = Get16(b + kBpbReservedSectors);
  p.fatCount = b[kBpbFatCount];
  p.rootEntries = Get16(b + kBpbRootEntries);
  uint32_t t16 = Get16(b + kBpbTotalSectors16);
  // The 16-bit total wins when it is set; the 32-bit field is read only when the 16-bit one is
  // zero.
  p.totalSectors = t16 != 0 ? t16 : Get32(b + kBpbTotalSectors32);
  p.fatSize16 = Get16(b + kBpbFatSize16);
  // On FAT12/16 these bytes hold the drive number and other fields, so the value means something
  // only when fatSize16 is zero, as IsFat32Layout checks.
  p.fatSize32 = Get32(b + kBs32FatSize32);
  if (p.bytesPerSector < 512 || p.bytesPerSector > 4096 || !IsPowerOfTwo(p.bytesPerSector)) return false;
  // The power-of-two test also rejects zero, and LayoutFromBpb divides by this value.
  if (!IsPowerOfTwo(p.sectorsPerCluster) || p.sectorsPerCluster > kMaxSectorsPerCluster) return false;
  if (p.reserved == 0 || p.fatCount == 0 || p.totalSectors == 0) return false;
  return true;
}

bool IsFat32Layout(const Bpb& p) { return p.fatSize16 == 0 && p.fatSize32 != 0; }

// Layout from the parameter block for a variant; false when inconsistent.
bool LayoutFromBpb(const Bpb& p, FatVariant variant, uint64_t partitionSectors, FsGeometry& g, FatVolumeFacts& f) {
  const bool fat32 = variant == FatVariant::kFat32;
  if (fat32 != IsFat32Layout(p)) return false;
  // FAT32 must have no fixed root, while FAT12/16 needs both a root and a 16-bit FAT size.
  if (fat32 ? p.rootEntries != 0 : (p.rootEntries == 0 || p.fatSize16 == 0)) return false;
  const uint64_t fatSectors = fat32 ? p.fatSize32 : p.fatSize16;
  const uint64_t rootBytes = static_cast<uint64_t>(p.rootEntries) * kDirEntrySize;
  // Summed in 64 bits so that large FAT sizes cannot wrap before the range check. One reserved
  // sector, two FATs of 250 and a 32-sector root put the data at sector 533.
  const uint64_t dataSector =
      p.reserved + static_cast<uint64_t>(p.fatCount) * fatSectors + RootDirSectors(rootBytes, p.bytesPerSector);
  uint64_t fsSectors = p.totalSectors;
  // A partition size of 0 means that the boot sector's own total is used; otherwise the smaller of
  // the two counts.
  if (partitionSectors != 0) fsSectors = std::min(fsSectors, partitionSectors);
  // Keeps the subtraction below from going under zero and lets the sector numbers fit their 32-bit
  // fields.
  if (dataSector > 0xFFFFFFFFull || dataSector >= fsSectors) return false;
  const uint64_t clusters = (fsSectors - dataSector) / p.sectorsPerCluster;
  if (clusters == 0) return false;

  g.bytesPerCluster = p.bytesPerSector * p.sectorsPerCluster;
  g.reservedSectors = p.reserved;
  g.rootDirBytes = static_cast<uint32_t>(rootBytes);
  g.fatBytes = fatSectors * p.bytesPerSector;
  g.fat1Sector = p.reserved;
  // Zero marks a volume with a single FAT. With more than two copies this is still the second one,
  // while the root follows the last.
  g.fat2Sector = p.fatCount == 1 ? 0 : static_cast<uint32_t>(p.reserved + fatSectors);
  g.rootSector = fat32 ? 0 : static_cast<uint32_t>(p.reserved + p.fatCount * fatSectors);
  g.dataSector = static_cast<uint32_t>(dataSector);
  g.firstCluster = kFirstDataCluster;

  uint64_t capacity = 0;  // highest cluster number the FAT can describe
  switch (variant) {
    // At this point capacity counts FAT entries. FAT12 packs two entries into three bytes, so 6144
    // bytes hold 4096.
    case FatVariant::kFat12: capacity = g.fatBytes * 2 / 3; break;
    case FatVariant::kFat16: capacity = g.fatBytes / 2; break;
    case FatVariant::kFat32: capacity = g.fatBytes / 4; break;
  }
  // Entries 0 and 1 are reserved, so a usable FAT needs at least a third one, for cluster 2.
  if (capacity < kFirstDataCluster + 1) return false;
  capacity -= 1;
  f.fatCount = p.fatCount;
  f.fsSectors = fsSectors;
  f.clusterCount = clusters;
  // Clusters are numbered from 2, so 4000 clusters end at 4001. A FAT too short for the data area
  // lowers this limit, while clusterCount keeps the full count.
  f.lastCluster = static_cast<uint32_t>(std::min<uint64_t>({capacity, clusters + 1, 0xFFFFFFFFull}));
  f.rootCluster = 0;
  return true;
}

}  // namespace

const char* VariantName(FatVariant variant) {
  switch (variant) {
    case FatVariant::kFat12: return "FAT12";
    case FatVariant::kFat16: return "FAT16";
    case FatVariant::kFat32: return "FAT32";
  }
  return "FAT";
}

bool DetectFatVariant(const uint8_t* bootSector, FatVariant& variant) {
  Bpb p;
  if (!ReadBpb(bootSector, p)) return false;
  FsGeometry g;
  FatVolumeFacts f;
  if (IsFat32Layout(p)) {
    if (!LayoutFromBpb(p, FatVariant::kFat32, 0, g, f)) return false;
    variant = FatVariant::kFat32;
    return true;
  }
  // FAT12 and FAT16 share one parameter block layout, so a single pass serves both and the cluster
  // count decides: 4084 is FAT12, 4085 is FAT16. The partition size is passed as 0 so that
  // clipping cannot change the type.
  if (!LayoutFromBpb(p, FatVariant::kFat16, 0, g, f)) return false;
  variant = f.clusterCount <= kFat12MaxClusters ? FatVariant::kFat12 : FatVariant::kFat16;
  return true;
}

bool ReadFatGeometry(const uint8_t* bootSector, FatVariant variant, uint32_t viewBytesPerSector,
                     uint64_t partitionSectors, FsGeometry& geometry, FatVolumeFacts& facts) {
  Bpb p;
  if (!ReadBpb(bootSector, p)) return false;
  if (viewBytesPerSector != 0 && p.bytesPerSector != viewBytesPerSector) return false;
  // Works on a copy, so geometry and facts keep their old contents on failure.
  FsGeometry g = geometry;
  g.bytesPerSector = p.bytesPerSector;
  FatVolumeFacts f;
  if (!LayoutFromBpb(p, variant, partitionSectors, g, f)) return false;
  if (variant == FatVariant::kFat32) {
    uint32_t root = Get32(bootSector + kBs32RootCluster);
    // Numbers 0 and 1 name no data cluster, so both are stored as 0.
    f.rootCluster = root <= 1 ? 0 : root;
  }
  // The total stays the caller's partition size; the possibly smaller file system size is in
  // facts.fsSectors.
  g.totalSectors = geometry.totalSectors;
  geometry = g;
  facts = f;
  return true;
}

// The total sector field of the boot sector has 32 bits, so sectors past that count stay outside
// the file system.
uint64_t FileSystemSectors(uint64_t partitionSectors) { return std::min<uint64_t>(partitionSectors, 0xFFFFFFFFull); }

// Needs dataSector and bytesPerCluster to be set already. Sectors left over after the last whole
// cluster are not counted.
uint64_t DataClusterCount(const FsGeometry& g, uint64_t fsSectors) {
  const uint64_t spc = g.SectorsPerCluster();
  if (spc == 0 || g.dataSector >= fsSectors) return 0;
  return (fsSectors - g.dataSector) / spc;
}

bool ClusterCountFits(FatVariant variant, uint64_t clusters) {
  switch (variant) {
    case FatVariant::kFat12: return clusters >= 1 && clusters <= kFat12MaxClusters;
    case FatVariant::kFat16: return clusters >= kFat16MinClusters && clusters <= kFat16MaxClusters;
    case FatVariant::kFat32: return clusters >= kFat32MinClusters && clusters <= kFat32MaxClusters;
  }
  return false;
}

namespace {

// FAT12: fixed 4096-entry FAT, the source's reserved area and root; the cluster size doubles
// until the count is a FAT12 one.
bool ComputeFat12(const FsGeometry& s, FsGeometry& t, uint64_t fsSectors, uint64_t& clusters) {
  const uint32_t bps = t.bytesPerSector;
  t.reservedSectors = s.reservedSectors;
  t.rootDirBytes = static_cast<uint32_t>(RootDirSectors(s.rootDirBytes, bps) * bps);
  // 4096 entries of 12 bits take 6144 bytes, which is 12 sectors of 512 bytes, but two whole
  // sectors of 4096.
  t.fatBytes = CeilDiv(6144, bps) * bps;
  SetLayout(FatVariant::kFat12, t);
  uint64_t bpc = s.bytesPerCluster;
  // The FAT size is fixed, so the layout stays the same and only the cluster size changes. With
  // 20000 data sectors of 512 bytes, 1 KiB clusters give 10000, 2 KiB give 5000, and 4 KiB give
  // 2500, which fits.
  for (;;) {
    if (!ValidClusterSize(bpc, bps)) return false;
    t.bytesPerCluster = static_cast<uint32_t>(bpc);
    clusters = DataClusterCount(t, fsSectors);
    if (clusters == 0) return false;
    // The rule's own limit is 4085; a FAT12 volume must stay below it.
    if (clusters <= kFat12MaxClusters) return true;
    bpc *= 2;
  }
}

// FAT16: FAT aligned to 4 KiB of the disk, the source's root; 16-bit cluster numbers.
bool ComputeFat16(const FsGeometry& s, FsGeometry& t, uint64_t fsSectors, uint64_t start, uint64_t& clusters) {
  const uint32_t bps = t.bytesPerSector;
  const uint64_t reserved = AlignedReserved(start, 4, bps);
  // The reserved sector field in the boot sector has 16 bits.
  if (reserved > 0xFFFF) return false;
  t.reservedSectors = static_cast<uint32_t>(reserved);
  t.rootDirBytes = static_cast<uint32_t>(RootDirSectors(s.rootDirBytes, bps) * bps);
  const uint64_t bytes = fsSectors * bps;
  const uint64_t areas = reserved * bps + t.rootDirBytes;
  if (bytes <= areas) return false;
  const uint64_t base = bytes - areas;  // the count of the rule leaves the FATs in
  uint64_t bpc = s.bytesPerCluster;
  if (bpc < bps) return false;
  uint64_t count = base / bpc;
  // The estimate is too high for 16-bit numbers, so the cluster size doubles; the next loop does
  // the opposite when there are too few clusters for FAT16.
  while (count > 0xFFF3) {
    bpc *= 2;
    if (bpc > 0x40000) return false;
    count = base / bpc;
  }
  while (count <= 4086) {
    bpc /= 2;
    if (bpc < bps) return false;
    count = base / bpc;
  }
  for (;;) {
    if (!ValidClusterSize(bpc, bps) || count > 0xFFF3) return false;
    t.bytesPerCluster = static_cast<uint32_t>(bpc);
    // Two bytes per cluster plus 4 for entries 0 and 1, rounded up to 4 KiB: 50000 clusters need
    // 100004 bytes, stored as 102400.
    t.fatBytes = CeilDiv(2 * count + 4, 4096) * 4096;
    SetLayout(FatVariant::kFat16, t);
    clusters = DataClusterCount(t, fsSectors);
    // The real count is below the estimate. With 1 KiB clusters and an estimate of 4100, the two
    // 12 KiB FATs cost 24 clusters; 4076 is too few, and 512-byte clusters then give 8120.
    if (ClusterCountFits(FatVariant::kFat16, clusters)) return true;
    // Halving would only raise the count further, so this case cannot be solved here.
    if (clusters > kFat16MaxClusters) return false;
    // Too few real clusters once the FATs are taken off: halve again.
    bpc /= 2;
    if (bpc < bps) return false;
    count = base / bpc;
  }
}

// FAT32: FAT aligned to 4 KiB of the disk after at least 32 reserved sectors; no fixed root.
bool ComputeFat32(const FsGeometry& s, FsGeometry& t, uint64_t fsSectors, uint64_t start, uint64_t& clusters) {
  const uint32_t bps = t.bytesPerSector;
  // The 32 sectors leave room for the FSInfo sector at 1 and the backup boot sector at 6.
  const uint64_t reserved = AlignedReserved(start, 32, bps);
  if (reserved > 0xFFFF) return false;
  t.reservedSectors = static_cast<uint32_t>(reserved);
  t.rootDirBytes = 0;
  const uint64_t bytes = fsSectors * bps;
  if (bytes <= reserved * bps) return false;
  const uint64_t base = bytes - reserved * bps;
  uint64_t limit = 0x0FFFFFF0;
  uint64_t bpc = 0, count = 0;
  for (;;) {
    bpc = s.bytesPerCluster;
    if (bpc < bps) return false;
    bool fellBack = false;
    count = base / bpc;
    while (count >= limit) {
      bpc *= 2;
      // Past 256 KiB the size restarts once at 64 KiB with a slightly higher limit. Running past
      // it again in the same pass fails, which keeps the loop finite.
      if (bpc >= 0x40002) {
        if (fellBack) return false;
        bpc = 0x10000;
        limit = 0x0FFFFFF6;
        fellBack = true;
      }
      count = base / bpc;
    }
    while (count <= 0xFFF6) {
      bpc /= 2;
      if (bpc < bps) return false;
      count = base / bpc;
    }
    // 256 or more sectors per cluster do not fit the boot sector byte. Another pass starts from
    // the source's size with a doubled limit, which can end the doubling earlier; a pass at the
    // highest limit that still ends here fails.
    if (bpc / bps < 256) break;
    if (limit >= 0x0FFFFFFF) return false;
    limit = std::min<uint64_t>(limit * 2, 0x0FFFFFFF);
  }
  for (;;) {
    if (!ValidClusterSize(bpc, bps)) return false;
    t.bytesPerCluster = static_cast<uint32_t>(bpc);
    // Four bytes per cluster plus two reserved entries: 1000000 clusters need 4000008 bytes,
    // rounded up to 4001792.
    t.fatBytes = CeilDiv(4 * (count + 2), 4096) * 4096;
    SetLayout(FatVariant::kFat32, t);
    clusters = DataClusterCount(t, fsSectors);
    if (ClusterCountFits(FatVariant::kFat32, clusters)) return true;
    if (clusters > kFat32MaxClusters) return false;
    bpc /= 2;
    if (bpc < bps) return false;
    count = base / bpc;
  }
}

}  // namespace

namespace {

// The geometry for exactly fsSectors sectors of file system.
bool ComputeFor(FatVariant variant, const FsGeometry& source, const FsGeometry& target, uint64_t fsSectors,
                uint64_t targetPartitionStart, FsGeometry& out, uint64_t& clusters) {
  const uint32_t bps = target.bytesPerSector;
  // The attempt runs on a copy, so out is written only on success. clusters may change on failure
  // too, which is why the bisection passes a separate variable.
  FsGeometry t = target;
  bool ok = false;
  switch (variant) {
    case FatVariant::kFat12: ok = ComputeFat12(source, t, fsSectors, clusters); break;
    case FatVariant::kFat16: ok = ComputeFat16(source, t, fsSectors, targetPartitionStart, clusters); break;
    case FatVariant::kFat32: ok = ComputeFat32(source, t, fsSectors, targetPartitionStart, clusters); break;
  }
  if (!ok || !ClusterCountFits(variant, clusters)) return false;
  // The 16-bit FAT size field of FAT12/16.
  if (variant != FatVariant::kFat32 && t.fatBytes / bps > 0xFFFF) return false;
  out = t;
  return true;
}

}  // namespace

bool ComputeTargetGeometry(FatVariant variant, const FsGeometry& source, FsGeometry& target,
                           uint64_t targetPartitionStart, uint64_t& clusters) {
  clusters = 0;
  const uint32_t bps = target.bytesPerSector;
  if (bps < 512 || bps > 4096 || !IsPowerOfTwo(bps) || source.bytesPerCluster == 0) return false;
  // The caller must have set the target's sector size and total sectors. When the whole partition
  // fits, totalSectors keeps its value.
  const uint64_t fsSectors = FileSystemSectors(target.totalSectors);
  if (fsSectors == 0) return false;
  FsGeometry out;
  if (ComputeFor(variant, source, target, fsSectors, targetPartitionStart, out, clusters)) {
    target = out;
    return true;
  }
  // A partition that grew past what its FAT variant can address (FAT12 and FAT16 have a largest
  // cluster count and cluster size) keeps a file system of the largest size that fits, as large as
  // the source's at least; the rest of the partition stays unused. Found by bisection between the
  // source's size, which fits, and the partition's, which does not.
  uint64_t good = std::min<uint64_t>(FileSystemSectors(source.totalSectors) * source.bytesPerSector / bps, fsSectors);
  FsGeometry goodGeometry;
  uint64_t goodClusters = 0;
  // The bisection needs a lower end that fits and lies below the failed size; without one there is
  // no result and target stays unchanged.
  if (good == 0 || good >= fsSectors ||
      !ComputeFor(variant, source, target, good, targetPartitionStart, goodGeometry, goodClusters)) {
    clusters = 0;
    return false;
  }
  uint64_t bad = fsSectors;
  // good always has a matching geometry and count, and bad is a size that failed. The gap halves
  // until they are neighbours, so the next larger size after the result does not fit.
  while (bad - good > 1) {
    const uint64_t mid = good + (bad - good) / 2;
    FsGeometry g;
    uint64_t c = 0;
    if (ComputeFor(variant, source, target, mid, targetPartitionStart, g, c)) {
      good = mid;
      goodGeometry = g;
      goodClusters = c;
    } else {
      bad = mid;
    }
  }
  // Here totalSectors becomes the reduced file system size, so a caller can tell it from the
  // partition size.
  goodGeometry.totalSectors = good;
  target = goodGeometry;
  clusters = goodClusters;
  return true;
}

uint64_t LargestFileSystemBytes(const uint8_t* bootSector, uint32_t bytesPerSector, uint64_t partitionSectors) {
  FatVariant variant;
  // FAT32 gives 0, the same result as an unreadable boot sector, so 0 means that no limit was
  // computed.
  if (!DetectFatVariant(bootSector, variant) || variant == FatVariant::kFat32) return 0;
  FsGeometry source;
  source.bytesPerSector = bytesPerSector;
  source.totalSectors = partitionSectors;
  FatVolumeFacts facts;
  if (!ReadFatGeometry(bootSector, variant, bytesPerSector, partitionSectors, source, facts)) return 0;
  // The bisection takes its lower end from this value, so it has to be the size of the file system
  // and not of the partition around it.
  source.totalSectors = facts.fsSectors;
  FsGeometry target;
  target.bytesPerSector = bytesPerSector;
  target.totalSectors = 0xFFFFFFFFull;  // the largest partition a FAT boot sector can describe
  uint64_t clusters = 0;
  // Sector 4096 is a multiple of 4 KiB at any accepted sector size, so it stands for an aligned
  // partition start. With 512-byte sectors, FAT16 then gets 8 reserved sectors.
  if (!ComputeTargetGeometry(variant, source, target, 4096, clusters)) return 0;
  return target.totalSectors * bytesPerSector;
}

}  // namespace korv::fat
