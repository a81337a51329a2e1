// SPDX-License-Identifier: GPL-3.0-or-later
// FAT geometry: reading a boot sector, the variant decision, and the target geometry rules with
// the real-cluster-count check around the FAT12/16/32 boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cldiskcloneprocess.h"
#include "engine/fat/clcustomfatdrivefoldersclone.h"
#include "engine/fat/fatgeometry.h"
#include "platform/endian.h"
#include "platform/formatutil.h"
#include "tests/support/logcapture.h"
#include "tests/support/memdisk.h"
#include "tests/unit/fat_testvolume.h"

namespace korv::test {
namespace {

using fat::FatVariant;

struct Bpb {
  uint32_t bps = 512, spc = 4, reserved = 1, fats = 2, rootEntries = 512;
  uint64_t total = 20000;
  uint32_t fat16 = 0, fat32 = 0, rootCluster = 2;
};

std::vector<uint8_t> MakeBoot(const Bpb& p) {
  std::vector<uint8_t> b(512, 0);
  Put16(&b[11], static_cast<uint16_t>(p.bps));
  b[13] = static_cast<uint8_t>(p.spc);
  Put16(&b[14], static_cast<uint16_t>(p.reserved));
  b[16] = static_cast<uint8_t>(p.fats);
  Put16(&b[17], static_cast<uint16_t>(p.rootEntries));
  if (p.total <= 0xFFFF)
    Put16(&b[19], static_cast<uint16_t>(p.total));
  else
    Put32(&b[32], static_cast<uint32_t>(p.total));
  b[21] = 0xF8;
  Put16(&b[22], static_cast<uint16_t>(p.fat16));
  if (p.fat16 == 0) {
    Put32(&b[36], p.fat32);
    Put32(&b[44], p.rootCluster);
  }
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// The data clusters a FAT driver derives from a geometry (the test's own arithmetic).
uint64_t RealClusters(const FsGeometry& g, uint64_t fsSectors) {
  const uint64_t bps = g.bytesPerSector;
  const uint64_t before = g.reservedSectors + 2 * (g.fatBytes / bps) + (g.rootDirBytes + bps - 1) / bps;
  return (fsSectors - before) / (g.bytesPerCluster / bps);
}

TEST(FatGeometry, ReadsTheLayoutOfEachVariant) {
  struct Case {
    FatSpec spec;
    FatVariant variant;
  } cases[] = {
      {{FatKind::k12, 512, 1, 1, 2, 224, 2880}, FatVariant::kFat12},
      {{FatKind::k16, 512, 4, 4, 2, 512, 40000}, FatVariant::kFat16},
      {{FatKind::k16, 512, 2, 1, 1, 100, 20000}, FatVariant::kFat16},  // one FAT, root not in whole sectors
      {{FatKind::k32, 512, 1, 32, 2, 0, 70000}, FatVariant::kFat32},
  };
  for (const Case& c : cases) {
    FatTestVolume v(c.spec);
    FatVariant detected;
    ASSERT_TRUE(fat::DetectFatVariant(v.image.data(), detected));
    EXPECT_EQ(detected, c.variant);
    FsGeometry g;
    g.totalSectors = 12345;  // left alone
    fat::FatVolumeFacts f;
    ASSERT_TRUE(fat::ReadFatGeometry(v.image.data(), c.variant, 512, v.spec.totalSectors, g, f));
    const uint32_t bps = 512;
    EXPECT_EQ(g.totalSectors, 12345u);
    EXPECT_EQ(g.bytesPerCluster, v.spec.sectorsPerCluster * bps);
    EXPECT_EQ(g.reservedSectors, v.spec.reservedSectors);
    EXPECT_EQ(g.rootDirBytes, v.spec.rootEntries * 32);
    EXPECT_EQ(g.fatBytes, v.fatSectors * bps);
    EXPECT_EQ(g.fat1Sector, v.spec.reservedSectors);
    EXPECT_EQ(g.fat2Sector, v.spec.fatCount == 1 ? 0 : v.spec.reservedSectors + v.fatSectors);
    EXPECT_EQ(g.rootSector, c.variant == FatVariant::kFat32 ? 0 : v.rootSector);
    EXPECT_EQ(g.dataSector, v.dataSector);
    EXPECT_EQ(g.firstCluster, 2u);
    EXPECT_EQ(f.clusterCount, v.clusterCount);
    EXPECT_EQ(f.fsSectors, v.spec.totalSectors);
    // The builder's FAT covers every cluster, so the data area bounds the last cluster.
    EXPECT_EQ(f.lastCluster, v.clusterCount + 1);
    EXPECT_EQ(f.rootCluster, c.variant == FatVariant::kFat32 ? v.rootCluster : 0u);
  }
}

TEST(FatGeometry, LastClusterIsBoundedByTheFatAndThePartition) {
  // FAT of one sector: 256 FAT16 entries, far fewer than the data area holds.
  Bpb p;
  p.fat16 = 16;
  p.total = 20000;
  FsGeometry g;
  fat::FatVolumeFacts f;
  ASSERT_TRUE(fat::ReadFatGeometry(MakeBoot(p).data(), FatVariant::kFat16, 512, 0, g, f));
  EXPECT_EQ(f.lastCluster, 16 * 512 / 2 - 1);
  p.fat16 = 40;
  // The parameter block claims more sectors than the partition has: the partition bounds it.
  ASSERT_TRUE(fat::ReadFatGeometry(MakeBoot(p).data(), FatVariant::kFat16, 512, 10000, g, f));
  const uint64_t dataSector = 1 + 80 + 32;
  EXPECT_EQ(f.clusterCount, (10000 - dataSector) / 4);
  EXPECT_EQ(f.lastCluster, (10000 - dataSector) / 4 + 1);
}

TEST(FatGeometry, RefusesInconsistentParameterBlocks) {
  Bpb good;
  good.fat16 = 40;
  struct Case {
    const char* what;
    void (*change)(std::vector<uint8_t>&);
  } cases[] = {
      {"no signature", [](std::vector<uint8_t>& b) { b[510] = 0; }},
      {"sector size 0", [](std::vector<uint8_t>& b) { Put16(&b[11], 0); }},
      {"sector size 768", [](std::vector<uint8_t>& b) { Put16(&b[11], 768); }},
      {"sector size of another device", [](std::vector<uint8_t>& b) { Put16(&b[11], 1024); }},
      {"sectors per cluster 0", [](std::vector<uint8_t>& b) { b[13] = 0; }},
      {"sectors per cluster 3", [](std::vector<uint8_t>& b) { b[13] = 3; }},
      {"reserved 0", [](std::vector<uint8_t>& b) { Put16(&b[14], 0); }},
      {"no FAT", [](std::vector<uint8_t>& b) { b[16] = 0; }},
      {"no root entries", [](std::vector<uint8_t>& b) { Put16(&b[17], 0); }},
      {"no sectors", [](std::vector<uint8_t>& b) { Put16(&b[19], 0); }},
      {"data area beyond the end", [](std::vector<uint8_t>& b) { Put16(&b[19], 100); }},
      {"FAT32 layout", [](std::vector<uint8_t>& b) {
         Put16(&b[22], 0);
         Put32(&b[36], 40);
       }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = MakeBoot(good);
    c.change(b);
    FsGeometry g;
    fat::FatVolumeFacts f;
    EXPECT_FALSE(fat::ReadFatGeometry(b.data(), FatVariant::kFat16, 512, 0, g, f)) << c.what;
  }
  // A FAT32 parameter block with root entries or a 16-bit FAT size is not FAT32.
  Bpb p32;
  p32.rootEntries = 0;
  p32.reserved = 32;
  p32.spc = 1;
  p32.total = 70000;
  p32.fat32 = 550;
  FsGeometry g;
  fat::FatVolumeFacts f;
  ASSERT_TRUE(fat::ReadFatGeometry(MakeBoot(p32).data(), FatVariant::kFat32, 512, 0, g, f));
  p32.rootEntries = 512;
  EXPECT_FALSE(fat::ReadFatGeometry(MakeBoot(p32).data(), FatVariant::kFat32, 512, 0, g, f));
}

TEST(FatGeometry, RootClusterBelowTwoCountsAsNone) {
  Bpb p;
  p.rootEntries = 0;
  p.reserved = 32;
  p.spc = 1;
  p.total = 70000;
  p.fat32 = 550;
  for (uint32_t root : {0u, 1u}) {
    p.rootCluster = root;
    FsGeometry g;
    fat::FatVolumeFacts f;
    ASSERT_TRUE(fat::ReadFatGeometry(MakeBoot(p).data(), FatVariant::kFat32, 512, 0, g, f));
    EXPECT_EQ(f.rootCluster, 0u);
  }
}

TEST(FatGeometry, VariantFollowsTheClusterCount) {
  // reserved 1, two FATs of 12 sectors, 224 root entries (14 sectors): data at sector 39.
  struct Case {
    uint64_t total;
    FatVariant expected;
  } cases[] = {{39 + 4084, FatVariant::kFat12}, {39 + 4085, FatVariant::kFat16}, {39 + 4086, FatVariant::kFat16}};
  for (const Case& c : cases) {
    Bpb p;
    p.spc = 1;
    p.rootEntries = 224;
    p.fat16 = 12;
    p.total = c.total;
    FatVariant v;
    ASSERT_TRUE(fat::DetectFatVariant(MakeBoot(p).data(), v));
    EXPECT_EQ(v, c.expected) << c.total;
  }
  Bpb p32;
  p32.rootEntries = 0;
  p32.reserved = 32;
  p32.spc = 8;
  p32.total = 70000;
  p32.fat32 = 70;
  FatVariant v;
  ASSERT_TRUE(fat::DetectFatVariant(MakeBoot(p32).data(), v));
  EXPECT_EQ(v, FatVariant::kFat32);  // by its layout, whatever the count
}

FsGeometry Source(uint32_t bytesPerCluster, uint32_t reserved = 1, uint32_t rootDirBytes = 512 * 32,
                  uint32_t bps = 512) {
  FsGeometry s;
  s.bytesPerSector = bps;
  s.bytesPerCluster = bytesPerCluster;
  s.reservedSectors = reserved;
  s.rootDirBytes = rootDirBytes;
  return s;
}

TEST(FatGeometry, ReservedSectorsAlignTheFatToFourKilobytes) {
  struct Case {
    FatVariant variant;
    uint64_t start;
    uint32_t reserved;
  } cases[] = {
      {FatVariant::kFat32, 2048, 32}, {FatVariant::kFat32, 63, 33},  {FatVariant::kFat32, 0, 32},
      {FatVariant::kFat32, 2047, 33}, {FatVariant::kFat16, 2048, 8}, {FatVariant::kFat16, 63, 9},
      {FatVariant::kFat16, 0, 8},     {FatVariant::kFat16, 4, 4},    {FatVariant::kFat16, 2045, 11},
  };
  for (const Case& c : cases) {
    FsGeometry t;
    t.bytesPerSector = 512;
    t.totalSectors = c.variant == FatVariant::kFat32 ? 1 << 21 : 1 << 17;
    uint64_t clusters = 0;
    ASSERT_TRUE(fat::ComputeTargetGeometry(c.variant, Source(4096, 1, c.variant == FatVariant::kFat32 ? 0 : 16384), t,
                                           c.start, clusters));
    EXPECT_EQ(t.reservedSectors, c.reserved) << c.start;
    EXPECT_EQ((c.start + t.reservedSectors) * 512 % 4096, 0u) << c.start;
  }
}

// The cluster-size rules with their expected results, worked out by hand from the rules and the
// real-count check (512-byte sectors, partition at LBA 2048 unless said).
TEST(FatGeometry, ClusterSizeRulesAndTheRealCountCheck) {
  struct Case {
    const char* what;
    FatVariant variant;
    uint32_t sourceCluster;
    uint32_t bps;
    uint64_t sectors;
    uint64_t start;
    bool ok;
    uint32_t cluster;
    uint64_t clusters;
    // A partition larger than the variant addresses: the file system is smaller than the
    // partition and at least the source's.
    bool smaller = false;
  } cases[] = {
      // FAT16 (512 root entries). 8 MiB with 2 KiB clusters: the rule's count is 4088, but the
      // FATs leave 4078 real clusters, a FAT12 count: halved to 1 KiB.
      {"fat16 8MiB", FatVariant::kFat16, 2048, 512, 16384, 2048, true, 1024, 8140},
      {"fat16 64MiB", FatVariant::kFat16, 2048, 512, 131072, 2048, true, 2048, 32694},
      {"fat16 130MiB doubles", FatVariant::kFat16, 2048, 512, 266240, 2048, true, 4096, 33241},
      {"fat16 32K source, 3GiB", FatVariant::kFat16, 32768, 512, 6291456, 2048, true, 65536, 49148},
      // 128 KiB clusters would need 256 sectors per cluster: no such boot sector exists, so the
      // file system stays at the largest size 64 KiB clusters address, and the rest is unused.
      {"fat16 32K source, 5GiB", FatVariant::kFat16, 32768, 512, 10485760, 2048, true, 65536, 65519, true},
      {"fat16 4K sectors, 5GiB", FatVariant::kFat16, 32768, 4096, 1310720, 256, true, 131072, 40958},
      {"fat16 4K sectors, 20GiB", FatVariant::kFat16, 32768, 4096, 5242880, 256, true, 262144, 65522, true},
      // FAT32 (32 reserved sectors at LBA 2048). 256.1 MiB with 4 KiB clusters: the rule's count
      // is 65558, the real one 65428 (a FAT16 count): halved to 2 KiB.
      {"fat32 256.1MiB", FatVariant::kFat32, 4096, 512, 524496, 2048, true, 2048, 130600},
      {"fat32 256MiB", FatVariant::kFat32, 4096, 512, 524288, 2048, true, 2048, 130552},
      {"fat32 1GiB", FatVariant::kFat32, 4096, 512, 2097152, 2048, true, 4096, 261628},
      {"fat32 34MiB", FatVariant::kFat32, 512, 512, 69632, 2048, true, 512, 68512},
      {"fat32 33MiB", FatVariant::kFat32, 512, 512, 67584, 2048, true, 512, 66496},
      // 32.5 MiB: 65488 real clusters even at 512 bytes: no FAT32 fits.
      {"fat32 32.5MiB", FatVariant::kFat32, 512, 512, 66560, 2048, false, 0, 0},
      {"fat32 32MiB", FatVariant::kFat32, 512, 512, 65536, 2048, false, 0, 0},
      // FAT12 (1 reserved, 224 root entries, data at sector 39).
      {"fat12 4084 clusters", FatVariant::kFat12, 512, 512, 39 + 4084, 63, true, 512, 4084},
      {"fat12 4085 clusters doubles", FatVariant::kFat12, 512, 512, 39 + 4085, 63, true, 1024, 2042},
      {"fat12 floppy", FatVariant::kFat12, 512, 512, 2880, 0, true, 512, 2841},
      {"fat12 255MiB", FatVariant::kFat12, 512, 512, 522240, 63, true, 65536, 4079},
      {"fat12 256MiB", FatVariant::kFat12, 512, 512, 524288, 63, true, 65536, 4084, true},
  };
  for (const Case& c : cases) {
    FsGeometry s = Source(c.sourceCluster, 1, c.variant == FatVariant::kFat32 ? 0 : c.variant == FatVariant::kFat12 ? 224 * 32 : 512 * 32,
                          c.bps);
    // A source the variant addresses: 16 MiB for FAT12, 1 GiB for the others.
    s.totalSectors = std::min<uint64_t>(c.sectors, (c.variant == FatVariant::kFat12 ? 16ull << 20 : 1ull << 30) / c.bps);
    FsGeometry t;
    t.bytesPerSector = c.bps;
    t.totalSectors = c.sectors;
    uint64_t clusters = 0;
    bool ok = fat::ComputeTargetGeometry(c.variant, s, t, c.start, clusters);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(t.bytesPerCluster, c.cluster) << c.what;
    EXPECT_EQ(clusters, c.clusters) << c.what;
    EXPECT_EQ(RealClusters(t, t.totalSectors), c.clusters) << c.what;
    if (c.smaller) {
      EXPECT_LT(t.totalSectors, c.sectors) << c.what;
      EXPECT_GE(t.totalSectors, s.totalSectors) << c.what;
    } else {
      EXPECT_EQ(t.totalSectors, c.sectors) << c.what;
    }
  }
}

TEST(FatGeometry, TargetLayoutFields) {
  FsGeometry t;
  t.bytesPerSector = 512;
  t.totalSectors = 131072;
  uint64_t clusters = 0;
  ASSERT_TRUE(fat::ComputeTargetGeometry(FatVariant::kFat16, Source(2048, 1, 512 * 32), t, 2048, clusters));
  // 8 reserved, FATs of 16 * 4096 bytes (128 sectors) each, root of 32 sectors.
  EXPECT_EQ(t.reservedSectors, 8u);
  EXPECT_EQ(t.fatBytes, 65536u);
  EXPECT_EQ(t.fat1Sector, 8u);
  EXPECT_EQ(t.fat2Sector, 136u);
  EXPECT_EQ(t.rootSector, 264u);
  EXPECT_EQ(t.rootDirBytes, 16384u);
  EXPECT_EQ(t.dataSector, 296u);
  EXPECT_EQ(t.firstCluster, 2u);

  // A FAT32 target: no root area, data after the two FATs.
  FsGeometry t32;
  t32.bytesPerSector = 512;
  t32.totalSectors = 2097152;
  ASSERT_TRUE(fat::ComputeTargetGeometry(FatVariant::kFat32, Source(4096, 32, 0), t32, 2048, clusters));
  EXPECT_EQ(t32.rootDirBytes, 0u);
  EXPECT_EQ(t32.rootSector, 0u);
  EXPECT_EQ(t32.fat2Sector, 32u + 2048);
  EXPECT_EQ(t32.dataSector, 32u + 4096);

  // A source root whose entries do not fill whole sectors gets a root of whole sectors, so that
  // the entry count written and the area agree.
  FsGeometry t12;
  t12.bytesPerSector = 512;
  t12.totalSectors = 2880;
  ASSERT_TRUE(fat::ComputeTargetGeometry(FatVariant::kFat12, Source(512, 1, 100 * 32), t12, 0, clusters));
  EXPECT_EQ(t12.rootDirBytes, 7u * 512);
  EXPECT_EQ(t12.dataSector, 1u + 24 + 7);
}

// A sweep around each boundary: whenever a geometry is returned, the volume it describes is read
// as the same variant by any FAT driver, every field fits its boot sector field, and the FATs
// hold every cluster.
TEST(FatGeometry, SweepAroundTheBoundariesKeepsTheVariant) {
  struct Range {
    FatVariant variant;
    uint64_t from, to, step;
  } ranges[] = {
      {FatVariant::kFat12, 4000, 4300, 1},
      {FatVariant::kFat12, 2 * 4085 - 100, 2 * 4085 + 200, 3},
      {FatVariant::kFat12, 64 * 4085 - 300, 64 * 4085 + 300, 7},
      {FatVariant::kFat12, 128 * 4085 - 500, 128 * 4085 + 900, 11},
      {FatVariant::kFat16, 4085 + 20, 4085 + 400, 1},
      {FatVariant::kFat16, 2 * 4085, 2 * 4085 + 800, 3},
      {FatVariant::kFat16, 4 * 65524 - 3000, 4 * 65524 + 3000, 13},
      {FatVariant::kFat16, 8 * 65524 - 5000, 8 * 65524 + 5000, 29},
      {FatVariant::kFat32, 65525 - 500, 65525 + 2500, 3},
      {FatVariant::kFat32, 2 * 65525 - 1500, 2 * 65525 + 3000, 7},
      {FatVariant::kFat32, 8 * 65525 - 3000, 8 * 65525 + 6000, 17},
      {FatVariant::kFat32, 16 * 65525 - 3000, 16 * 65525 + 9000, 23},
  };
  const uint32_t sourceClusters[] = {512, 2048, 4096, 32768};
  const uint64_t starts[] = {63, 2048};
  int checked = 0, fitted = 0;
  for (const Range& r : ranges) {
    for (uint32_t bpc : sourceClusters) {
      for (uint64_t start : starts) {
        for (uint64_t sectors = r.from; sectors <= r.to; sectors += r.step) {
          const uint32_t root = r.variant == FatVariant::kFat32 ? 0 : r.variant == FatVariant::kFat12 ? 224 * 32 : 512 * 32;
          FsGeometry t;
          t.bytesPerSector = 512;
          t.totalSectors = sectors;
          uint64_t clusters = 0;
          ++checked;
          if (!fat::ComputeTargetGeometry(r.variant, Source(bpc, 1, root), t, start, clusters)) continue;
          ++fitted;
          const uint64_t real = RealClusters(t, sectors);
          ASSERT_EQ(real, clusters) << sectors;
          const uint32_t spc = t.bytesPerCluster / 512;
          ASSERT_TRUE(spc >= 1 && spc <= 128 && (spc & (spc - 1)) == 0) << sectors;
          // What a boot sector of this geometry is read as.
          Bpb p;
          p.spc = spc;
          p.reserved = t.reservedSectors;
          p.rootEntries = t.rootDirBytes / 32;
          p.total = sectors;
          if (r.variant == FatVariant::kFat32) {
            p.fat32 = static_cast<uint32_t>(t.fatBytes / 512);
            p.fat16 = 0;
          } else {
            p.fat16 = static_cast<uint32_t>(t.fatBytes / 512);
          }
          FatVariant read;
          ASSERT_TRUE(fat::DetectFatVariant(MakeBoot(p).data(), read)) << sectors;
          ASSERT_EQ(read, r.variant) << sectors << " " << bpc;
          const uint64_t low = r.variant == FatVariant::kFat12 ? 1 : r.variant == FatVariant::kFat16 ? 4085 : 65525;
          const uint64_t high = r.variant == FatVariant::kFat12 ? 4084 : r.variant == FatVariant::kFat16 ? 65524 : 0x0FFFFFF5;
          ASSERT_TRUE(real >= low && real <= high) << sectors;
          // Entries for clusters 0 .. real + 1.
          const uint64_t entryBits = r.variant == FatVariant::kFat12 ? 12 : r.variant == FatVariant::kFat16 ? 16 : 32;
          ASSERT_GE(t.fatBytes * 8 / entryBits, real + 2) << sectors;
          const bool aligned = (start + t.reservedSectors) * 512 % 4096 == 0;
          ASSERT_TRUE(r.variant == FatVariant::kFat12 || aligned) << sectors;
        }
      }
    }
  }
  EXPECT_GT(fitted, checked / 2);
}

}  // namespace
}  // namespace korv::test

namespace korv::test {
namespace {

// A partition that grew past what FAT12 or FAT16 can address keeps a file system of the largest
// size that fits (never smaller than the source's), instead of failing the clone.
TEST(FatGeometry, PartitionsLargerThanTheVariantKeepTheLargestFileSystemThatFits) {
  struct Case {
    FatVariant variant;
    uint32_t clusterBytes;
    uint32_t rootBytes;
    uint64_t sourceSectors;
    uint64_t targetSectors;
  } cases[] = {
      {FatVariant::kFat12, 4096, 512 * 32, 32768, 8ull << 21},        // 16 MiB onto 8 GiB
      {FatVariant::kFat16, 2048, 512 * 32, 204800, 64ull << 21},      // 100 MiB onto 64 GiB
      {FatVariant::kFat12, 512, 224 * 32, 2880, 1ull << 21},          // a floppy onto 1 GiB
  };
  for (const auto& c : cases) {
    FsGeometry source;
    source.bytesPerSector = 512;
    source.totalSectors = c.sourceSectors;
    source.bytesPerCluster = c.clusterBytes;
    source.reservedSectors = 1;
    source.rootDirBytes = c.rootBytes;
    FsGeometry target;
    target.bytesPerSector = 512;
    target.totalSectors = c.targetSectors;
    uint64_t clusters = 0;
    ASSERT_TRUE(fat::ComputeTargetGeometry(c.variant, source, target, 4096, clusters)) << c.targetSectors;
    EXPECT_LT(target.totalSectors, c.targetSectors);
    EXPECT_GE(target.totalSectors, c.sourceSectors);
    EXPECT_TRUE(fat::ClusterCountFits(c.variant, clusters)) << clusters;
    EXPECT_EQ(RealClusters(target, target.totalSectors), clusters);
    // A partition one sector larger gets the same file system: the size found is the largest.
    FsGeometry probe;
    probe.bytesPerSector = 512;
    probe.totalSectors = target.totalSectors + 1;
    uint64_t more = 0;
    ASSERT_TRUE(fat::ComputeTargetGeometry(c.variant, source, probe, 4096, more));
    EXPECT_EQ(probe.totalSectors, target.totalSectors);
  }
}

// The boot sector of a 1 GiB FAT16 volume with 32 KiB clusters (512 root entries).
std::vector<uint8_t> Fat16Boot1GiB() {
  std::vector<uint8_t> b(512, 0);
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  std::memcpy(b.data() + 3, "MSWIN4.1", 8);
  Put16(b.data() + 11, 512);
  b[13] = 64;
  Put16(b.data() + 14, 1);
  b[16] = 2;
  Put16(b.data() + 17, 512);
  b[21] = 0xF8;
  Put16(b.data() + 22, 129);  // 32768 clusters of 2 bytes
  Put32(b.data() + 32, 2097152);
  b[38] = 0x29;
  std::memcpy(b.data() + 54, "FAT16   ", 8);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// A 1 GiB FAT16 with 32 KiB clusters on an 8 GiB target partition keeps the largest file system
// FAT16 addresses (64 KiB clusters, about 4 GiB); the clone log says which partition, how large
// the file system is and how much stays unused. A partition the variant addresses says nothing.
TEST(FatGeometry, PartitionLargerThanTheVariantIsReportedInTheLog) {
  struct Case {
    uint64_t targetSectors;
    bool reported;
  } cases[] = {{8ull << 21, true}, {2ull << 21, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetSectors);
    MemDisk sourceDisk(1), targetDisk(1);
    clDiskCloneProcess disk;
    disk.processes.resize(2);  // the FAT partition is the second of the layout
    auto process = std::make_unique<clDriveCloneProcess>();
    process->owner = &disk;
    process->bootSector = Fat16Boot1GiB();
    process->source = std::make_unique<clCloneSourceDrive>();
    process->source->geometry.bytesPerSector = 512;
    process->source->geometry.totalSectors = 2097152;
    process->target = std::make_unique<clDiskDriveObject>(&targetDisk);
    process->target->geometry.bytesPerSector = 512;
    process->target->geometry.totalSectors = c.targetSectors;
    process->target->partitionStart = 2048;
    clDriveCloneProcess* p = process.get();
    disk.processes[1] = std::move(process);
    LogCapture log;
    auto strategy = clCustomFatDriveFoldersClone::Create(p);
    ASSERT_NE(strategy, nullptr);
    const uint64_t fsSectors = p->target->geometry.totalSectors;
    EXPECT_EQ(p->target->geometry.bytesPerCluster, 65536u);
    EXPECT_TRUE(log.Errors().empty()) << log.Dump();
    if (!c.reported) {
      EXPECT_EQ(fsSectors, c.targetSectors);
      EXPECT_FALSE(log.Has("unused")) << log.Dump();
      continue;
    }
    ASSERT_LT(fsSectors, c.targetSectors);
    EXPECT_GT(fsSectors * 512, 4000ull << 20);
    const std::string line = "Partition 2 (FAT16): file system of " + ThousandsTextNarrow(fsSectors * 512) +
                             " bytes in a partition of " + ThousandsTextNarrow(c.targetSectors * 512) +
                             " bytes, the most FAT16 addresses; " +
                             ThousandsTextNarrow((c.targetSectors - fsSectors) * 512) + " bytes stay unused";
    EXPECT_TRUE(log.Has(line)) << line << "\n" << log.Dump();
  }
  // The same limit as the command line's info states it.
  EXPECT_EQ(fat::LargestFileSystemBytes(Fat16Boot1GiB().data(), 512, 2097152) / 512,
            [] {
              FsGeometry t;
              t.bytesPerSector = 512;
              t.totalSectors = 8ull << 21;
              FsGeometry s;
              s.bytesPerSector = 512;
              s.totalSectors = 2097152;
              s.bytesPerCluster = 32768;
              s.reservedSectors = 1;
              s.rootDirBytes = 512 * 32;
              uint64_t clusters = 0;
              return fat::ComputeTargetGeometry(FatVariant::kFat16, s, t, 4096, clusters) ? t.totalSectors : 0;
            }());
}

}  // namespace
}  // namespace korv::test
