// SPDX-License-Identifier: GPL-3.0-or-later
// FAT tables in memory: entry coding, the header check, and chains turned into cluster lists.
#include <gtest/gtest.h>

#include <vector>

#include "engine/fat/fattable.h"

namespace korv::test {
namespace {

using fat::FatTable;
using fat::FatVariant;

// Two 12-bit entries share three bytes, so the 6-byte table holds 6 * 8 / 12 = 4 entries.
TEST(FatTable, Fat12PacksTwoEntriesInThreeBytes) {
  FatTable t;
  ASSERT_TRUE(t.Allocate(FatVariant::kFat12, 6));
  EXPECT_EQ(t.EntryCount(), 4u);
  t.Set(0, 0xABC);
  t.Set(1, 0x123);
  t.Set(2, 0xFFF);
  t.Set(3, 0x456);
  // Entry 0 puts its low byte 0xBC first and its top digit A in the low half of byte 1. Entry 1
  // puts its low digit 3 in the high half of that byte, giving 0x3A, and its upper digits 0x12 in
  // byte 2.
  const uint8_t expected[6] = {0xBC, 0x3A, 0x12, 0xFF, 0x6F, 0x45};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t.Data()[i], expected[i]) << i;
  EXPECT_EQ(t.Get(0), 0xABCu);
  EXPECT_EQ(t.Get(1), 0x123u);
  EXPECT_EQ(t.Get(2), 0xFFFu);
  EXPECT_EQ(t.Get(3), 0x456u);
  // Changing one entry leaves its neighbour alone.
  t.Set(1, 0);
  // Entries 0 and 1 share byte 1, so clearing entry 1 may only change the high half of it: 0x3A
  // has to become 0x0A, not 0.
  EXPECT_EQ(t.Get(0), 0xABCu);
  EXPECT_EQ(t.Get(2), 0xFFFu);
  // Beyond the table: reads 0, writes nothing.
  t.Set(4, 0x777);
  EXPECT_EQ(t.Get(4), 0u);
}

// Each row supplies just the first two FAT entries: 3 bytes for FAT12, 4 for FAT16 and 8 for
// FAT32. The second FAT32 row sets the top four bits of both entries and must still pass, so the
// check has to ignore them. The dirty rows clear the top bit of entry 1 for FAT16 (0x7FFF) and bit
// 27 for FAT32 (0x07FFFFFF).
TEST(FatTable, HeaderCheck) {
  struct Case {
    FatVariant variant;
    std::vector<uint8_t> bytes;
    bool valid;
  } cases[] = {
      {FatVariant::kFat12, {0xF8, 0xFF, 0xFF}, true},
      {FatVariant::kFat12, {0xF0, 0xFF, 0xFF}, false},
      {FatVariant::kFat16, {0xF8, 0xFF, 0xFF, 0xFF}, true},
      {FatVariant::kFat16, {0xF0, 0xFF, 0xFF, 0xFF}, false},  // another media byte
      {FatVariant::kFat16, {0xF8, 0xFF, 0xFF, 0x7F}, false},  // dirty
      {FatVariant::kFat32, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}, true},
      {FatVariant::kFat32, {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
      {FatVariant::kFat32, {0xF0, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}, false},
      {FatVariant::kFat32, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x07}, false},  // dirty bit clear
  };
  for (const Case& c : cases) {
    FatTable t;
    ASSERT_TRUE(t.Allocate(c.variant, 512));
    std::copy(c.bytes.begin(), c.bytes.end(), t.Data());
    EXPECT_EQ(t.HasValidHeader(), c.valid) << static_cast<int>(c.variant) << " " << int(c.bytes[0]);
    // A fresh header is always valid and has media F8.
    FatTable fresh;
    ASSERT_TRUE(fresh.Allocate(c.variant, 512));
    fresh.SetHeader();
    EXPECT_TRUE(fresh.HasValidHeader());
    EXPECT_EQ(fresh.Data()[0], 0xF8);
  }
}

// One FAT chain and the outcome expected from it. Each run is written as length, then first
// cluster, so {3, 5} means clusters 5, 6 and 7. Rows that must fail leave runs empty.
struct ChainCase {
  const char* what;
  FatVariant variant;
  std::vector<std::pair<uint32_t, uint32_t>> links;  // entry -> value
  uint32_t first;
  uint64_t size;
  bool ok;
  std::vector<ClusterRun> runs;
};

TEST(FatTable, ChainToClusterList) {
  // Clusters are 512 bytes and 100 is the highest valid cluster number. A 1025-byte file therefore
  // needs three clusters, and a link to 101 is out of range.
  const uint32_t bpc = 512, last = 100;
  const ChainCase cases[] = {
      {"contiguous", FatVariant::kFat16, {{5, 6}, {6, 7}, {7, 0xFFFF}}, 5, 1500, true, {{3, 5}}},
      {"fragmented", FatVariant::kFat16, {{5, 6}, {6, 20}, {20, 21}, {21, 9}, {9, 0xFFF8}}, 5, 2500, true,
       {{2, 5}, {2, 20}, {1, 9}}},
      {"backwards", FatVariant::kFat16, {{9, 8}, {8, 0xFFFF}}, 9, 600, true, {{1, 9}, {1, 8}}},
      {"bad-cluster mark ends", FatVariant::kFat16, {{5, 0xFFF7}}, 5, 10, true, {{1, 5}}},
      {"longer than the file", FatVariant::kFat16, {{5, 6}, {6, 0xFFFF}}, 5, 100, true, {{2, 5}}},
      {"shorter than the file", FatVariant::kFat16, {{5, 6}, {6, 0xFFFF}}, 5, 1025, false, {}},
      {"free entry inside", FatVariant::kFat16, {{5, 6}, {6, 0}}, 5, 1000, false, {}},
      {"reserved value", FatVariant::kFat16, {{5, 1}}, 5, 10, false, {}},
      {"out of range", FatVariant::kFat16, {{5, 101}}, 5, 10, false, {}},
      {"first out of range", FatVariant::kFat16, {}, 101, 10, false, {}},
      {"first is 0", FatVariant::kFat16, {}, 0, 10, false, {}},
      {"loop", FatVariant::kFat16, {{5, 6}, {6, 7}, {7, 5}}, 5, 10, false, {}},
      {"self loop", FatVariant::kFat16, {{5, 5}}, 5, 10, false, {}},
      {"size 0", FatVariant::kFat16, {{5, 0xFFFF}}, 5, 0, false, {}},
      {"fat12", FatVariant::kFat12, {{2, 3}, {3, 4}, {4, 0xFFF}}, 2, 1536, true, {{3, 2}}},
      {"fat12 end range", FatVariant::kFat12, {{2, 0xFF8}}, 2, 1, true, {{1, 2}}},
      {"fat32", FatVariant::kFat32, {{2, 3}, {3, 0x0FFFFFFF}}, 2, 1024, true, {{2, 2}}},
      // The whole 32-bit value counts: top bits set end the chain (here too early for the size).
      {"fat32 top bits", FatVariant::kFat32, {{2, 0x10000003}, {3, 0x0FFFFFFF}}, 2, 1024, false, {}},
      {"fat32 top bits end", FatVariant::kFat32, {{2, 0xF0000003}}, 2, 512, true, {{1, 2}}},
  };
  for (const ChainCase& c : cases) {
    FatTable t;
    // 800 bytes give 200 entries even for FAT32, so entry 101 exists in the table. The
    // out-of-range rows can thus only fail because of the limit passed as last, not because the
    // table ends.
    ASSERT_TRUE(t.Allocate(c.variant, 4 * 200));
    t.SetHeader();
    for (auto [n, v] : c.links) t.Set(n, v);
    ClusterList list;
    bool ok = fat::ChainToClusterList(t, c.first, last, c.size, bpc, list);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (!ok) {
      // A failed conversion must hand back an empty list, even when valid clusters came before the
      // bad link, as in the loop and free-entry rows.
      EXPECT_EQ(list.RunCount(), 0u) << c.what;
      continue;
    }
    ASSERT_EQ(list.RunCount(), c.runs.size()) << c.what;
    uint64_t total = 0;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      EXPECT_EQ(list.Runs()[i].length, c.runs[i].length) << c.what << " run " << i;
      EXPECT_EQ(list.Runs()[i].first, c.runs[i].first) << c.what << " run " << i;
      total += c.runs[i].length;
    }
    // The list keeps the whole chain while byteSize keeps the file size. In the row that is longer
    // than the file, that means 2 clusters but 100 bytes.
    EXPECT_EQ(list.ClusterCount(), total) << c.what;
    EXPECT_EQ(list.byteSize, c.size) << c.what;
  }
}

// A directory has no stored size, so the byte size must come from the chain length: clusters 10,
// 11 and 30 at 2048 bytes make 6144. The jump from 11 to 30 splits them into two runs.
TEST(FatTable, DirectoryListTakesTheWholeChain) {
  FatTable t;
  ASSERT_TRUE(t.Allocate(FatVariant::kFat16, 512));
  t.Set(10, 11);
  t.Set(11, 30);
  t.Set(30, 0xFFFF);
  ClusterList list;
  ASSERT_TRUE(fat::DirectoryClusterList(t, 10, 200, 2048, list));
  EXPECT_EQ(list.ClusterCount(), 3u);
  EXPECT_EQ(list.byteSize, 3u * 2048);
  EXPECT_EQ(list.RunCount(), 2u);
  // Entry 30 held the end mark; pointing it back to 10 leaves the chain without an end, and the
  // call has to fail instead of running on.
  t.Set(30, 10);  // a directory chain that loops
  EXPECT_FALSE(fat::DirectoryClusterList(t, 10, 200, 2048, list));
}

TEST(FatTable, CountFreeCountsOnlyDataClusters) {
  FatTable t;
  ASSERT_TRUE(t.Allocate(FatVariant::kFat16, 64));  // entries 0..31
  t.SetHeader();
  // Clusters 2, 5, 6 and 20 end up nonzero. With the limit at the table's last entry, 31, clusters
  // 2 to 31 are 30, and 30 - 4 gives the 26 expected below.
  t.Set(2, 0xFFFF);
  t.Set(5, 6);
  t.Set(6, 0xFFFF);
  t.Set(20, 0xFFF7);  // bad: not free
  // Clusters 2..21 counted: 20 clusters, 4 in use or bad.
  EXPECT_EQ(t.CountFree(21), 16u);
  // A last cluster beyond the table is cut at the table.
  EXPECT_EQ(t.CountFree(1000), 26u);
}

}  // namespace
}  // namespace korv::test
