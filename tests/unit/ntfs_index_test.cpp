// SPDX-License-Identifier: GPL-3.0-or-later
// Index building and reading: root-only indexes, one entry too many, multi-level trees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsindex.h"
#include "engine/ntfs/ntfsrecord.h"
#include "platform/bitmap.h"
#include "platform/endian.h"

namespace korv {
namespace {

using namespace ntfs;

// An "$I30" entry for a name (its key is a $FILE_NAME value) referring to record `ref`.
std::vector<uint8_t> NameEntry(const std::u16string& name, uint64_t ref) {
  // The key length covers the fixed part of the $FILE_NAME value plus two bytes per UTF-16 unit,
  // without the padding added to the entry.
  const uint32_t key = static_cast<uint32_t>(kFnName + 2 * name.size());
  // The 16-byte entry header and key are rounded up to 8 bytes. With the name at offset 66 of the
  // key, "file_00000" gives 16 + 86 = 102, so 104 bytes.
  std::vector<uint8_t> e((16 + key + 7) / 8 * 8, 0);
  Put64(e.data(), ref);
  Put16(e.data() + kIeLength, static_cast<uint16_t>(e.size()));
  Put16(e.data() + kIeKeyLength, static_cast<uint16_t>(key));
  e[16 + kFnNameLength] = static_cast<uint8_t>(name.size());
  for (size_t i = 0; i < name.size(); ++i) Put16(e.data() + 16 + kFnName + 2 * i, name[i]);
  return e;
}

// Zero padding gives names of equal length in ascending order, so the entries also have one size.
// Entry i refers to record 100 + i, which lets a test recognise it later.
IndexEntryList Entries(int count, const char* prefix = "file_", int pad = 5) {
  IndexEntryList list;
  for (int i = 0; i < count; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%0*d", prefix, pad, i);
    std::u16string name(buf, buf + std::strlen(buf));
    std::vector<uint8_t> e = NameEntry(name, 100 + i);
    list.Add(e.data(), static_cast<uint32_t>(e.size()));
  }
  return list;
}

// Leaves out the end entry, so callers add 16 bytes for it when they work out a root capacity.
uint32_t Bytes(const IndexEntryList& l) {
  uint32_t n = 0;
  for (size_t i = 0; i < l.Count(); ++i) n += l.Length(i);
  return n;
}

// Reads a built index back with the reader of the copy.
bool ReadBack(BuiltIndex& b, uint32_t irs, uint32_t unit, IndexEntryList& out) {
  // The 16 zero bytes are a temporary, so the pointer to them is good only until this call ends.
  std::vector<uint8_t> root = MakeIndexRootValue(std::vector<uint8_t>(16, 0).data(), b, irs, 1);
  // One bit per record, rounded up to whole 64-bit words: 1 record takes 8 bytes, 65 take 16, none
  // takes 0.
  std::vector<uint8_t> bitmap((b.recordCount + 63) / 64 * 8, 0);
  BitSetRange(bitmap.data(), 0, b.recordCount);
  IndexSourceData d;
  d.root = root.data();
  d.rootLength = static_cast<uint32_t>(root.size());
  // Points into b itself, so the conversion below works on b.records in place. Tests that inspect
  // raw records therefore copy them before calling ReadBack.
  d.allocation = b.records.empty() ? nullptr : b.records.data();
  d.allocationLength = b.records.size();
  d.bitmap = bitmap.data();
  d.bitmapLength = bitmap.size();
  d.indexRecordSize = irs;
  d.vcnUnit = unit;
  return ConvertIndexRecords(d) && CollectIndexEntries(d, out);
}

void ExpectSameEntries(const IndexEntryList& a, const IndexEntryList& b) {
  // A failed ASSERT leaves only this helper, not the calling test. Counts and lengths are checked
  // first so that memcmp stays within both entries.
  ASSERT_EQ(a.Count(), b.Count());
  for (size_t i = 0; i < a.Count(); ++i) {
    ASSERT_EQ(a.Length(i), b.Length(i)) << i;
    EXPECT_EQ(std::memcmp(a.Entry(i), b.Entry(i), a.Length(i)), 0) << i;
  }
}

TEST(NtfsIndex, EntriesThatFitStayInTheRoot) {
  IndexEntryList e = Entries(3);
  BuiltIndex b;
  // The capacity is exact: three entries of 104 bytes and a 16-byte end entry make 328, with
  // nothing to spare.
  ASSERT_TRUE(BuildIndex(e, Bytes(e) + 16, 4096, 4096, b));
  EXPECT_EQ(b.recordCount, 0u);
  EXPECT_TRUE(b.records.empty());
  EXPECT_FALSE(b.rootHasChildren);
  ASSERT_EQ(b.rootEntries.size(), Bytes(e) + 16);
  const uint8_t* end = b.rootEntries.data() + Bytes(e);
  EXPECT_EQ(Get16(end + kIeFlags), kIeFlagLast);
  EXPECT_EQ(Get16(end + kIeLength), 16);
  IndexEntryList back;
  ASSERT_TRUE(ReadBack(b, 4096, 4096, back));
  ExpectSameEntries(e, back);
}

TEST(NtfsIndex, OneEntryTooManyGivesOneRecord) {
  IndexEntryList fits = Entries(4);
  // Room for four entries and the end entry, 4 * 104 + 16 = 432 bytes. The fifth needs 536, and
  // then all five move to the record rather than just the surplus one.
  const uint32_t capacity = Bytes(fits) + 16;
  IndexEntryList e = Entries(5);
  BuiltIndex b;
  ASSERT_TRUE(BuildIndex(e, capacity, 4096, 4096, b));
  ASSERT_EQ(b.recordCount, 1u);
  EXPECT_TRUE(b.rootHasChildren);
  ASSERT_EQ(b.rootEntries.size(), 24u);  // only an end entry with its child VCN
  EXPECT_EQ(Get16(b.rootEntries.data() + kIeFlags), kIeFlagLast | kIeFlagHasChild);
  // The child VCN follows the 16-byte entry header directly, because an end entry has no key.
  EXPECT_EQ(Get64(b.rootEntries.data() + 16), 0u);
  // Converted as a copy, since ReadBack below needs b.records still in its unconverted form.
  std::vector<uint8_t> record = b.records;
  ASSERT_TRUE(ConvertIndexRecord(record.data(), 4096));
  EXPECT_EQ(Get64(record.data() + kIxVcn), 0u);
  EXPECT_EQ(record[kIxHeader + kIhFlags], 0);  // a leaf
  EXPECT_EQ(Get16(record.data() + kRecUsaOffset), 40);
  // The allocated size counts from the node header, which starts 24 bytes into the record.
  EXPECT_EQ(Get32(record.data() + kIxHeader + kIhAllocatedSize), 4096u - 24);
  IndexEntryList back;
  ASSERT_TRUE(ReadBack(b, 4096, 4096, back));
  ExpectSameEntries(e, back);
}

// Depth of every leaf below a node, collected to check that the tree is balanced.
void LeafDepths(const BuiltIndex& b, const std::vector<uint8_t>& records, const uint8_t* entries, uint32_t length,
                int depth, uint64_t vcnPerRecord, std::vector<int>& depths, std::vector<int>& leafEntries) {
  uint32_t pos = 0;
  bool child = false;
  int count = 0;
  // Requires converted, well-formed records: entry lengths and child numbers are followed without
  // further checks.
  while (pos + 16 <= length) {
    const uint8_t* e = entries + pos;
    const uint16_t flags = Get16(e + kIeFlags);
    const uint32_t len = Get16(e + kIeLength);
    if (flags & kIeFlagHasChild) {
      child = true;
      // The child VCN sits in the last 8 bytes of the entry. Dividing turns it into a record
      // number: with 512-byte units a record spans 8 VCNs, so VCN 16 is record 2.
      const uint64_t index = Get64(e + len - 8) / vcnPerRecord;
      const uint8_t* r = records.data() + index * 4096;
      const uint8_t* h = r + kIxHeader;
      // Both header fields are relative to the node header, so their difference is the byte length
      // of the entries, end entry included.
      LeafDepths(b, records, h + Get32(h + kIhEntriesOffset), Get32(h + kIhIndexLength) - Get32(h + kIhEntriesOffset),
                 depth + 1, vcnPerRecord, depths, leafEntries);
    }
    // Tested only after the child was followed, because the end entry of an upper node has a child
    // too. It is not counted as an entry.
    if (flags & kIeFlagLast) break;
    ++count;
    pos += len;
  }
  // A node where no entry has a child is a leaf, and only leaves report their depth and count.
  if (!child) {
    depths.push_back(depth);
    leafEntries.push_back(count);
  }
}

TEST(NtfsIndex, ThousandsOfEntriesBuildABalancedMultiLevelTree) {
  for (uint32_t unit : {4096u, 512u}) {
    // Names of 46 characters give 176-byte entries, so a leaf holds at most 22 and 6000 entries
    // need well over 200 leaves. A root of 200 bytes cannot hold even one separator (184) beside
    // its end entry (24).
    IndexEntryList e = Entries(6000, "a_rather_long_file_name_to_fill_records_", 6);
    BuiltIndex b;
    ASSERT_TRUE(BuildIndex(e, 200, 4096, unit, b));
    EXPECT_GT(b.recordCount, 60u);
    EXPECT_TRUE(b.rootHasChildren);
    std::vector<uint8_t> records = b.records;
    const uint64_t vcnPerRecord = 4096 / unit;
    for (uint32_t i = 0; i < b.recordCount; ++i) {
      uint8_t* r = records.data() + uint64_t{i} * 4096;
      ASSERT_TRUE(ConvertIndexRecord(r, 4096)) << i;
      // Records are numbered in VCNs, not by index: with 512-byte units record 3 carries VCN 24.
      EXPECT_EQ(Get64(r + kIxVcn), i * vcnPerRecord);
    }
    std::vector<int> depths, leafEntries;
    LeafDepths(b, records, b.rootEntries.data(), static_cast<uint32_t>(b.rootEntries.size()), 0, vcnPerRecord, depths,
               leafEntries);
    ASSERT_FALSE(depths.empty());
    EXPECT_GE(depths[0], 2) << "root, at least one upper level, leaves";
    for (int d : depths) EXPECT_EQ(d, depths[0]);
    for (int n : leafEntries) EXPECT_GT(n, 0) << "no leaf is left without entries";
    IndexEntryList back;
    ASSERT_TRUE(ReadBack(b, 4096, unit, back));
    ExpectSameEntries(e, back);
  }
}

TEST(NtfsIndex, AnEmptyLastLeafTakesTheSeparatorBeforeIt) {
  // 96-byte entries: a leaf (4032 bytes of entries) takes 41 of them; the 42nd becomes the
  // separator and nothing is left for the last leaf.
  IndexEntryList e;
  for (int i = 0; i < 42; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "n%02d", i);
    std::u16string name(buf, buf + 3);
    std::vector<uint8_t> entry = NameEntry(name, i);
    // A three-character name gives 88 bytes. Padding to 96 makes the leaf boundary fall exactly
    // where this test needs it, and the stored length must be updated to match.
    entry.resize(96, 0);
    Put16(entry.data() + kIeLength, 96);
    e.Add(entry.data(), 96);
  }
  BuiltIndex b;
  // 400 bytes are enough for one separator and the end entry (128 bytes), so the two leaves hang
  // directly below the root.
  ASSERT_TRUE(BuildIndex(e, 400, 4096, 4096, b));
  ASSERT_EQ(b.recordCount, 2u);
  std::vector<uint8_t> records = b.records;
  ASSERT_TRUE(ConvertIndexRecord(records.data(), 4096));
  ASSERT_TRUE(ConvertIndexRecord(records.data() + 4096, 4096));
  auto entryCount = [](const uint8_t* r) {
    const uint8_t* h = r + kIxHeader;
    // The 16 bytes taken off are the leaf's end entry; 40 entries give (40 * 96 + 16 - 16) / 96 =
    // 40.
    return (Get32(h + kIhIndexLength) - Get32(h + kIhEntriesOffset) - 16) / 96;
  };
  EXPECT_EQ(entryCount(records.data()), 40u);
  EXPECT_EQ(entryCount(records.data() + 4096), 1u);
  // The root: the separator (entry 40) pointing to the first leaf, the end entry to the second.
  ASSERT_EQ(b.rootEntries.size(), 104u + 24u);
  EXPECT_EQ(Get64(b.rootEntries.data()), 40u);
  // In the root the separator grows from 96 to 104 bytes, and its child VCN fills the added 8.
  EXPECT_EQ(Get64(b.rootEntries.data() + 96), 0u);
  EXPECT_EQ(Get64(b.rootEntries.data() + 104 + 16), 1u);
  IndexEntryList back;
  ASSERT_TRUE(ReadBack(b, 4096, 4096, back));
  ExpectSameEntries(e, back);
}

TEST(NtfsIndex, AnEntryLargerThanARecordIsRefused) {
  // The entry alone is as big as a record, which also has to hold its headers and an end entry.
  // The 100-byte root cannot take it either.
  std::vector<uint8_t> e(4096, 0);
  Put16(e.data() + kIeLength, 4096);
  IndexEntryList l;
  l.Add(e.data(), 4096);
  BuiltIndex b;
  EXPECT_FALSE(BuildIndex(l, 100, 4096, 4096, b));
}

TEST(NtfsIndex, CollectRefusesDamagedTrees) {
  IndexEntryList e = Entries(400);
  BuiltIndex b;
  // The root is too small for a separator, so it holds only an end entry pointing to the top
  // record. The cases below rely on this, on record 0 being a leaf and on the top record being
  // stored last.
  ASSERT_TRUE(BuildIndex(e, 100, 4096, 4096, b));
  ASSERT_GT(b.recordCount, 3u);
  struct Case {
    const char* what;
    bool (*damage)(std::vector<uint8_t>& records, std::vector<uint8_t>& bitmap, std::vector<uint8_t>& root);
  } cases[] = {
      {"child not marked in the bitmap",
       [](std::vector<uint8_t>&, std::vector<uint8_t>& bitmap, std::vector<uint8_t>&) {
         BitClear(bitmap.data(), 0);
         return true;
       }},
      {"child beyond the allocation",
       [](std::vector<uint8_t>&, std::vector<uint8_t>&, std::vector<uint8_t>& root) {
         // The root value ends with its 24-byte end entry, whose child VCN is at offset 16.
         uint8_t* end = root.data() + root.size() - 24;
         Put64(end + 16, 999);
         return true;
       }},
      {"a record reached twice",
       [](std::vector<uint8_t>& records, std::vector<uint8_t>&, std::vector<uint8_t>&) {
         // The top record's first separator points to the same child as its second one.
         uint8_t* top = records.data() + (records.size() - 4096);
         uint8_t* h = top + kIxHeader;
         uint8_t* first = h + Get32(h + kIhEntriesOffset);
         uint8_t* second = first + Get16(first + kIeLength);
         Put64(first + Get16(first + kIeLength) - 8, Get64(second + Get16(second + kIeLength) - 8));
         return true;
       }},
      {"entry beyond its node",
       [](std::vector<uint8_t>& records, std::vector<uint8_t>&, std::vector<uint8_t>&) {
         uint8_t* h = records.data() + kIxHeader;
         // The first leaf holds 38 entries of 104 bytes and an end entry, 3968 bytes in all, so a
         // length of 4000 runs past the node's used part though not past the record.
         Put16(h + Get32(h + kIhEntriesOffset) + kIeLength, 4000);
         return true;
       }},
      {"no end entry",
       [](std::vector<uint8_t>& records, std::vector<uint8_t>&, std::vector<uint8_t>&) {
         uint8_t* h = records.data() + kIxHeader;
         // Cuts off exactly the 16-byte end entry, so the entries run out before one flagged as
         // last is met.
         Put32(h + kIhIndexLength, Get32(h + kIhIndexLength) - 16);
         return true;
       }},
      {"key longer than its entry",
       [](std::vector<uint8_t>& records, std::vector<uint8_t>&, std::vector<uint8_t>&) {
         uint8_t* h = records.data() + kIxHeader;
         // The entry keeps its valid length of 104, but its header and key would now take 316
         // bytes.
         Put16(h + Get32(h + kIhEntriesOffset) + kIeKeyLength, 300);
         return true;
       }},
  };
  for (const Case& c : cases) {
    // Each case gets fresh copies, so damage from one cannot reach the next.
    std::vector<uint8_t> records = b.records;
    std::vector<uint8_t> bitmap((b.recordCount + 63) / 64 * 8, 0);
    BitSetRange(bitmap.data(), 0, b.recordCount);
    std::vector<uint8_t> root = MakeIndexRootValue(std::vector<uint8_t>(16, 0).data(), b, 4096, 1);
    IndexSourceData d;
    d.root = root.data();
    d.rootLength = static_cast<uint32_t>(root.size());
    d.allocation = records.data();
    d.allocationLength = records.size();
    d.bitmap = bitmap.data();
    d.bitmapLength = bitmap.size();
    d.indexRecordSize = 4096;
    d.vcnUnit = 4096;
    // Conversion must succeed on the intact index first. The damage is then made to converted
    // records, so a refusal comes from CollectIndexEntries and not from the block-end checks.
    ASSERT_TRUE(ConvertIndexRecords(d));
    c.damage(records, bitmap, root);
    IndexEntryList out;
    EXPECT_FALSE(CollectIndexEntries(d, out)) << c.what;
  }
}

TEST(NtfsIndex, ConvertChecksEveryMarkedRecordAndItsVcn) {
  IndexEntryList e = Entries(400);
  BuiltIndex b;
  ASSERT_TRUE(BuildIndex(e, 100, 4096, 4096, b));
  // Eight bytes mark up to 64 records, more than the 400 entries need.
  std::vector<uint8_t> bitmap(8, 0);
  BitSetRange(bitmap.data(), 0, b.recordCount);
  IndexSourceData d;
  d.indexRecordSize = 4096;
  d.vcnUnit = 4096;
  d.bitmap = bitmap.data();
  d.bitmapLength = 8;
  std::vector<uint8_t> records = b.records;
  d.allocation = records.data();
  d.allocationLength = records.size();
  // Offset 1022 is in the last two bytes of the record's second 512-byte block, where the update
  // sequence number is kept.
  records[4096 + 1022] ^= 1;  // record 1's block end
  EXPECT_FALSE(ConvertIndexRecords(d));
  // The same record is ignored while it is not marked in use.
  records = b.records;
  // The records were restored first because the failed conversion may have changed them. Their
  // size is the same, so d.allocation still points at the buffer.
  records[4096 + 1022] ^= 1;
  BitClear(bitmap.data(), 1);
  EXPECT_TRUE(ConvertIndexRecords(d));
  // A record that carries another record's VCN.
  records = b.records;
  BitSet(bitmap.data(), 1);
  // The protection is undone and applied again around the edit so that the block ends match and
  // only the VCN is wrong: record 1 should carry VCN 1.
  ASSERT_TRUE(UnprotectRecord(records.data() + 4096, 4096));
  Put64(records.data() + 4096 + kIxVcn, 7);
  ASSERT_TRUE(ProtectRecord(records.data() + 4096, 4096));
  EXPECT_FALSE(ConvertIndexRecords(d));
}

TEST(NtfsIndex, KeepOnlyAndRootCapacity) {
  IndexEntryList e = Entries(5);
  // Copied before KeepOnly, which may move the bytes that Entry points to.
  std::vector<uint8_t> third(e.Entry(3), e.Entry(3) + e.Length(3));
  // One flag per entry in list order; entries 1 and 3 stay, with references 101 and 103.
  e.KeepOnly({false, true, false, true, false});
  ASSERT_EQ(e.Count(), 2u);
  EXPECT_EQ(Get64(e.Entry(0)), 101u);
  EXPECT_EQ(std::vector<uint8_t>(e.Entry(1), e.Entry(1) + e.Length(1)), third);

  BuiltIndex b;
  ASSERT_TRUE(BuildIndex(e, 1000, 4096, 4096, b));
  std::vector<uint8_t> root = MakeIndexRootValue(std::vector<uint8_t>(16, 0).data(), b, 4096, 1);
  // The capacity comes from the root value itself, 2 * 104 + 16 = 224, and not from the limit of
  // 1000 given to BuildIndex.
  EXPECT_EQ(IndexRootCapacity(root.data(), static_cast<uint32_t>(root.size())), Bytes(e) + 16);
  // An entries offset beyond the end of the value yields a capacity of 0 instead of a wrapped
  // difference.
  Put32(root.data() + kIrHeader + kIhEntriesOffset, 5000);
  EXPECT_EQ(IndexRootCapacity(root.data(), static_cast<uint32_t>(root.size())), 0u);
}

}  // namespace
}  // namespace korv
