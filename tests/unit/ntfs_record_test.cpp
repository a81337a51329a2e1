// SPDX-License-Identifier: GPL-3.0-or-later
// Record protection, file record checks, the attribute walk, data runs and the boot sector.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/ntfs/ntfsboot.h"
#include "engine/ntfs/ntfsfilerecords.h"
#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsrecord.h"
#include "engine/ntfs/ntfsruns.h"
#include "platform/endian.h"

namespace korv {
namespace {

using namespace ntfs;

// A valid, protected 1024-byte file record with one resident attribute.
std::vector<uint8_t> ProtectedRecord() {
  std::vector<uint8_t> source(1024, 0);
  // This number also becomes the update sequence number of the new record, which is why the tests
  // look for 7 at the block ends.
  Put16(source.data() + kFrSequence, 7);
  Put16(source.data() + kFrLinkCount, 2);
  Put16(source.data() + kFrFlags, kFrFlagInUse);
  std::vector<uint8_t> r(1024, 0);
  NewFileRecord(r.data(), 1024, 42, source.data());
  // $STANDARD_INFORMATION with a value of 48 bytes ending in a recognisable pattern.
  uint8_t* a = r.data() + Get16(r.data() + kFrFirstAttribute);
  Put32(a + kAtType, kAttrStandardInformation);
  // 72 is the 24-byte resident header plus the 48-byte value. The attribute starts at 56, so the
  // end marker lands at 128.
  Put32(a + kAtLength, 72);
  Put32(a + kAtValueLength, 48);
  Put16(a + kAtValueOffset, 24);
  EndRecord(r.data(), Get16(r.data() + kFrFirstAttribute) + 72);
  // Bytes 510, 511 and 1022 lie in the last two bytes of the two 512-byte blocks. ProtectRecord
  // overwrites them with the sequence number, so nonzero data here shows whether the originals
  // come back.
  r[510] = 0xAB;  // protected positions hold data
  r[511] = 0xCD;
  r[1022] = 0x12;
  EXPECT_TRUE(ProtectRecord(r.data(), 1024));
  return r;
}

TEST(NtfsRecord, NewFileRecordTakesTheSourceFields) {
  // The source is filled with 0xEE and the destination with 0x55, so a field that was copied,
  // computed or cleared can be told apart by its value.
  std::vector<uint8_t> source(1024, 0xEE);
  Put16(source.data() + kFrSequence, 9);
  std::vector<uint8_t> r(1024, 0x55);
  NewFileRecord(r.data(), 1024, 77, source.data());
  EXPECT_EQ(std::memcmp(r.data(), "FILE", 4), 0);
  EXPECT_EQ(Get16(r.data() + kRecUsaOffset), 48);
  // One sequence number and a saved word for each of two 512-byte blocks make 3 entries, or 6
  // bytes.
  EXPECT_EQ(Get16(r.data() + kRecUsaCount), 3);
  EXPECT_EQ(Get16(r.data() + kFrFirstAttribute), 56);  // 48 + 6 rounded up to 8
  EXPECT_EQ(Get32(r.data() + kFrBytesAllocated), 1024u);
  EXPECT_EQ(Get32(r.data() + kFrRecordNumber), 77u);
  EXPECT_EQ(Get16(r.data() + kFrSequence), 9);
  EXPECT_EQ(Get16(r.data() + kFrUsa), 9);  // update sequence number = sequence number
  EXPECT_EQ(Get64(r.data() + kFrBaseRecord), 0xEEEEEEEEEEEEEEEEull);
  EXPECT_EQ(Get32(r.data() + 56), kAttrEnd);
  // The used size counts the end marker as 8 bytes: 56 + 8 = 64.
  EXPECT_EQ(Get32(r.data() + kFrBytesInUse), 64u);
  // The old 0x55 filling must be gone beyond the used part as well.
  EXPECT_EQ(r[1000], 0);
}

TEST(NtfsRecord, ProtectionRoundTripRestoresTheBlockEnds) {
  std::vector<uint8_t> r = ProtectedRecord();
  EXPECT_EQ(Get16(r.data() + 510), 7);  // the sequence number sits at every block end
  EXPECT_EQ(Get16(r.data() + 1022), 7);
  // Protecting again reuses the stored sequence number instead of advancing it, so the result can
  // be compared byte for byte with this copy.
  std::vector<uint8_t> protectedCopy = r;
  ASSERT_TRUE(ConvertFileRecord(r.data(), 1024));
  EXPECT_EQ(r[510], 0xAB);
  EXPECT_EQ(r[511], 0xCD);
  EXPECT_EQ(r[1022], 0x12);
  ASSERT_TRUE(ProtectRecord(r.data(), 1024));
  EXPECT_EQ(r, protectedCopy);
}

TEST(NtfsRecord, FileRecordChecks) {
  struct Case {
    const char* what;
    // Damage is applied to the protected form, as it would be read from disk. The sizes are chosen
    // against a 1024-byte record: 1032 used bytes exceed it, attributes at 50 fall inside the
    // array at 48 to 53, and an array at 508 would reach 514, over the first block's end.
    void (*damage)(std::vector<uint8_t>&);
  } cases[] = {
      {"block end differs", [](std::vector<uint8_t>& r) { r[1022] ^= 1; }},
      {"first block end differs", [](std::vector<uint8_t>& r) { r[511] ^= 0x80; }},
      {"magic", [](std::vector<uint8_t>& r) { std::memcpy(r.data(), "BAAD", 4); }},
      {"allocated size", [](std::vector<uint8_t>& r) { Put32(r.data() + kFrBytesAllocated, 4096); }},
      {"used beyond size", [](std::vector<uint8_t>& r) { Put32(r.data() + kFrBytesInUse, 1032); }},
      {"attributes inside the array", [](std::vector<uint8_t>& r) { Put16(r.data() + kFrFirstAttribute, 50); }},
      {"array count", [](std::vector<uint8_t>& r) { Put16(r.data() + kRecUsaCount, 4); }},
      {"array outside the first block", [](std::vector<uint8_t>& r) { Put16(r.data() + kRecUsaOffset, 508); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> r = ProtectedRecord();
    c.damage(r);
    std::vector<uint8_t> before = r;
    EXPECT_FALSE(ConvertFileRecord(r.data(), 1024)) << c.what;
    // With the second block end damaged, the first is still good. Equality here therefore requires
    // checking both ends before restoring either.
    EXPECT_EQ(r, before) << c.what << ": a refused record is left as it was";
  }
  // The same record without damage must pass, which ties the refusals above to the damage.
  std::vector<uint8_t> ok = ProtectedRecord();
  EXPECT_TRUE(ConvertFileRecord(ok.data(), 1024));
}

TEST(NtfsRecord, IndexRecordChecks) {
  auto make = [] {
    std::vector<uint8_t> r(4096, 0);
    std::memcpy(r.data(), "INDX", 4);
    Put16(r.data() + kRecUsaOffset, 40);
    Put16(r.data() + kRecUsaCount, 9);
    // Offsets in the index header count from the header itself, at byte 24. Entries at 40
    // therefore start at byte 64, after the array, whose 18 bytes from 40 end at 58.
    Put32(r.data() + kIxHeader + kIhEntriesOffset, 40);
    Put32(r.data() + kIxHeader + kIhIndexLength, 56);
    // The allocated size leaves out the 24 bytes before the index header: 4096 - 24 = 4072.
    Put32(r.data() + kIxHeader + kIhAllocatedSize, 4072);
    Put16(r.data() + kIxUsa, 3);
    EXPECT_TRUE(ProtectRecord(r.data(), 4096));
    return r;
  };
  std::vector<uint8_t> ok = make();
  EXPECT_TRUE(ConvertIndexRecord(ok.data(), 4096));
  struct Case {
    const char* what;
    // A count of 3 would suit a 1024-byte record, not 4096 bytes with 8 blocks. Byte 3070 is 6 *
    // 512 - 2, so the damaged end belongs to a block in the middle of the record.
    void (*damage)(std::vector<uint8_t>&);
  } cases[] = {
      {"magic", [](std::vector<uint8_t>& r) { r[0] = 'X'; }},
      {"allocated + 24 != size", [](std::vector<uint8_t>& r) { Put32(r.data() + kIxHeader + kIhAllocatedSize, 2048); }},
      {"used beyond allocated", [](std::vector<uint8_t>& r) { Put32(r.data() + kIxHeader + kIhIndexLength, 4080); }},
      {"count", [](std::vector<uint8_t>& r) { Put16(r.data() + kRecUsaCount, 3); }},
      {"block end", [](std::vector<uint8_t>& r) { r[3070] ^= 0xFF; }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> r = make();
    c.damage(r);
    EXPECT_FALSE(ConvertIndexRecord(r.data(), 4096)) << c.what;
  }
}

TEST(NtfsRecord, AttributeWalkStopsAtDamage) {
  std::vector<uint8_t> r = ProtectedRecord();
  // The walk reads attributes from the converted record, where the block ends hold data again.
  ASSERT_TRUE(ConvertFileRecord(r.data(), 1024));
  std::vector<uint32_t> offsets;
  ASSERT_TRUE(ListAttributes(r.data(), 1024, offsets));
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(FindAttribute(r.data(), 1024, kAttrStandardInformation, u""), 56u);
  // 0 means not found. It cannot be confused with a real result because offset 0 is the record
  // header.
  EXPECT_EQ(FindAttribute(r.data(), 1024, kAttrData, u""), 0u);
  uint8_t* a = r.data() + 56;
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    // True for a field of 16 bits; writing 32 bits there would also overwrite its neighbour.
    bool u16;
  } cases[] = {
      {"length beyond the used size", kAtLength, 2000, false},
      {"length below the header", kAtLength, 16, false},
      {"value beyond the attribute", kAtValueLength, 100, false},
      {"name beyond the attribute", kAtNameOffset, 70, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> copy = r;
    uint8_t* p = copy.data() + 56 + c.at;
    if (c.u16)
      Put16(p, static_cast<uint16_t>(c.value));
    else
      Put32(p, c.value);
    // A name offset matters when there is a name. Four UTF-16 characters from 70 end at 78, past
    // the attribute's 72 bytes.
    if (c.at == kAtNameOffset) copy[56 + kAtNameLength] = 4;
    EXPECT_FALSE(ListAttributes(copy.data(), 1024, offsets)) << c.what;
  }
  // A zero length ends the walk without error.
  Put32(a + kAtLength, 0);
  EXPECT_TRUE(ListAttributes(r.data(), 1024, offsets));
  // The vector still held an offset from the earlier successful walk, so being empty also shows
  // that the list is reset on each call.
  EXPECT_TRUE(offsets.empty());
}

TEST(NtfsRecord, ReplaceResidentValueMovesTheFollowingAttributes) {
  std::vector<uint8_t> r(1024, 0);
  std::vector<uint8_t> source(1024, 0);
  NewFileRecord(r.data(), 1024, 1, source.data());
  uint32_t pos = 56;
  for (uint32_t type : {0x20u, 0x30u}) {
    uint8_t* a = r.data() + pos;
    Put32(a + kAtType, type);
    Put32(a + kAtLength, 48);
    Put32(a + kAtValueLength, 24);
    Put16(a + kAtValueOffset, 24);
    // Each value is filled with its own type number, so the second one can be recognised after it
    // has moved.
    std::memset(a + 24, static_cast<int>(type), 24);
    pos += 48;
  }
  EndRecord(r.data(), pos);
  const uint8_t shorter[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The first attribute shrinks from 48 to 24 + 8 = 32 bytes. The second therefore moves from 104
  // to 88, and the end marker from 152 to 136, giving a used size of 144.
  ASSERT_TRUE(ReplaceResidentValue(r.data(), 1024, 56, shorter, 8));
  EXPECT_EQ(Get32(r.data() + 56 + kAtLength), 32u);
  EXPECT_EQ(Get32(r.data() + 88 + kAtType), 0x30u);
  EXPECT_EQ(r[88 + 24], 0x30);
  EXPECT_EQ(Get32(r.data() + 88 + 48), kAttrEnd);
  EXPECT_EQ(Get32(r.data() + kFrBytesInUse), 88u + 48 + 8);
  std::vector<uint8_t> huge(2000, 1);
  std::vector<uint8_t> before = r;
  // With its 24-byte header a value of 1000 bytes needs 1024, which cannot fit behind the 56 bytes
  // of record header. The record must stay as it was, including the attribute that would have
  // moved.
  EXPECT_FALSE(ReplaceResidentValue(r.data(), 1024, 56, huge.data(), 1000));
  EXPECT_EQ(r, before);
}

TEST(NtfsRecord, AttributeListKeepsTheEntriesWhoseAttributesRemain) {
  // Two records: the base holds $STANDARD_INFORMATION (id 0), the extension a $DATA (id 3).
  std::vector<uint8_t> base(1024, 0), ext(1024, 0), source(1024, 0);
  NewFileRecord(base.data(), 1024, 40, source.data());
  NewFileRecord(ext.data(), 1024, 41, source.data());
  auto put = [](std::vector<uint8_t>& r, uint32_t type, uint16_t id) {
    const uint32_t at = Get16(r.data() + kFrFirstAttribute);
    Put32(r.data() + at + kAtType, type);
    Put32(r.data() + at + kAtLength, 24);
    // The id ties an attribute to its list entry, together with the type and the number of the
    // record holding it.
    Put16(r.data() + at + kAtId, id);
    EndRecord(r.data(), at + 24);
  };
  put(base, kAttrStandardInformation, 0);
  put(ext, kAttrData, 3);
  std::vector<uint8_t> list;
  auto entry = [&](uint32_t type, uint64_t record, uint16_t id) {
    std::vector<uint8_t> e(32, 0);
    Put32(e.data() + kAlType, type);
    Put16(e.data() + kAlLength, 32);
    e[kAlNameOffset] = 26;
    // A file reference keeps the record number in the low 48 bits and a sequence number, here 1,
    // in the top 16.
    Put64(e.data() + kAlReference, record | (uint64_t{1} << 48));
    Put16(e.data() + kAlId, id);
    list.insert(list.end(), e.begin(), e.end());
  };
  entry(kAttrStandardInformation, 40, 0);
  entry(kAttrData, 41, 3);
  entry(kAttrIndexAllocation, 41, 4);  // dropped by the copy
  std::vector<std::pair<uint64_t, const uint8_t*>> records = {{40, base.data()}, {41, ext.data()}};
  std::vector<uint8_t> kept;
  ASSERT_TRUE(FilterAttributeList(list, records, 1024, kept));
  // The two surviving entries take 32 bytes each and are copied unchanged, in their old order.
  EXPECT_EQ(kept, std::vector<uint8_t>(list.begin(), list.begin() + 64));
  list.resize(64);
  // False here means that the list needs no change, so a caller must not take it as proof of
  // damage.
  EXPECT_FALSE(FilterAttributeList(list, records, 1024, kept)) << "nothing to leave out";
  std::vector<AttrListItem> items;
  ASSERT_TRUE(ParseAttributeList(list.data(), list.size(), items));
  // The base record is left out of the result, although an entry names it too.
  EXPECT_EQ(ExtensionRecordNumbers(items, 40), std::vector<uint64_t>{41});
  Put16(list.data() + 32 + kAlLength, 100);  // an entry running past the list
  EXPECT_FALSE(ParseAttributeList(list.data(), list.size(), items));
}

// ---- Data runs ---------------------------------------------------------------------------------

std::vector<uint8_t> Attribute(uint64_t start, uint64_t last, std::vector<uint8_t> runs, uint32_t runsOffset = 64) {
  // The 8 extra zero bytes act as a terminator when the caller gives none, so a test for a missing
  // terminator has to cut them off.
  std::vector<uint8_t> a(runsOffset + runs.size() + 8, 0);
  Put32(a.data() + kAtType, kAttrData);
  Put32(a.data() + kAtLength, static_cast<uint32_t>(a.size()));
  a[kAtNonResident] = 1;
  Put64(a.data() + kAtStartVcn, start);
  Put64(a.data() + kAtLastVcn, last);
  Put16(a.data() + kAtRunsOffset, static_cast<uint16_t>(runsOffset));
  Put64(a.data() + kAtDataSize, 12345);
  if (!runs.empty()) std::memcpy(a.data() + runsOffset, runs.data(), runs.size());
  return a;
}

TEST(NtfsRuns, DecodeTable) {
  struct Case {
    const char* what;
    // Both are inclusive, so the runs must cover last - start + 1 clusters. An empty attribute has
    // last one below start, which wraps to all ones when start is 0.
    uint64_t start, last;
    // The low half of a header byte gives the number of length bytes, the high half the number of
    // delta bytes. Deltas are signed: after 0x40, 0xF0 means -16 and leads to 0x30. A sparse run
    // has no delta and leaves the base alone, so 0x10 followed by a sparse run and a delta of 5
    // gives 0x15.
    std::vector<uint8_t> runs;
    RunsError error;
    std::vector<ClusterRun> expect;
    // The volume's cluster count, with 0 switching the check off. Eight clusters from 0x40 end at
    // 0x48, so a limit of 0x48 accepts them and 0x45 does not.
    uint64_t limit = 0;
  } cases[] = {
      {"one run", 0, 7, {0x11, 8, 0x40, 0}, RunsError::kNone, {{8, 0x40}}},
      {"negative delta", 0, 5, {0x11, 2, 0x40, 0x11, 4, 0xF0, 0}, RunsError::kNone, {{2, 0x40}, {4, 0x30}}},
      {"sparse run", 0, 9, {0x11, 2, 0x10, 0x01, 5, 0x11, 3, 0x05, 0}, RunsError::kNone,
       {{2, 0x10}, {5, kSparseCluster}, {3, 0x15}}},
      {"two-byte length", 0, 0x1FF, {0x12, 0x00, 0x02, 0x09, 0}, RunsError::kNone, {{0x200, 9}}},
      {"later extent", 100, 103, {0x11, 4, 0x20, 0}, RunsError::kNone, {{4, 0x20}}},
      {"empty", ~0ull, ~0ull, {0}, RunsError::kNone, {}},
      {"empty from vcn 0", 0, ~0ull, {0}, RunsError::kNone, {}},
      {"last < start", 5, 4, {0x11, 1, 1, 0}, RunsError::kLastBeforeStart, {}},
      {"runs cover less", 0, 9, {0x11, 8, 0x40, 0}, RunsError::kDamaged, {}},
      {"runs cover more", 0, 3, {0x11, 8, 0x40, 0}, RunsError::kDamaged, {}},
      {"zero length", 0, 0, {0x10, 0}, RunsError::kDamaged, {}},
      {"negative length", 0, 0, {0x11, 0xFF, 0x01, 0}, RunsError::kDamaged, {}},
      {"negative lcn", 0, 1, {0x11, 2, 0xF0, 0}, RunsError::kDamaged, {}},
      {"ends past the volume", 0, 7, {0x11, 8, 0x40, 0}, RunsError::kDamaged, {}, 0x45},
      {"inside the volume", 0, 7, {0x11, 8, 0x40, 0}, RunsError::kNone, {{8, 0x40}}, 0x48},
      {"more clusters than an attribute maps", 0, kMaxAttributeClusters, {0x01, 0x01, 0}, RunsError::kDamaged, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> a = Attribute(c.start, c.last, c.runs);
    ClusterList list;
    EXPECT_EQ(DecodeRuns(a.data(), static_cast<uint32_t>(a.size()), list, c.limit), c.error) << c.what;
    if (c.error != RunsError::kNone) continue;
    // The decoded list covers just this extent: VCNs 100 to 103 give a single run of 4 with
    // nothing in front.
    ASSERT_EQ(list.Runs().size(), c.expect.size()) << c.what;
    for (size_t i = 0; i < c.expect.size(); ++i) {
      EXPECT_EQ(list.Runs()[i].length, c.expect[i].length) << c.what;
      EXPECT_EQ(list.Runs()[i].first, c.expect[i].first) << c.what;
    }
    EXPECT_EQ(list.byteSize, 12345u);
  }
}

TEST(NtfsRuns, DecodeRefusesRunsPastTheAttribute) {
  // No terminator inside the attribute.
  std::vector<uint8_t> a = Attribute(0, 7, {0x11, 8, 0x40});
  // This removes the zero padding, so the three run bytes end exactly at the attribute's end.
  a.resize(64 + 3);
  Put32(a.data() + kAtLength, 67);
  ClusterList list;
  EXPECT_EQ(DecodeRuns(a.data(), 67, list, 0), RunsError::kDamaged);
  // Runs offset beyond the attribute.
  std::vector<uint8_t> b = Attribute(0, 7, {0x11, 8, 0x40, 0});
  // The whole attribute is 64 + 4 + 8 = 76 bytes long, so an offset of 200 is rejected before a
  // run is read.
  Put16(b.data() + kAtRunsOffset, 200);
  EXPECT_EQ(DecodeRuns(b.data(), static_cast<uint32_t>(b.size()), list, 0), RunsError::kOffsetTooLarge);
  // A run whose value bytes cross the attribute's end.
  std::vector<uint8_t> c = Attribute(0, 7, {0x48, 8});
  // Header 0x48 asks for 8 length and 4 delta bytes. From offset 64 these 13 bytes would end at
  // 77, but the attribute has 74.
  EXPECT_EQ(DecodeRuns(c.data(), static_cast<uint32_t>(c.size()), list, 0), RunsError::kDamaged);
}

TEST(NtfsRuns, EncodeUsesTheFewestSignedBytes) {
  struct Case {
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // (first, length)
    std::vector<uint8_t> bytes;
  } cases[] = {
      {{{0x40, 8}}, {0x11, 0x08, 0x40, 0}},
      {{{0x80, 8}}, {0x21, 0x08, 0x80, 0x00, 0}},           // 0x80 needs a second byte for its sign
      {{{0x10, 0x80}}, {0x12, 0x80, 0x00, 0x10, 0}},        // so does a length of 0x80
      {{{0x100, 1}, {0x10, 1}}, {0x21, 1, 0x00, 0x01, 0x21, 1, 0x10, 0xFF, 0}},  // delta -0xF0
      {{{kSparseCluster, 16}, {5, 2}}, {0x01, 16, 0x11, 2, 5, 0}},
      {{}, {0}},
  };
  for (const Case& c : cases) {
    ClusterList list;
    for (auto [first, length] : c.runs) list.Append(first, length);
    std::vector<uint8_t> a = Attribute(0, 0, {}, 64);
    // The filling shows that the encoder writes its own terminator: in the nine-byte case it falls
    // on offset 72, the first 0xCC byte.
    a.resize(256, 0xCC);
    ASSERT_TRUE(EncodeRuns(list, a.data(), 256));
    EXPECT_EQ(EncodedRunsSize(list), c.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 64, a.begin() + 64 + c.bytes.size()), c.bytes);
    // The length is rounded up to a multiple of 8. With 5 run bytes, 64 + 5 = 69 becomes 72; with
    // 9 it becomes 80.
    EXPECT_EQ(Get32(a.data() + kAtLength), (64 + c.bytes.size() + 7) / 8 * 8);
    // Decoding gives the runs back.
    Put64(a.data() + kAtLastVcn, list.ClusterCount() - 1);
    ClusterList back;
    ASSERT_EQ(DecodeRuns(a.data(), 256, back, 0), RunsError::kNone);
    EXPECT_EQ(back.ClusterCount(), list.ClusterCount());
    ASSERT_EQ(back.Runs().size(), list.Runs().size());
    for (size_t i = 0; i < list.Runs().size(); ++i) EXPECT_EQ(back.Runs()[i].first, list.Runs()[i].first);
  }
}

TEST(NtfsRuns, EncodeRefusesRunsThatDoNotFit) {
  ClusterList list;
  // The clusters are not adjacent, so each needs its own run. The first takes 4 bytes, the other
  // 19 take 3 each, and the terminator makes 62, while a limit of 96 leaves 32 after the header.
  for (uint64_t i = 0; i < 20; ++i) list.Append(1000 + 3 * i, 1);
  std::vector<uint8_t> a = Attribute(0, 0, {}, 64);
  a.resize(128, 0);
  std::vector<uint8_t> before = a;
  EXPECT_FALSE(EncodeRuns(list, a.data(), 96));
  EXPECT_EQ(a, before);
}

TEST(NtfsRuns, SetSingleRunAndSparseRun) {
  std::vector<uint8_t> a = Attribute(0, 99, {0x11, 100, 5, 0});
  a.resize(128, 0);
  // A nonzero initialized size, however small, is raised to the new data size; the second half of
  // the test covers 0.
  Put64(a.data() + kAtInitializedSize, 1);
  ASSERT_TRUE(SetSingleRun(a.data(), 128, 4096, 0x1234, 10000));
  EXPECT_EQ(Get64(a.data() + kAtStartVcn), 0u);
  // 10000 bytes need three clusters of 4096, so the last VCN is 2 and the allocation 12288.
  EXPECT_EQ(Get64(a.data() + kAtLastVcn), 2u);
  EXPECT_EQ(Get64(a.data() + kAtAllocatedSize), 12288u);
  EXPECT_EQ(Get64(a.data() + kAtDataSize), 10000u);
  EXPECT_EQ(Get64(a.data() + kAtInitializedSize), 10000u);
  ClusterList list;
  ASSERT_EQ(DecodeRuns(a.data(), 128, list, 0), RunsError::kNone);
  ASSERT_EQ(list.Runs().size(), 1u);
  EXPECT_EQ(list.Runs()[0].first, 0x1234u);
  // A sparse run keeps an initialized size of 0.
  Put64(a.data() + kAtInitializedSize, 0);
  ASSERT_TRUE(SetSingleRun(a.data(), 128, 4096, kSparseCluster, 4096 * 50));
  EXPECT_EQ(Get64(a.data() + kAtInitializedSize), 0u);
  ASSERT_EQ(DecodeRuns(a.data(), 128, list, 0), RunsError::kNone);
  EXPECT_EQ(list.Runs()[0].first, kSparseCluster);
  EXPECT_EQ(list.ClusterCount(), 50u);
}

TEST(NtfsRuns, FixAllocatedSizesOverTwoExtents) {
  std::vector<uint8_t> base(1024, 0), ext(1024, 0), source(1024, 0);
  NewFileRecord(base.data(), 1024, 30, source.data());
  NewFileRecord(ext.data(), 1024, 31, source.data());
  auto place = [](std::vector<uint8_t>& r, std::vector<uint8_t> a) {
    const uint32_t at = Get16(r.data() + kFrFirstAttribute);
    std::memcpy(r.data() + at, a.data(), a.size());
    EndRecord(r.data(), at + static_cast<uint32_t>(a.size()));
  };
  std::vector<uint8_t> first = Attribute(0, 9, {0x11, 10, 0x20, 0});
  Put64(first.data() + kAtAllocatedSize, 10 * 4096);
  // 30 clusters of data are more than the two extents map together, which is 20.
  Put64(first.data() + kAtDataSize, 30 * 4096);
  Put64(first.data() + kAtInitializedSize, 30 * 4096);
  std::vector<uint8_t> second = Attribute(10, 19, {0x11, 10, 0x40, 0});
  // The sizes count in the extent that starts at VCN 0. This leftover 77 must become 0, and so
  // must the data size of 12345 that Attribute() stores.
  Put64(second.data() + kAtAllocatedSize, 77);
  place(base, first);
  place(ext, second);
  // The extents are passed as whole records in VCN order, and the sum of their clusters goes into
  // the first one.
  FixAllocatedSizes({base.data(), ext.data()}, 1024, 4096);
  const uint8_t* a = base.data() + 56;
  EXPECT_EQ(Get64(a + kAtAllocatedSize), 20u * 4096);
  EXPECT_EQ(Get64(a + kAtDataSize), 20u * 4096);  // lowered to the allocation
  EXPECT_EQ(Get64(a + kAtInitializedSize), 20u * 4096);
  const uint8_t* b = ext.data() + 56;
  EXPECT_EQ(Get64(b + kAtAllocatedSize), 0u);
  EXPECT_EQ(Get64(b + kAtDataSize), 0u);
}

// ---- Boot sector -------------------------------------------------------------------------------

std::vector<uint8_t> BootSector(uint16_t bps, uint8_t spc, uint8_t frs, uint8_t irs) {
  std::vector<uint8_t> b(512, 0);
  std::memcpy(b.data() + kBootOem, "NTFS    ", 8);
  Put16(b.data() + kBootBytesPerSector, bps);
  b[kBootSectorsPerCluster] = spc;
  // The record size bytes are signed. A positive value counts clusters, a negative one is a power
  // of two in bytes: 0xF6 is -10, so 1024.
  b[kBootFileRecordSize] = frs;
  b[kBootIndexRecordSize] = irs;
  Put64(b.data() + kBootTotalSectors, 2000000);
  Put64(b.data() + kBootMftCluster, 4);
  Put64(b.data() + kBootMftMirrorCluster, 1000);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

TEST(NtfsBoot, ReadTable) {
  struct Case {
    uint16_t bps;
    // These are raw bytes from the sector. The same record size can be written both ways: with
    // 512-byte clusters, 2 gives 1024 bytes just as 0xF6 does.
    uint8_t spc, frs, irs;
    bool ok;
    uint32_t bpc, fileRecord, indexRecord;
  } cases[] = {
      {512, 8, 0xF6, 1, true, 4096, 1024, 4096},
      {512, 1, 2, 8, true, 512, 1024, 4096},
      {4096, 1, 1, 1, true, 4096, 4096, 4096},
      {512, 128, 0xF6, 0xF4, true, 65536, 1024, 4096},
      {512, 0xF8, 0xF6, 0xF4, true, 131072, 1024, 4096},  // 2^8 sectors per cluster
      {512, 0, 0xF6, 1, false, 0, 0, 0},
      {512, 3, 0xF6, 1, false, 0, 0, 0},
      {500, 8, 0xF6, 1, false, 0, 0, 0},
      {512, 8, 0xE0, 1, false, 0, 0, 0},  // 2^32-byte records
      {512, 8, 0, 1, false, 0, 0, 0},     // a 1-byte record
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = BootSector(c.bps, c.spc, c.frs, c.irs);
    NtfsBootInfo info;
    EXPECT_EQ(ReadNtfsBoot(b.data(), info), c.ok) << int(c.spc) << " " << int(c.frs);
    if (!c.ok) continue;
    EXPECT_EQ(info.bytesPerCluster, c.bpc);
    EXPECT_EQ(info.fileRecordSize, c.fileRecord);
    EXPECT_EQ(info.indexRecordSize, c.indexRecord);
    EXPECT_EQ(info.mftCluster, 4u);
    // The sector count is converted to clusters: 2000000 sectors of 512 bytes make 250000 clusters
    // of 4096.
    EXPECT_EQ(info.clusters, 2000000ull * c.bps / c.bpc);
  }
  // The geometry equals that of the first accepted row, so the refusal rests on the OEM name.
  std::vector<uint8_t> fat = BootSector(512, 8, 0xF6, 1);
  std::memcpy(fat.data() + kBootOem, "MSDOS5.0", 8);
  NtfsBootInfo info;
  EXPECT_FALSE(ReadNtfsBoot(fat.data(), info));
}

TEST(NtfsBoot, TargetGeometryAndRecordSizeBytes) {
  NtfsBootInfo source;
  source.bytesPerCluster = 4096;
  source.fileRecordSize = 1024;
  source.indexRecordSize = 4096;
  FsGeometry t;
  NtfsTargetGeometry(source, 512, t);
  EXPECT_EQ(t.bytesPerCluster, 4096u);
  EXPECT_EQ(t.fileRecordSize, 1024u);
  EXPECT_EQ(t.indexRecordSize, 4096u);
  EXPECT_EQ(EncodeRecordSizeByte(1024, 4096), 0xF6);  // -10
  EXPECT_EQ(EncodeRecordSizeByte(4096, 4096), 1);
  // A record at least as large as a cluster is stored as a cluster count, 4096 / 512 = 8; a
  // smaller one needs the negative power.
  EXPECT_EQ(EncodeRecordSizeByte(4096, 512), 8);
  EXPECT_EQ(EncodeRecordSizeByte(4096, 65536), 0xF4);
  // A source with larger records keeps them, so that every source record fits its copy.
  source.fileRecordSize = 4096;
  NtfsTargetGeometry(source, 512, t);
  EXPECT_EQ(t.fileRecordSize, 4096u);
  // Index VCNs count clusters, or sectors when a cluster is larger than an index record.
  EXPECT_EQ(IndexVcnUnit(4096, 4096, 512), 4096u);
  // Both this case and the next give 512, but here it is the cluster size and there the sector
  // size.
  EXPECT_EQ(IndexVcnUnit(4096, 512, 512), 512u);
  EXPECT_EQ(IndexVcnUnit(4096, 65536, 512), 512u);
}

TEST(NtfsBoot, RewriteForTheTarget) {
  std::vector<uint8_t> b = BootSector(512, 8, 0xF6, 1);
  std::vector<uint8_t> before = b;
  NtfsBootTarget t;
  t.heads = 255;
  t.partitionStart = 2048;
  t.bytesPerSector = 512;
  t.bytesPerCluster = 4096;
  t.partitionSectors = 1000000;
  t.fileRecordSize = 1024;
  t.indexRecordSize = 4096;
  t.mftCluster = 3;
  t.mftMirrorCluster = 77;
  RewriteNtfsBoot(b.data(), t);
  EXPECT_EQ(Get16(b.data() + kBootHeads), 255);
  EXPECT_EQ(Get32(b.data() + kBootHiddenSectors), 2048u);
  // One sector less than the partition, because NTFS keeps the backup boot sector in the last one,
  // outside the volume's count.
  EXPECT_EQ(Get64(b.data() + kBootTotalSectors), 999999u);
  EXPECT_EQ(Get64(b.data() + kBootMftCluster), 3u);
  EXPECT_EQ(Get64(b.data() + kBootMftMirrorCluster), 77u);
  EXPECT_EQ(b[kBootFileRecordSize], 0xF6);
  EXPECT_EQ(b[kBootIndexRecordSize], 1);
  EXPECT_EQ(b[kBootSectorsPerCluster], 8);
  // From the serial number to the end of the sector, boot code and signature included, the
  // source's bytes are kept.
  EXPECT_EQ(std::memcmp(b.data() + kBootSerial, before.data() + kBootSerial, 512 - kBootSerial), 0);
  t.heads = 0;  // 0 keeps the source's heads
  std::vector<uint8_t> c = before;
  // The helper leaves the heads at 0, so a distinct value is needed to show that it is kept.
  Put16(c.data() + kBootHeads, 16);
  RewriteNtfsBoot(c.data(), t);
  EXPECT_EQ(Get16(c.data() + kBootHeads), 16);
}

}  // namespace
}  // namespace korv
