// SPDX-License-Identifier: GPL-3.0-or-later
// FAT directory records: classification, record lengths, 8.3 and long names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/fat/fatdirectory.h"
#include "platform/endian.h"

namespace korv::test {
namespace {

// Builds 32-byte directory entries in memory and checks how the fat functions classify, measure
// and name them; no disk is involved. Short lays down the 11 name bytes, the attributes at offset
// 11 and the case flags at offset 12, leaving the rest zero. EncodeLongName supplies the long-name
// entries that go in front of such an entry, and Record joins both into one 96-byte record. The
// two halves are tied by a checksum over the 11 name bytes, so a test has to pass the same short
// name to both, unless it wants a broken record.
std::vector<uint8_t> Short(const char* name11, uint8_t attributes = 0x20, uint8_t caseFlags = 0) {
  std::vector<uint8_t> e(32, 0);
  // Copies by count, not up to a terminator, so a name that begins with a zero byte still arrives
  // whole. The argument must therefore supply at least 11 bytes, blanks included.
  std::memcpy(e.data(), name11, 11);
  e[11] = attributes;
  e[12] = caseFlags;
  return e;
}

// Flag 0x08 lowers the base name and 0x10 the extension, each on its own; 0x18 lowers both.
TEST(FatDirectory, ShortNames) {
  struct Case {
    const char* name11;
    uint8_t flags;
    std::u16string expected;
  } cases[] = {
      {"README  TXT", 0x18, u"readme.txt"},
      {"README  TXT", 0x00, u"README.TXT"},
      {"README  TXT", 0x08, u"readme.TXT"},
      {"README  TXT", 0x10, u"README.txt"},
      {"FOO        ", 0x00, u"FOO"},         // no extension: no dot
      {"A       B  ", 0x00, u"A.B"},
      {"MY FILE TXT", 0x00, u"MY FILE.TXT"},  // inner spaces stay, trailing ones go
      {"\x05" "BC     TXT", 0x00, u"\u00D5BC.TXT"},  // 0x05 stands for 0xE5 (code page 850)
      {"\x90T\x90     TXT", 0x18, u"\u00C9t\u00C9.txt"},  // only ASCII letters are lowered
      {"12345678ABC", 0x18, u"12345678.abc"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> e = Short(c.name11, 0x20, c.flags);
    EXPECT_EQ(fat::DecodeShortName(e.data()), c.expected) << c.name11;
    // With no long-name entries in front, the record's name falls back to the short one, so both
    // functions must agree.
    EXPECT_EQ(fat::RecordName(e.data(), 32), c.expected) << c.name11;
  }
}

// The first byte decides whether an entry is free (0x00 or 0xE5); otherwise the attributes decide.
// A long-name entry also carries the volume bit 0x08, yet must count neither as a label nor as in
// use. Dot entries are in use as well, so these classes overlap.
TEST(FatDirectory, EntryClasses) {
  struct Case {
    const char* name11;
    uint8_t attributes;
    bool free, label, dot, inUse;
  } cases[] = {
      {"FILE    TXT", 0x20, false, false, false, true},
      {"\xE5ILE    TXT", 0x20, true, false, false, false},
      {"\0ILE    TXT", 0x20, true, false, false, false},
      {"MYDISK     ", 0x08, false, true, false, false},
      {"MYDISK     ", 0x28, false, true, false, false},  // label with the archive bit
      {"ODD        ", 0x18, false, false, false, true},  // directory and volume bits: not a label
      {"AB         ", 0x0F, false, false, false, false},  // long-name entry
      {".          ", 0x10, false, false, true, true},
      {"..         ", 0x10, false, false, true, true},
      {".HIDDEN    ", 0x10, false, false, false, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> e = Short(c.name11, c.attributes);
    // For the name starting with a zero byte the failure text is empty, because streaming stops at
    // the first zero.
    EXPECT_EQ(fat::IsFreeEntry(e.data()), c.free) << c.name11;
    EXPECT_EQ(fat::IsLabelEntry(e.data()), c.label) << c.name11;
    EXPECT_EQ(fat::IsDotEntry(e.data()), c.dot) << c.name11;
    EXPECT_EQ(fat::IsInUseShortEntry(e.data()), c.inUse) << c.name11;
  }
}

TEST(FatDirectory, LongNameEntryBytes) {
  const char* shortName = "A       B  ";
  std::vector<uint8_t> lfn = fat::EncodeLongName(u"a.b", reinterpret_cast<const uint8_t*>(shortName));
  ASSERT_EQ(lfn.size(), 32u);
  EXPECT_EQ(lfn[0], 0x41);   // ordinal 1, last
  EXPECT_EQ(lfn[11], 0x0F);  // long-name attributes
  EXPECT_EQ(lfn[12], 0);
  EXPECT_EQ(lfn[13], fat::ShortNameChecksum(reinterpret_cast<const uint8_t*>(shortName)));
  EXPECT_EQ(Get16(&lfn[26]), 0);
  // Three name units, one zero terminator, then 0xFFFF in the nine places left over.
  const uint16_t units[13] = {'a', '.', 'b', 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  // The 13 units sit in three runs: five from offset 1, six from 14 and two from 28. The gaps hold
  // the attribute, type and checksum bytes (11 to 13) and the cluster field (26 and 27).
  const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(Get16(&lfn[offsets[i]]), units[i]) << i;
  // The checksum rotates right and adds: a different short name gives a different sum.
  EXPECT_NE(fat::ShortNameChecksum(reinterpret_cast<const uint8_t*>("A       C  ")),
            fat::ShortNameChecksum(reinterpret_cast<const uint8_t*>(shortName)));
}

TEST(FatDirectory, LongNamesRoundTrip) {
  const std::u16string names[] = {
      u"x",
      u"twelve chars",
      u"thirteen char",              // exactly one entry, no terminator
      u"fourteen chars",
      u"Grüße und Küsse.txt",
      u"日本語のファイル名.dat",
      u"emoji \U0001F600 pair",      // a surrogate pair
      std::u16string(26, u'z'),      // exactly two entries
      std::u16string(255, u'L'),     // the longest name: 20 entries
  };
  const char* shortName = "LONGNA~1TXT";
  for (const std::u16string& name : names) {
    std::vector<uint8_t> rec = fat::EncodeLongName(name, reinterpret_cast<const uint8_t*>(shortName));
    // Rounds up to whole entries, counting UTF-16 units: 13 units give 25 / 13 = 1, 14 give 2 and
    // 255 give 267 / 13 = 20. The emoji name has 13 units because its surrogate pair counts as
    // two, so it fills one entry exactly.
    const size_t entries = (name.size() + 12) / 13;
    ASSERT_EQ(rec.size(), entries * 32);
    std::vector<uint8_t> s = Short(shortName);
    // The encoder returns only the long-name entries; the record is complete once the short entry
    // they belong to follows them.
    rec.insert(rec.end(), s.begin(), s.end());
    EXPECT_EQ(fat::RecordLength(rec.data(), rec.size()), rec.size());
    EXPECT_EQ(fat::RecordName(rec.data(), static_cast<uint32_t>(rec.size())), name);
  }
  EXPECT_TRUE(fat::EncodeLongName(u"", reinterpret_cast<const uint8_t*>(shortName)).empty());
  // 256 units would still divide into 20 entries, so this limit is on the name's length and not on
  // the entry count.
  EXPECT_TRUE(fat::EncodeLongName(std::u16string(256, u'x'), reinterpret_cast<const uint8_t*>(shortName)).empty());
}

// A two-entry long name for "SHORT   TXT" followed by its short entry.
std::vector<uint8_t> Record() {
  const char* shortName = "SHORT   TXT";
  // 21 units need two entries. The last part comes first, at offset 0, then ordinal 1 at 32 and
  // the short entry at 64; the changes in RecordLengths rely on these offsets.
  std::vector<uint8_t> rec =
      fat::EncodeLongName(u"a name that needs two", reinterpret_cast<const uint8_t*>(shortName));
  std::vector<uint8_t> s = Short(shortName);
  rec.insert(rec.end(), s.begin(), s.end());
  return rec;
}

// Three outcomes are told apart: 96 for an intact record, 0 when the bytes left cannot hold it,
// and 32 when the chain is broken and its first entry has to be stepped over alone.
TEST(FatDirectory, RecordLengths) {
  struct Case {
    const char* what;
    void (*change)(std::vector<uint8_t>&);
    uint64_t remaining;  // 0: the whole record
    uint32_t expected;
  } cases[] = {
      {"whole record", [](std::vector<uint8_t>&) {}, 0, 96},
      {"runs past the buffer", [](std::vector<uint8_t>&) {}, 95, 0},
      {"less than an entry left", [](std::vector<uint8_t>&) {}, 31, 0},
      {"ordinal out of order", [](std::vector<uint8_t>& r) { r[32] = 3; }, 0, 32},
      {"count 0", [](std::vector<uint8_t>& r) { r[0] = 0x40; }, 0, 32},
      {"count above 20", [](std::vector<uint8_t>& r) { r[0] = 0x40 | 21; }, 0, 32},
      {"checksum differs", [](std::vector<uint8_t>& r) { r[64] = 'X'; }, 0, 32},
      {"short entry deleted", [](std::vector<uint8_t>& r) { r[64] = 0xE5; }, 0, 32},
      {"middle entry not a long-name entry", [](std::vector<uint8_t>& r) { r[32 + 11] = 0x20; }, 0, 32},
      {"first entry deleted", [](std::vector<uint8_t>& r) { r[0] = 0xE5; }, 0, 32},
      {"middle part alone", [](std::vector<uint8_t>& r) { r[0] = 0x02; }, 0, 32},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, since the change is made in place.
    std::vector<uint8_t> rec = Record();
    c.change(rec);
    EXPECT_EQ(fat::RecordLength(rec.data(), c.remaining ? c.remaining : rec.size()), c.expected) << c.what;
  }
  // An orphan long-name entry is a record of its own; the short entry after it reads alone.
  std::vector<uint8_t> rec = Record();
  // Changing the name after encoding leaves the old checksum in the long-name entries, so they no
  // longer belong to this short entry.
  rec[64] = 'X';
  EXPECT_EQ(fat::RecordLength(rec.data() + 64, 32), 32u);
  EXPECT_EQ(fat::RecordName(rec.data() + 64, 32), u"XHORT.TXT");
}

// The first cluster is split: the high 16 bits at offset 20, the low 16 at 26. 0x00123456 is thus
// stored as 0x0012 and 0x3456.
TEST(FatDirectory, ShortEntryFields) {
  std::vector<uint8_t> e = Short("FILE    BIN");
  fat::SetEntryFirstCluster(e.data(), 0x00123456);
  Put32(&e[28], 123456789);
  EXPECT_EQ(Get16(&e[20]), 0x0012);
  EXPECT_EQ(Get16(&e[26]), 0x3456);
  EXPECT_EQ(fat::EntryFirstCluster(e.data()), 0x00123456u);
  EXPECT_EQ(fat::EntryFileSize(e.data()), 123456789u);
  EXPECT_EQ(fat::EntryAttributes(e.data()), 0x20);
}

TEST(FatDirectory, OemText) {
  // Plain text has no 8.3 split: the inner blank stays, no dot appears after the eighth byte, and
  // only the four trailing blanks go. Byte 0x8E is Ä in code page 850.
  const uint8_t label[11] = {'D', 'A', 'T', 'E', 'N', ' ', 0x8E, ' ', ' ', ' ', ' '};
  EXPECT_EQ(fat::DecodeOemText(label, 11), u"DATEN \u00C4");
}

}  // namespace
}  // namespace korv::test
