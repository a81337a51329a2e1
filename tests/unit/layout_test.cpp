// SPDX-License-Identifier: GPL-3.0-or-later
// Partition layouts: table-sector tests, reading MBR chains and GPTs, mapping a run onto a
// target, finishing a GPT, and round trips through the table writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/cldiskcloneprocess.h"
#include "engine/jobassembly.h"
#include "engine/layout.h"
#include "engine/mbrgptformat.h"
#include "platform/crc32.h"
#include "platform/endian.h"
#include "tests/support/logcapture.h"
#include "tests/support/memdisk.h"

namespace korv {
namespace {

using test::LogCapture;
using test::MemDisk;

constexpr uint64_t kMiB = 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Builders of on-disk tables, written independently of the code under test.

struct Ent {
  // Table literals fill these fields in order: boot flag, type, start, count, marker. A literal {}
  // is therefore an unused slot with all bytes zero, and a short one such as {0, 0x07, 2048, 100}
  // leaves the CHS marker at 0.
  uint8_t boot = 0;
  uint8_t type = 0;
  uint32_t start = 0;
  uint32_t count = 0;
  uint8_t chs = 0;  // a marker stored in the three CHS bytes of both ends
};

// Clears the 16 bytes first, so the caller may pass uninitialised memory or an entry that was used
// before. The CHS marker is stored only for a nonzero count; an entry of count 0 keeps zero CHS
// bytes even if a marker was given.
void PutEnt(uint8_t* e, const Ent& x) {
  std::memset(e, 0, kMbrEntrySize);
  e[kEntBootFlag] = x.boot;
  e[kEntType] = x.type;
  Put32(e + kEntStartLba, x.start);
  Put32(e + kEntSectors, x.count);
  if (x.count != 0) {
    std::memset(e + kEntChsStart, x.chs, 3);
    std::memset(e + kEntChsEnd, x.chs, 3);
  }
}

// Rewrites just the four entries and the two signature bytes. Boot code and disk signature already
// in the sector survive, so a test can set them beforehand, and a second call on the same sector
// replaces the table and restores a signature that was damaged in between.
void WriteTable(MemDisk& d, uint64_t lba, const std::array<Ent, 4>& ents) {
  uint8_t* s = d.Sector(lba);
  std::memset(s + kMbrEntries, 0, kMbrEntriesEnd - kMbrEntries);
  for (int k = 0; k < 4; ++k) PutEnt(s + kMbrEntries + k * kMbrEntrySize, ents[k]);
  s[510] = 0x55;
  s[511] = 0xAA;
}

// Builds the in-memory form of a layout: bare 16-byte entries back to back, without the sector
// around them. The mapping tests pass this straight in as a source layout, with no disk to load it
// from.
std::vector<uint8_t> EntryBytes(const std::vector<Ent>& ents) {
  std::vector<uint8_t> out(ents.size() * kMbrEntrySize);
  for (size_t i = 0; i < ents.size(); ++i) PutEnt(out.data() + i * kMbrEntrySize, ents[i]);
  return out;
}

// The index runs over the tables in chain order, four slots per table sector. Index 3 is the last
// MBR slot, 4 and 5 are the first two slots of the first extended boot record, and 8 begins the
// second record.
uint32_t EntStart(const std::vector<uint8_t>& l, int i) { return Get32(l.data() + i * kMbrEntrySize + kEntStartLba); }
uint32_t EntCount(const std::vector<uint8_t>& l, int i) { return Get32(l.data() + i * kMbrEntrySize + kEntSectors); }
uint8_t EntType(const std::vector<uint8_t>& l, int i) { return l[i * kMbrEntrySize + kEntType]; }

// Six partitions on a disk of 16000 sectors: three primaries and an extended partition at 8000
// holding three logical drives, each behind its own extended boot record (at 8000, 10000 and
// 12000; links relative to the first record).
constexpr uint64_t kChainDisk = 16000;
void WriteSixPartitionChain(MemDisk& d) {
  WriteTable(d, 0, {{{0x80, 0x07, 2048, 1000, 1}, {0, 0x0B, 4000, 1000, 2}, {0, 0x83, 6000, 1000, 3},
                     {0, 0x0F, 8000, 8000, 0}}});
  // Two bases are in play. The drive's start 100 counts from this record, giving 8100, while the
  // link's start 2000 counts from the first record at 8000, giving 10000. The next record's link
  // of 4000 also counts from 8000, so it leads to 12000 and not to 14000.
  WriteTable(d, 8000, {{{0, 0x07, 100, 1000, 4}, {0, 0x05, 2000, 2000, 0}, {}, {}}});
  WriteTable(d, 10000, {{{0, 0x0C, 100, 1000, 5}, {0, 0x05, 4000, 2000, 0}, {}, {}}});
  WriteTable(d, 12000, {{{0, 0x06, 100, 1000, 6}, {}, {}, {}}});
}

// The CRC covers HeaderSize bytes with its own field taken as zero, so that field is cleared
// before the sum. The size comes from the header itself: after a test sets it to 520, eight bytes
// beyond the sector are read too, and the buffer has to reach that far. Call this after the last
// change to a header, or the CRC is stale.
void SealGptHeader(uint8_t* h) {
  const uint32_t size = Get32(h + kGptHeaderSize);
  Put32(h + kGptHeaderCrc, 0);
  Put32(h + kGptHeaderCrc, Crc32(h, size));
}

struct GptPart {
  uint64_t start = 0;
  // Inclusive, as in the on-disk entry: 6048 to 8047 is 2000 sectors. The similar struct of the
  // mapping tests counts sectors instead, so a length must not be put here.
  uint64_t end = 0;
  uint64_t attributes = 0;
  uint8_t tag = 0;  // marks the type and unique GUIDs and the name
};

// A GPT disk as the standard tools write it: protective MBR, primary header, array at LBA 2,
// backup array and header at the end.
void WriteGpt(MemDisk& d, const std::vector<GptPart>& parts, uint32_t protectiveCount = 0xFFFFFFFFu) {
  const uint64_t n = d.totalSectors;
  const uint32_t count = 128, size = 128;
  // 128 entries of 128 bytes take 32 sectors. On a disk of 20000 sectors the primary array fills
  // LBA 2 to 33, the usable area runs from 34 to 19966, the backup array from 19967 to 19998, and
  // the backup header is LBA 19999.
  const uint64_t a = count * size / 512;
  WriteTable(d, 0, {{{0, 0xEE, 1, protectiveCount, 0}, {}, {}, {}}});
  std::vector<uint8_t> array(count * size, 0);
  for (size_t i = 0; i < parts.size(); ++i) {
    uint8_t* e = array.data() + i * size;
    std::memset(e + kGptEntTypeGuid, 0x10 + parts[i].tag, 16);
    std::memset(e + kGptEntUniqueGuid, 0x80 + parts[i].tag, 16);
    Put64(e + kGptEntStartLba, parts[i].start);
    Put64(e + kGptEntEndLba, parts[i].end);
    Put64(e + kGptEntAttributes, parts[i].attributes);
    Put16(e + kGptEntName, 'P');
    Put16(e + kGptEntName + 2, static_cast<uint16_t>('0' + parts[i].tag));
  }
  std::memcpy(d.Sector(2), array.data(), array.size());
  std::memcpy(d.Sector(n - 1 - a), array.data(), array.size());
  uint8_t* h = d.Sector(1);
  std::memset(h, 0, 512);
  std::memcpy(h, "EFI PART", 8);
  Put32(h + kGptRevision, 0x00010000);
  Put32(h + kGptHeaderSize, 92);
  Put64(h + kGptMyLba, 1);
  Put64(h + kGptAlternateLba, n - 1);
  Put64(h + kGptFirstUsableLba, 2 + a);
  Put64(h + kGptLastUsableLba, n - 2 - a);
  std::memset(h + kGptDiskGuid, 0x5A, 16);
  Put64(h + kGptEntryLba, 2);
  Put32(h + kGptEntryCount, count);
  Put32(h + kGptEntrySize, size);
  // The array CRC lies inside the range that the header CRC covers, so it has to be stored before
  // the header is sealed.
  Put32(h + kGptArrayCrc, Crc32(array.data(), array.size()));
  SealGptHeader(h);
  uint8_t* b = d.Sector(n - 1);
  // The backup starts as a copy of the sealed primary and differs in its own LBA, the alternate
  // LBA and the array position. Those fields are under the header CRC, so the copied CRC no longer
  // matches and the backup is sealed again.
  std::memcpy(b, h, 512);
  Put64(b + kGptMyLba, n - 1);
  Put64(b + kGptAlternateLba, 1);
  Put64(b + kGptEntryLba, n - 1 - a);
  SealGptHeader(b);
}

// Boot sector of a file system of the given kind; `tableBytesZero` leaves bytes 446-509 zero
// (as mkfs.fat does), otherwise they hold boot code that is no partition table.
std::vector<uint8_t> BootSector(const char* at3, const char* at54, const char* at82, bool tableBytesZero) {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  s[1] = 0x58;
  s[2] = 0x90;
  // A null label leaves its eight bytes zero. The three places are the OEM name at offset 3, the
  // FAT12/FAT16 type label at 54 and the FAT32 type label at 82; the filler code starts at 90,
  // right behind the last of them, so it overwrites none.
  if (at3) std::memcpy(s.data() + 3, at3, 8);
  if (at54) std::memcpy(s.data() + 54, at54, 8);
  if (at82) std::memcpy(s.data() + 82, at82, 8);
  for (int i = 90; i < 446; ++i) s[i] = static_cast<uint8_t>(i * 7);
  // With 0xF4 throughout, each of the four would-be entries has a boot flag that is neither 0 nor
  // 0x80, so the sector fails as a partition table. Left zero, the same bytes read as a valid
  // table of four empty entries, and the label alone tells a file system from an empty MBR.
  if (!tableBytesZero)
    for (int i = 446; i < 510; ++i) s[i] = 0xF4;
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Table-sector tests.

TEST(MbrEntry, ValidityFollowsBootFlagAndFields) {
  // The rule behind the table: the boot flag is 0 or 0x80, and type, start and count are either
  // all nonzero or all zero. The all-zero entry passes with flag 0 alone; an active but empty
  // entry, {0x80, 0, 0, 0}, is refused.
  struct Case {
    Ent e;
    bool valid;
  } cases[] = {
      {{0x80, 0x07, 2048, 100}, true},  {{0x80, 0x00, 2048, 100}, false}, {{0x80, 0x07, 0, 100}, false},
      {{0x80, 0x07, 2048, 0}, false},   {{0x80, 0, 0, 0}, false},         {{0, 0x07, 2048, 100}, true},
      {{0, 0, 0, 0}, true},             {{0, 0x07, 0, 100}, false},       {{0, 0, 2048, 100}, false},
      {{0, 0x07, 2048, 0}, false},      {{0x01, 0x07, 2048, 100}, false}, {{0x81, 0x07, 2048, 100}, false},
  };
  for (const Case& c : cases) {
    uint8_t e[16];
    PutEnt(e, c.e);
    EXPECT_EQ(IsValidMbrEntry(e), c.valid) << "boot " << int(c.e.boot) << " type " << int(c.e.type) << " start "
                                           << c.e.start << " count " << c.e.count;
  }
}

TEST(MbrEntry, TableSectorNeedsSignatureAndFourValidEntries) {
  MemDisk d(4);
  WriteTable(d, 0, {{{0x80, 0x07, 2048, 100}, {0, 0x0C, 4096, 100}, {}, {}}});
  EXPECT_TRUE(IsValidMbr(d.Sector(0)));
  d.Sector(0)[511] = 0;
  EXPECT_FALSE(IsValidMbr(d.Sector(0)));
  // Writing the table again also restores the signature byte cleared above, so the failure that
  // follows comes from the fourth entry alone, which has a type and a count but start 0.
  WriteTable(d, 0, {{{0x80, 0x07, 2048, 100}, {}, {}, {0, 0x0C, 0, 100}}});
  EXPECT_FALSE(IsValidMbr(d.Sector(0)));
}

// The two predicates differ in the count they take. The strict one wants 0xFFFFFFFF; the
// disk-aware one also takes the disk size minus one, here 99999 for 100000 sectors. Neither 99998
// nor 0xFFFFFFFE passes either of them, and a second used entry in any slot tried here rules the
// sector out.
TEST(ProtectiveMbr, DefinitionAndTheDiskSizedCount) {
  struct Case {
    std::array<Ent, 4> ents;
    uint64_t diskSectors;
    bool protective;         // IsProtectiveMbr
    bool protectiveForDisk;  // IsProtectiveMbrForDisk
  } cases[] = {
      {{{{0, 0xEE, 1, 0xFFFFFFFFu}, {}, {}, {}}}, 100000, true, true},
      {{{{0, 0xEE, 1, 0xFFFFFFFEu}, {}, {}, {}}}, 100000, false, false},
      {{{{0, 0xEE, 1, 99999}, {}, {}, {}}}, 100000, false, true},  // what sgdisk writes below 2 TiB
      {{{{0, 0xEE, 1, 99998}, {}, {}, {}}}, 100000, false, false},
      {{{{0, 0xEE, 2, 0xFFFFFFFFu}, {}, {}, {}}}, 100000, false, false},
      {{{{0, 0xEF, 1, 0xFFFFFFFFu}, {}, {}, {}}}, 100000, false, false},
      {{{{0, 0xEE, 1, 0xFFFFFFFFu}, {0, 0x07, 2048, 100}, {}, {}}}, 100000, false, false},  // hybrid
      {{{{0, 0xEE, 1, 0xFFFFFFFFu}, {}, {}, {0, 0x83, 2048, 100}}}, 100000, false, false},
  };
  MemDisk d(1);
  for (const Case& c : cases) {
    WriteTable(d, 0, c.ents);
    EXPECT_EQ(IsProtectiveMbr(d.Sector(0)), c.protective) << c.ents[0].count;
    EXPECT_EQ(IsProtectiveMbrForDisk(d.Sector(0), c.diskSectors), c.protectiveForDisk) << c.ents[0].count;
  }
}

TEST(GptHeader, Validity) {
  MemDisk d(1000);
  WriteGpt(d, {});
  // Two sectors are copied because the case with HeaderSize 520 computes its CRC over 520 bytes; a
  // copy of 512 bytes would be read past its end.
  std::vector<uint8_t> good(d.Sector(1), d.Sector(1) + 1024);  // the header and the sector after it
  ASSERT_TRUE(IsValidGptHeader(good.data()));

  struct Case {
    const char* name;
    std::function<void(uint8_t*)> mutate;
    bool valid;
  } cases[] = {
      {"full 512-byte header", [](uint8_t* h) { Put32(h + kGptHeaderSize, 512); SealGptHeader(h); }, true},
      {"size 520 with its CRC", [](uint8_t* h) { Put32(h + kGptHeaderSize, 520); SealGptHeader(h); }, false},
      {"size 91 with its CRC", [](uint8_t* h) { Put32(h + kGptHeaderSize, 91); SealGptHeader(h); }, false},
      {"reserved field set", [](uint8_t* h) { Put32(h + kGptReserved, 1); SealGptHeader(h); }, false},
      {"signature", [](uint8_t* h) { h[7] = 'X'; SealGptHeader(h); }, false},
      {"CRC off by one", [](uint8_t* h) { Put32(h + kGptHeaderCrc, Get32(h + kGptHeaderCrc) + 1); }, false},
      {"byte inside the header changed", [](uint8_t* h) { h[60] ^= 1; }, false},
      {"byte after HeaderSize changed", [](uint8_t* h) { h[100] ^= 1; }, true},
  };
  for (const Case& c : cases) {
    // Each case starts from the sound header, so one mutation cannot hide another. Cases that seal
    // again isolate the field check from the CRC check. Those that don't seal test the CRC's
    // reach: byte 60 lies within the 92 covered bytes and breaks the header, byte 100 lies behind
    // them and is ignored.
    std::vector<uint8_t> h = good;
    c.mutate(h.data());
    EXPECT_EQ(IsValidGptHeader(h.data()), c.valid) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// LoadLayout.

TEST(LoadLayout, SingleMbr) {
  MemDisk d(1000);
  // Set before the table is written, since that leaves bytes outside the entries alone. The loaded
  // layout is expected to be the 64 entry bytes and nothing of the sector around them.
  d.Sector(0)[kMbrDiskSignature] = 0x12;
  WriteTable(d, 0, {{{0x80, 0x07, 63, 400, 9}, {0, 0x0C, 500, 400, 8}, {}, {}}});
  LoadLayout(d);
  EXPECT_EQ(d.layoutKind, kLayoutMbr);
  EXPECT_EQ(d.entryCount, 4);
  EXPECT_EQ(d.layout, std::vector<uint8_t>(d.Sector(0) + kMbrEntries, d.Sector(0) + kMbrEntriesEnd));
}

TEST(LoadLayout, ExtendedChainWithAbsoluteStarts) {
  MemDisk d(kChainDisk);
  WriteSixPartitionChain(d);
  LoadLayout(d);
  ASSERT_EQ(d.layoutKind, kLayoutMbr);
  // The layout keeps four slots for each table sector, used or not: 4 x 4 = 16. Links and
  // containers stay in it as ordinary slots, which lets the table writer rebuild the chain from
  // it.
  ASSERT_EQ(d.entryCount, 16);  // MBR and three extended boot records
  ASSERT_EQ(d.layout.size(), 16u * kMbrEntrySize);
  const auto& l = d.layout;
  // MBR entries as they are.
  EXPECT_EQ(EntStart(l, 0), 2048u);
  EXPECT_EQ(EntStart(l, 3), 8000u);
  EXPECT_EQ(EntType(l, 3), 0x0F);
  // Logical drives relative to their own record, links relative to the first record.
  EXPECT_EQ(EntStart(l, 4), 8100u);
  EXPECT_EQ(EntCount(l, 4), 1000u);
  EXPECT_EQ(EntStart(l, 5), 10000u);
  EXPECT_EQ(EntStart(l, 8), 10100u);
  EXPECT_EQ(EntStart(l, 9), 12000u);
  EXPECT_EQ(EntStart(l, 12), 12100u);
  // Slot 13 is the link slot of the last record. It is empty, and that ends the chain.
  EXPECT_EQ(EntCount(l, 13), 0u);
  // Boot flag, type and CHS bytes are kept.
  EXPECT_EQ(l[0 * 16 + kEntBootFlag], 0x80);
  EXPECT_EQ(l[8 * 16 + kEntType], 0x0C);
  EXPECT_EQ(l[12 * 16 + kEntChsStart], 6);
  // Containers, links and empty slots are not counted as used, which leaves six of the sixteen.
  // The reported index is still the slot in the full layout: the fourth used entry is slot 4,
  // because slot 3 holds the container.
  std::vector<UsedEntry> used = UsedLayoutEntries(d);
  ASSERT_EQ(used.size(), 6u);
  EXPECT_EQ(used[3].index, 4);
  EXPECT_EQ(used[5].startLba, 12100u);
}

TEST(LoadLayout, ChainStopsOnDamageAndOutsideInput) {
  struct Case {
    const char* name;
    std::function<void(MemDisk&)> change;
    // Four for each table sector that was accepted before the walk ended. A record that can't be
    // read, lacks its signature or has an invalid entry is dropped whole: damage at 10000 leaves
    // the MBR and the record at 8000, so 8. A sound record whose link leads nowhere is kept, so
    // the bad link at 10000 gives 12.
    int entryCount;
  } cases[] = {
      {"intact chain", [](MemDisk&) {}, 16},
      // Without the loop guard these would walk on to the cap of 128 table sectors.
      {"record links back to an earlier one",
       [](MemDisk& d) { WriteTable(d, 12000, {{{0, 0x06, 100, 1000}, {0, 0x05, 2000, 2000}, {}, {}}}); }, 16},
      {"record links to itself",
       [](MemDisk& d) { WriteTable(d, 10000, {{{0, 0x0C, 100, 1000}, {0, 0x05, 2000, 2000}, {}, {}}}); }, 12},
      {"link of start 0 is an invalid entry",
       [](MemDisk& d) { WriteTable(d, 10000, {{{0, 0x0C, 100, 1000}, {0, 0x05, 0, 2000}, {}, {}}}); }, 8},
      {"link beyond the disk end",
       [](MemDisk& d) { WriteTable(d, 10000, {{{0, 0x0C, 100, 1000}, {0, 0x05, 900000, 2000}, {}, {}}}); }, 12},
      {"container beyond the disk end",
       [](MemDisk& d) { PutEnt(d.Sector(0) + kMbrEntries + 48, {0, 0x0F, 200000, 1000}); }, 4},
      {"record without signature", [](MemDisk& d) { d.Sector(12000)[510] = 0; }, 12},
      {"record with an invalid entry",
       [](MemDisk& d) { WriteTable(d, 10000, {{{0, 0x0C, 0, 1000}, {0, 0x05, 4000, 2000}, {}, {}}}); }, 8},
      {"unreadable record", [](MemDisk& d) { d.failReadLbas.insert(10000); }, 8},
      {"unreadable MBR", [](MemDisk& d) { d.failReadLbas.insert(0); }, 0},
  };
  for (const Case& c : cases) {
    MemDisk d(kChainDisk);
    WriteSixPartitionChain(d);
    c.change(d);
    // A broken chain is no error for the caller: the walk ends, the tables read so far are kept,
    // and nothing may be logged as an error. With an unreadable MBR the layout is empty and its
    // kind is none.
    LogCapture log;
    LoadLayout(d);
    EXPECT_EQ(d.entryCount, c.entryCount) << c.name;
    EXPECT_EQ(d.layout.size(), static_cast<size_t>(c.entryCount) * kMbrEntrySize) << c.name;
    EXPECT_EQ(d.layoutKind, c.entryCount ? kLayoutMbr : kLayoutNone) << c.name;
    EXPECT_TRUE(log.Errors().empty()) << c.name << "\n" << log.Dump();
  }
}

TEST(LoadLayout, AbsurdlyLongChainIsCapped) {
  MemDisk d(4000);
  WriteTable(d, 0, {{{0, 0x0F, 100, 3800}, {}, {}, {}}});
  // The records lie at 300 different places, so a guard against visiting a sector twice can't end
  // this walk, and neither can the disk end, as the last record is at 3090. What stops it is the
  // cap of 128 table sectors, the MBR included, which gives 512 slots.
  for (uint32_t i = 0; i < 300; ++i)  // record i at 100 + 10 i, linking to the next one
    WriteTable(d, 100 + 10 * i, {{{0, 0x07, 2, 5}, {0, 0x05, 10 * (i + 1), 10}, {}, {}}});
  LoadLayout(d);
  EXPECT_EQ(d.layoutKind, kLayoutMbr);
  EXPECT_EQ(d.entryCount, 4 * 128);
}

TEST(LoadLayout, AbsoluteStartBeyond32BitsEndsTheWalk) {
  MemDisk d(64);
  // The size is raised without adding storage so that the link stays within the disk: 10 +
  // 0xFFFFFFF8 = 0x100000002 is below 0x200000000. The limit of the 32-bit start field is then the
  // one reason left to stop.
  d.totalSectors = 0x200000000ull;  // only the first sectors are ever read
  WriteTable(d, 0, {{{0, 0x07, 2048, 100}, {0, 0x0F, 10, 0xF0000000u}, {}, {}}});
  // The record's link is relative to the first record and lands beyond 2^32 - 1.
  WriteTable(d, 10, {{{0, 0x07, 2, 5}, {0, 0x05, 0xFFFFFFF8u, 10}, {}, {}}});
  LoadLayout(d);
  EXPECT_EQ(d.layoutKind, kLayoutMbr);
  // The record holding the link is dropped along with it, although its own drive entry is sound,
  // because its link slot could not be stored as an absolute 32-bit start. The MBR's four slots
  // remain.
  EXPECT_EQ(d.entryCount, 4);
}

TEST(LoadLayout, DiskWithoutTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sector0;
    LayoutKind kind;
    int entryCount;
    // The type expected in the single made-up entry that stands for a file system starting at LBA
    // 0; 0 means the case has no such entry to check. The labels take precedence over the table
    // bytes: FAT with zero table bytes is still a file system, and the BitLocker name at offset 3
    // overrules the FAT32 label at 82.
    uint8_t pseudoType;
  } cases[] = {
      {"FAT12", BootSector(nullptr, "FAT12   ", nullptr, false), kLayoutNone, 1, 1},
      {"FAT16", BootSector(nullptr, "FAT16   ", nullptr, false), kLayoutNone, 1, 6},
      {"FAT32", BootSector(nullptr, nullptr, "FAT32   ", false), kLayoutNone, 1, 12},
      {"NTFS", BootSector("NTFS    ", nullptr, nullptr, false), kLayoutNone, 1, 7},
      {"exFAT", BootSector("EXFAT   ", nullptr, nullptr, false), kLayoutNone, 1, 13},
      {"FAT32 with zero table bytes", BootSector(nullptr, nullptr, "FAT32   ", true), kLayoutNone, 1, 12},
      {"FAT16 with zero table bytes", BootSector(nullptr, "FAT16   ", nullptr, true), kLayoutNone, 1, 6},
      {"BitLocker", BootSector("-FVE-FS-", nullptr, "FAT32   ", false), kLayoutNone, 0, 0},
      {"unknown boot sector", BootSector("MSWIN4.1", nullptr, nullptr, false), kLayoutNone, 0, 0},
      {"empty MBR", BootSector(nullptr, nullptr, nullptr, true), kLayoutMbr, 4, 0},
      {"blank disk", std::vector<uint8_t>(512, 0), kLayoutNone, 0, 0},
  };
  for (const Case& c : cases) {
    MemDisk d(20000);
    std::memcpy(d.Sector(0), c.sector0.data(), 512);
    LoadLayout(d);
    EXPECT_EQ(d.layoutKind, c.kind) << c.name;
    EXPECT_EQ(d.entryCount, c.entryCount) << c.name;
    EXPECT_EQ(d.layout.size(), static_cast<size_t>(c.entryCount) * kMbrEntrySize) << c.name;
    // The entry is examined only when the layout really holds one, so a wrong count is reported by
    // the checks above instead of leading to a read outside the vector. The made-up entry starts
    // at 0 and spans the whole disk.
    if (c.pseudoType != 0 && d.layout.size() == kMbrEntrySize) {
      EXPECT_EQ(EntType(d.layout, 0), c.pseudoType) << c.name;
      EXPECT_EQ(EntStart(d.layout, 0), 0u) << c.name;
      EXPECT_EQ(EntCount(d.layout, 0), 20000u) << c.name;
      EXPECT_EQ(d.layout[kEntBootFlag], 0) << c.name;
    }
  }
}

TEST(LoadLayout, PseudoEntryCountStopsAt32Bits) {
  MemDisk d(64);
  // More sectors than the 32-bit count can express. The count is expected to stop at its maximum;
  // mere truncation would give 0x80000000 and describe a much smaller volume.
  d.totalSectors = 0x180000000ull;
  std::vector<uint8_t> s = BootSector("NTFS    ", nullptr, nullptr, false);
  std::memcpy(d.Sector(0), s.data(), 512);
  LoadLayout(d);
  ASSERT_EQ(d.entryCount, 1);
  EXPECT_EQ(EntCount(d.layout, 0), 0xFFFFFFFFu);
}

TEST(LoadLayout, ReplacesAnEarlierLayout) {
  MemDisk d(kChainDisk);
  WriteSixPartitionChain(d);
  LoadLayout(d);
  ASSERT_EQ(d.entryCount, 16);
  // Wiping the MBR makes the second load find nothing. Kind, count and bytes from the first load
  // must all go, or the disk would still appear to have six partitions.
  std::memset(d.Sector(0), 0, 512);
  LoadLayout(d);
  EXPECT_EQ(d.layoutKind, kLayoutNone);
  EXPECT_EQ(d.entryCount, 0);
  EXPECT_TRUE(d.layout.empty());
}

constexpr uint64_t kGptDisk = 20000;
const std::vector<GptPart> kThreeGptParts = {
    {2048, 6047, 0, 1}, {6048, 8047, 0x8000000000000001ull, 2}, {10000, 11999, 0, 3}};

TEST(LoadLayout, Gpt) {
  // Both protective counts that occur in practice have to lead to the GPT: the maximum value and
  // the disk size minus one.
  for (uint32_t protectiveCount : {0xFFFFFFFFu, static_cast<uint32_t>(kGptDisk - 1)}) {
    MemDisk d(kGptDisk);
    WriteGpt(d, kThreeGptParts, protectiveCount);
    LoadLayout(d);
    ASSERT_EQ(d.layoutKind, kLayoutGpt) << protectiveCount;
    EXPECT_EQ(d.entryCount, 4);
    // The loaded GPT is one buffer: primary header at 0, backup header at 512, entry array at
    // 1024, together 1024 + 16384 = 17408 bytes. The mapping and finishing tests below index into
    // it by these offsets. The entry count is 4 here although three entries are in use, so it does
    // not tell the number of partitions.
    ASSERT_EQ(d.layout.size(), 1024u + 128 * 128);
    EXPECT_EQ(0, std::memcmp(d.layout.data(), d.Sector(1), 512));
    EXPECT_EQ(0, std::memcmp(d.layout.data() + 512, d.Sector(kGptDisk - 1), 512));
    EXPECT_EQ(0, std::memcmp(d.layout.data() + 1024, d.Sector(2), 128 * 128));
    std::vector<UsedEntry> used = UsedLayoutEntries(d);
    ASSERT_EQ(used.size(), 3u);
    EXPECT_EQ(used[1].startLba, 6048u);
    EXPECT_EQ(used[1].sectors, 2000u);
    EXPECT_EQ(used[1].gptAttributes, 0x8000000000000001ull);
  }
}

TEST(LoadLayout, GptThatFailsACheckIsReadAsMbr) {
  struct Case {
    const char* name;
    // A change to a header field is followed by sealing, so the field check is what fails and not
    // the CRC; the header CRC case leaves the sealing out on purpose. The limits are exact on one
    // side: the last usable LBA must be 19966 on this disk, and 19965 is refused.
    std::function<void(MemDisk&)> change;
  } cases[] = {
      {"array CRC mismatch", [](MemDisk& d) { d.Sector(2)[40] ^= 1; }},
      {"protective count 0xFFFFFFFE",
       [](MemDisk& d) { PutEnt(d.Sector(0) + kMbrEntries, {0, 0xEE, 1, 0xFFFFFFFEu}); }},
      {"header size 520 with matching CRC",
       [](MemDisk& d) { Put32(d.Sector(1) + kGptHeaderSize, 520); SealGptHeader(d.Sector(1)); }},
      {"header CRC", [](MemDisk& d) { d.Sector(1)[kGptDiskGuid] ^= 1; }},
      {"MyLBA 2", [](MemDisk& d) { Put64(d.Sector(1) + kGptMyLba, 2); SealGptHeader(d.Sector(1)); }},
      {"alternate beyond the disk",
       [](MemDisk& d) { Put64(d.Sector(1) + kGptAlternateLba, kGptDisk); SealGptHeader(d.Sector(1)); }},
      {"alternate far beyond the disk",
       [](MemDisk& d) { Put64(d.Sector(1) + kGptAlternateLba, ~0ull); SealGptHeader(d.Sector(1)); }},
      {"array at LBA 3", [](MemDisk& d) { Put64(d.Sector(1) + kGptEntryLba, 3); SealGptHeader(d.Sector(1)); }},
      {"first usable 33, inside the array",
       [](MemDisk& d) { Put64(d.Sector(1) + kGptFirstUsableLba, 33); SealGptHeader(d.Sector(1)); }},
      {"first usable past the last usable",
       [](MemDisk& d) { Put64(d.Sector(1) + kGptFirstUsableLba, kGptDisk - 32); SealGptHeader(d.Sector(1)); }},
      {"last usable one short",
       [](MemDisk& d) { Put64(d.Sector(1) + kGptLastUsableLba, kGptDisk - 1 - 33 - 1); SealGptHeader(d.Sector(1)); }},
      {"entry size 64", [](MemDisk& d) {
         // 256 entries of 64 bytes take the same 16384 bytes as 128 of 128, so the array's size,
         // place and CRC still agree and the entry size is what gets the table refused.
         Put32(d.Sector(1) + kGptEntryCount, 256);
         Put32(d.Sector(1) + kGptEntrySize, 64);
         SealGptHeader(d.Sector(1));
       }},
      {"array not whole sectors", [](MemDisk& d) {
         // Three entries are 384 bytes, less than a sector. Division by the sector size gives 0
         // sectors, and the first usable LBA is set to match that, so it can't be the cause of the
         // refusal.
         Put32(d.Sector(1) + kGptEntryCount, 3);
         Put64(d.Sector(1) + kGptFirstUsableLba, 2);
         SealGptHeader(d.Sector(1));
       }},
      {"array of 64 MiB", [](MemDisk& d) {
         // 524288 entries of 128 bytes are 64 MiB or 131072 sectors. The first usable LBA is moved
         // behind that claimed array so that it does not fall inside it.
         Put32(d.Sector(1) + kGptEntryCount, 512 * 1024);
         Put64(d.Sector(1) + kGptFirstUsableLba, 2 + 131072);
         SealGptHeader(d.Sector(1));
       }},
      {"count and size at their maximum", [](MemDisk& d) {
         // The product of the two fields is 2^64 - 2^33 + 1, which just fits 64 bits, whereas
         // 32-bit arithmetic would wrap it to 1. The table has to be refused without an attempt to
         // read an array of that size.
         Put32(d.Sector(1) + kGptEntryCount, 0xFFFFFFFFu);
         Put32(d.Sector(1) + kGptEntrySize, 0xFFFFFFFFu);
         SealGptHeader(d.Sector(1));
       }},
      {"unreadable header", [](MemDisk& d) { d.failReadLbas.insert(1); }},
      {"unreadable backup header", [](MemDisk& d) { d.failReadLbas.insert(kGptDisk - 1); }},
      {"unreadable array", [](MemDisk& d) { d.failReadLbas.insert(20); }},
  };
  for (const Case& c : cases) {
    MemDisk d(kGptDisk);
    WriteGpt(d, kThreeGptParts);
    c.change(d);
    LoadLayout(d);
    EXPECT_EQ(d.layoutKind, kLayoutMbr) << c.name;
    EXPECT_EQ(d.entryCount, 4) << c.name;
    ASSERT_EQ(d.layout.size(), 64u) << c.name;
    // The only used entry is the protective one: no source volume matches it.
    std::vector<UsedEntry> used = UsedLayoutEntries(d);
    ASSERT_EQ(used.size(), 1u) << c.name;
    EXPECT_EQ(used[0].mbrType, 0xEE) << c.name;
    EXPECT_EQ(used[0].startLba, 1u) << c.name;
  }
}

// fdisk and sfdisk start the usable area at LBA 2048; LBA 34 and any later start are sound.
TEST(LoadLayout, GptWhoseUsableAreaStartsLaterIsRead) {
  // The array ends at LBA 33, so 34 is the lowest start that doesn't overlap it, and 2048 is where
  // the first partition begins. Only the primary header is changed; the backup goes on saying 34,
  // and that difference does not make the table unreadable.
  for (uint64_t first : {34ull, 35ull, 2048ull}) {
    MemDisk d(kGptDisk);
    WriteGpt(d, kThreeGptParts);
    Put64(d.Sector(1) + kGptFirstUsableLba, first);
    SealGptHeader(d.Sector(1));
    LoadLayout(d);
    EXPECT_EQ(d.layoutKind, kLayoutGpt) << first;
    EXPECT_EQ(UsedLayoutEntries(d).size(), 3u) << first;
  }
}

// ---------------------------------------------------------------------------------------------
// MapLayoutItems.

MapItem Item(uint64_t start, uint64_t sectors, uint64_t minimumBytes, int index, uint8_t kind = kFsNtfs) {
  // minimumBytes decides how the item is treated: 0 fixes its size, another value allows resizing
  // down to it. An item of kind kFsOther is copied raw and keeps its size whatever the minimum.
  // The target fields are left for MapLayoutItems to fill in.
  MapItem it;
  it.sourceStart = start;
  it.sourceSectors = sectors;
  it.minimumBytes = minimumBytes;
  it.sourceEntryIndex = index;
  it.fsKind = kind;
  return it;
}

MapSource Source(LayoutKind kind, const std::vector<uint8_t>& layout, int32_t entryCount, bool system = false) {
  MapSource s;
  s.layoutKind = kind;
  // Only the address is stored. The vector has to outlive the returned MapSource and must not be a
  // temporary, although the const reference would accept one.
  s.layout = &layout;
  s.entryCount = entryCount;
  s.bytesPerSector = 512;
  s.isSystemDisk = system;
  return s;
}

// n primary-looking MBR source entries with distinct boot flags, types and CHS markers; items of
// 100000 sectors each with an 8 MiB minimum.
struct MbrSource {
  std::vector<uint8_t> layout;
  std::vector<MapItem> items;
};
// The entries form a flat list even for more than four partitions, with no container or links, and
// entry i belongs to item i. The starts are 110000 apart for sizes of 100000, so the source has
// gaps that the target need not reproduce.
MbrSource MakeMbrSource(int n) {
  MbrSource s;
  std::vector<Ent> ents;
  for (int i = 0; i < n; ++i) {
    const uint32_t start = 2048 + static_cast<uint32_t>(i) * 110000;
    ents.push_back({static_cast<uint8_t>(i == 0 ? 0x80 : 0), static_cast<uint8_t>(0x20 + i), start, 100000,
                    static_cast<uint8_t>(0x40 + i)});
    s.items.push_back(Item(start, 100000, 8 * kMiB, i));
  }
  while (ents.size() % 4) ents.push_back({});
  s.layout = EntryBytes(ents);
  return s;
}

TEST(MapLayoutItems, MbrPlacementAndExtendedChain) {
  for (int n : {1, 3, 4, 5, 6}) {
    SCOPED_TRACE(n);
    MbrSource src = MakeMbrSource(n);
    const uint64_t T = 2000000;
    MapResult r;
    ASSERT_TRUE(MapLayoutItems(Source(kLayoutMbr, src.layout, static_cast<int32_t>(src.layout.size() / 16)),
                               src.items, T, 512, r));
    EXPECT_EQ(r.layoutKind, kLayoutMbr);
    // Three partitions stay primary and the others become logical drives with a table each, even
    // when exactly four would fit the MBR. That makes 4 + 4 x (n - 3) slots: 8 for four
    // partitions, 16 for six, and never fewer than 4.
    const int entries = std::max(4, 4 * n - 8);
    ASSERT_EQ(r.entryCount, entries);
    ASSERT_EQ(r.layout.size(), static_cast<size_t>(entries) * 16);
    // Every partition has 2048 free sectors in front of it, and the first 2048 sectors of the disk
    // are kept free as well. The first start is therefore 4096, and the gap before a logical drive
    // is where its boot record goes.
    uint64_t expectStart = 4096;
    for (int k = 0; k < n; ++k) {
      const MapItem& it = src.items[k];
      EXPECT_EQ(it.targetStart, expectStart) << k;
      expectStart = it.targetStart + it.targetSectors + 2048;
      // Partition 3 is in slot 4, the first slot of the first record, partition 4 in slot 8 and
      // partition 5 in slot 12. The matching links are slot 3 for the container, then 5 and 9,
      // each in the table before the one it leads to.
      const int slot = k < 3 ? k : 4 * (k - 2);
      const uint8_t* e = r.layout.data() + slot * 16;
      const uint8_t* s = src.layout.data() + k * 16;
      EXPECT_EQ(Get32(e + kEntStartLba), it.targetStart) << k;
      EXPECT_EQ(Get32(e + kEntSectors), it.targetSectors) << k;
      EXPECT_EQ(0, std::memcmp(e, s, 8)) << "boot flag, CHS and type of the source entry " << k;
      if (k >= 3) {
        // Container (entry 3) or link (second slot of the previous record), 2048 sectors before.
        const int link = k == 3 ? 3 : 4 * (k - 3) + 1;
        EXPECT_EQ(EntType(r.layout, link), k == 3 ? 0x0F : 0x05) << k;
        EXPECT_EQ(EntStart(r.layout, link), it.targetStart - 2048) << k;
        // Container and links reach to the end of the target and not just to the end of their own
        // drive, so they overlap the drives that follow.
        EXPECT_EQ(EntCount(r.layout, link), T - (it.targetStart - 2048)) << k;
        EXPECT_EQ(r.layout[link * 16 + kEntBootFlag], 0) << k;
      }
    }
    // The loop added one more gap after the last partition, which is taken off again here.
    EXPECT_LE(expectStart - 2048, T);
    // Nothing else is set.
    int usedSlots = 0;
    for (int i = 0; i < entries; ++i) usedSlots += EntCount(r.layout, i) != 0;
    // One slot for each partition plus one container or link for each logical drive: six
    // partitions use 6 + 3 = 9 of the 16 slots.
    EXPECT_EQ(usedSlots, n + std::max(0, n - 3));
  }
}

TEST(MapLayoutItems, ResizingTable) {
  // Source of 400000 sectors: partitions of 200000, 100000 and 50000 sectors.
  const uint64_t srcSize[3] = {200000, 100000, 50000};
  const uint64_t minSectors[3] = {40000, 90000, 10000};
  const uint64_t S = 350000;
  struct Case {
    const char* name;
    uint64_t target;
    int raised;  // the partition that ends at its minimum after scaling (-1 none)
    int shrunk;  // the partition with the largest slack that gives back the excess (-1 none)
  } cases[] = {
      {"same size", 400000, -1, -1},
      {"60 %", 240000, 1, 0},
      {"150 %", 600000, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Ent> ents = {{0, 7, 2048, 200000}, {0, 7, 202048, 100000}, {0, 7, 302048, 50000}, {}};
    std::vector<uint8_t> layout = EntryBytes(ents);
    std::vector<MapItem> items;
    for (int i = 0; i < 3; ++i) items.push_back(Item(ents[i].start, srcSize[i], minSectors[i] * 512, i));
    MapResult r;
    ASSERT_TRUE(MapLayoutItems(Source(kLayoutMbr, layout, 4), items, c.target, 512, r));
    // What is left to share after 2048 sectors at the front and a 2048-sector gap before each of
    // the three partitions. For the 60 % target that is 231808: scaled sizes of about 132461,
    // 66230 and 33115. The second is raised to its minimum of 90000, and the excess of some 23768
    // comes out of the first, which ends near 108693.
    const uint64_t A = c.target - 2048 - 3 * 2048;
    uint64_t sum = 0;
    for (int i = 0; i < 3; ++i) {
      sum += items[i].targetSectors;
      EXPECT_GE(items[i].targetSectors, minSectors[i]) << i;
      const double scaled = static_cast<double>(srcSize[i]) * A / S;
      if (i == c.raised) {
        EXPECT_EQ(items[i].targetSectors, minSectors[i]) << i;
      } else if (i != c.shrunk) {
        EXPECT_NEAR(static_cast<double>(items[i].targetSectors), scaled, 2.0) << i;
      } else {
        EXPECT_LT(static_cast<double>(items[i].targetSectors), scaled - 1000) << i;
      }
    }
    EXPECT_LE(sum, A);
    if (c.shrunk >= 0) {
      EXPECT_EQ(sum, A) << "the excess is taken back exactly";
    }
    // Rounding down loses less than a sector for each partition, so the sum may fall short of the
    // space by at most three sectors when nothing had to be taken back.
    EXPECT_GE(sum + 3, A) << "the space is used";
    EXPECT_EQ(items[2].targetStart + items[2].targetSectors, 4096 + sum + 2 * 2048);
  }
}

TEST(MapLayoutItems, FixedAndRawPartitionsKeepTheirSizes) {
  std::vector<Ent> ents = {{0, 7, 2048, 100000}, {0, 0x83, 102048, 30000}, {0, 0x27, 132048, 20000}, {}};
  std::vector<uint8_t> layout = EntryBytes(ents);
  // Of 150000 sectors, 8192 go to the gaps and 50000 to the two partitions that keep their sizes,
  // so at most 91808 remain for the first one and it shrinks. At 400000 there is room for it to
  // grow while the other two stay as they are.
  for (uint64_t T : {150000ull, 400000ull}) {
    std::vector<MapItem> items = {Item(2048, 100000, 20000 * 512, 0),
                                  Item(102048, 30000, 30000 * 512, 1, kFsOther),  // copied raw
                                  Item(132048, 20000, 0, 2)};                      // fixed
    MapResult r;
    ASSERT_TRUE(MapLayoutItems(Source(kLayoutMbr, layout, 4), items, T, 512, r)) << T;
    EXPECT_EQ(items[1].targetSectors, 30000u) << T;
    EXPECT_EQ(items[2].targetSectors, 20000u) << T;
    if (T > 200000) {
      EXPECT_GT(items[0].targetSectors, 100000u);
    } else {
      EXPECT_LT(items[0].targetSectors, 100000u);
    }
  }
}

TEST(MapLayoutItems, EqualSlackShrinksTheFirst) {
  // Two equal partitions above their minimums and one raised to its minimum: the excess comes
  // out of the first of the two with the largest slack.
  std::vector<Ent> ents = {{0, 7, 2048, 10000}, {0, 7, 12048, 10000}, {0, 7, 22048, 10000}, {}};
  std::vector<uint8_t> layout = EntryBytes(ents);
  std::vector<MapItem> items = {Item(2048, 10000, 1000 * 512, 0), Item(12048, 10000, 1000 * 512, 1),
                                Item(22048, 10000, 9000 * 512, 2)};
  MapResult r;
  // A = 30000 - 8192 = 21808: scaled to 7269 each, the third raised to 9000, 1730 too many.
  ASSERT_TRUE(MapLayoutItems(Source(kLayoutMbr, layout, 4), items, 30000, 512, r));
  EXPECT_EQ(items[2].targetSectors, 9000u);
  EXPECT_EQ(items[1].targetSectors, 21808u * 10000 / 30000);
  // With 7269 for the second and 9000 for the third, the first is left with 5539, still well above
  // its minimum of 1000. The order of the items settles the tie, so the result is the same on each
  // run.
  EXPECT_EQ(items[0].targetSectors, 21808u - 9000 - items[1].targetSectors);
}

TEST(MapLayoutItems, MinimumThatIsNoWholeSectorIsNeverUndercut) {
  std::vector<Ent> ents = {{0, 7, 2048, 100000}, {0, 7, 102048, 100000}, {}, {}};
  std::vector<uint8_t> layout = EntryBytes(ents);
  // One byte more than 60000 sectors, so the minimum has to be rounded up to 60001. Rounded down,
  // the volume would be a byte short of what its data needs. The target is cut to fit exactly,
  // which leaves no slack to hide a wrong rounding.
  const uint64_t minBytes = 60000 * 512 + 1;
  std::vector<MapItem> items = {Item(2048, 100000, minBytes, 0), Item(102048, 100000, minBytes, 1)};
  MapResult r;
  // 60001 + 60001 sectors and the gaps fill the target exactly.
  ASSERT_TRUE(MapLayoutItems(Source(kLayoutMbr, layout, 4), items, 2 * 60001 + 3 * 2048, 512, r));
  for (const MapItem& it : items) {
    EXPECT_EQ(it.targetSectors, 60001u);
    EXPECT_GE(it.targetSectors * 512, minBytes);
  }
}

TEST(MapLayoutItems, TargetTooSmallFailsWithoutWrapping) {
  struct Case {
    const char* name;
    uint64_t target;
    std::vector<MapItem> items;
  } cases[] = {
      {"smaller than the gaps", 5000, {Item(2048, 100000, 8 * kMiB, 0), Item(102048, 100000, 8 * kMiB, 1)}},
      {"fixed partition larger than the target", 50000, {Item(2048, 100000, 0, 0), Item(102048, 1000, kMiB, 1)}},
      {"minimums above the space", 40000,
       {Item(2048, 100000, 20000 * 512, 0), Item(102048, 100000, 20000 * 512, 1)}},
      {"fixed partition of zero sectors", 400000, {Item(2048, 0, 0, 0), Item(102048, 1000, kMiB, 1)}},
      {"empty target", 0, {Item(2048, 100000, 8 * kMiB, 0)}},
  };
  std::vector<Ent> ents = {{0, 7, 2048, 100000}, {0, 7, 102048, 100000}, {}, {}};
  std::vector<uint8_t> layout = EntryBytes(ents);
  // Not const, since the mapping takes the items by reference and writes target positions into
  // them.
  for (Case& c : cases) {
    MapResult r;
    // Recognisable values that the failing call must leave alone. The first case is where unsigned
    // arithmetic could go wrong: 5000 sectors minus 6144 for the gaps would wrap to a huge space
    // into which anything seems to fit.
    r.layoutKind = kLayoutMbr;
    r.entryCount = 77;
    EXPECT_FALSE(MapLayoutItems(Source(kLayoutMbr, layout, 4), c.items, c.target, 512, r)) << c.name;
    EXPECT_EQ(r.entryCount, 77) << c.name << ": result untouched";
  }
}

// A GPT source of 20000 sectors with four used entries.
struct GptSource {
  MemDisk disk{20000};
  GptSource() {
    WriteGpt(disk, {{2048, 8047, 0, 1},                      // NTFS, resizable
                    {8048, 9047, 0x8000000000000000ull, 2},  // attribute bits: fixed
                    {9048, 11047, 0, 3},                     // raw, kind 255
                    {12000, 12999, 0, 4}});                  // left out of the run
    LoadLayout(disk);
  }
  std::vector<MapItem> Items() const {
    return {Item(2048, 6000, 1000 * 512, 0), Item(8048, 1000, 0, 1), Item(9048, 2000, 2000 * 512, 2, kFsOther)};
  }
  // The result points into this object's own disk layout, so the GptSource has to stay alive and
  // in place while it is used.
  MapSource Src() const { return Source(kLayoutGpt, disk.layout, disk.entryCount); }
};

TEST(MapLayoutItems, GptSourceIsPackedFromLba34) {
  GptSource g;
  ASSERT_EQ(g.disk.layoutKind, kLayoutGpt);
  for (uint64_t T : {6000ull, 40000ull}) {
    SCOPED_TRACE(T);
    std::vector<MapItem> items = g.Items();
    MapResult r;
    // A GPT target has no gaps and gives up 34 sectors at each end. Of 6000 sectors 5932 remain,
    // and after the fixed 1000 and the raw 2000 the resizable partition can have 2932, down from
    // 6000. On 40000 sectors it grows to about 36932.
    ASSERT_TRUE(MapLayoutItems(g.Src(), items, T, 512, r));
    EXPECT_EQ(items[0].targetStart, 34u);
    EXPECT_EQ(items[1].targetStart, items[0].targetStart + items[0].targetSectors);
    EXPECT_EQ(items[2].targetStart, items[1].targetStart + items[1].targetSectors);
    EXPECT_EQ(items[1].targetSectors, 1000u) << "attribute bits keep the exact size";
    EXPECT_EQ(items[2].targetSectors, 2000u) << "kind 255 keeps its size";
    EXPECT_LE(items[2].targetStart + items[2].targetSectors, T - 34);
    EXPECT_EQ(T > 10000, items[0].targetSectors > 6000u);

    ASSERT_EQ(r.layoutKind, kLayoutGpt);
    EXPECT_EQ(r.entryCount, 4);
    ASSERT_EQ(r.layout.size(), g.disk.layout.size());
    // At this stage the headers still describe the source disk. Fitting them to the target's size
    // and to the new array is the job of FinishGpt, so the mapped layout must not be written as a
    // GPT before that.
    EXPECT_EQ(0, std::memcmp(r.layout.data(), g.disk.layout.data(), 1024)) << "both headers copied";
    for (int i = 0; i < 3; ++i) {
      const uint8_t* e = r.layout.data() + 1024 + i * 128;
      const uint8_t* s = g.disk.layout.data() + 1024 + i * 128;
      EXPECT_EQ(0, std::memcmp(e, s, 32)) << "type and unique GUID " << i;
      EXPECT_EQ(0, std::memcmp(e + 48, s + 48, 80)) << "attributes and name " << i;
      EXPECT_EQ(Get64(e + kGptEntStartLba), items[i].targetStart);
      EXPECT_EQ(Get64(e + kGptEntEndLba), items[i].targetStart + items[i].targetSectors - 1);
    }
    // The partition left out of the run gets no entry; the rest of the array stays zero.
    for (size_t b = 1024 + 3 * 128; b < r.layout.size(); ++b) ASSERT_EQ(r.layout[b], 0) << b;
  }
}

TEST(MapLayoutItems, GptSourceThatDoesNotFitFails) {
  GptSource g;
  // Fixed 1000 + raw 2000 + minimum 1000 sectors + 68 do not fit 3900 sectors.
  std::vector<MapItem> items = g.Items();
  MapResult r;
  EXPECT_FALSE(MapLayoutItems(g.Src(), items, 3900, 512, r));
  items = g.Items();
  EXPECT_TRUE(MapLayoutItems(g.Src(), items, 4068 + 10, 512, r));
  // 4078 - 68 - 3000 = 1010 sectors, ten above its minimum. The smallest target that fits is thus
  // 4068.
  EXPECT_EQ(items[0].targetSectors, 4078u - 68 - 1000 - 2000) << "shrunk to the space left";
}

// Aligned placement: every placed partition starts on the boundary, resized ones end on it where
// their minimum allows, fixed ones keep their size, all fit; MBR, extended chain, GPT, and an MBR
// source converted to GPT; the packed default is unchanged (checked by the tests above).
TEST(MapLayoutItems, AlignedStartsOnEveryLayout) {
  struct Case {
    const char* name;
    uint64_t alignBytes;
    int mbrPartitions;  // 0: the GPT source
    uint64_t target;
  };
  const Case cases[] = {
      {"MBR 1 MiB", 1 << 20, 3, 2000000},         {"MBR 4 KiB", 4096, 3, 2000000},
      {"MBR chain 1 MiB", 1 << 20, 6, 3000000},   {"MBR chain, tight", 1 << 20, 5, 5 * 16384 + 7 * 2048 + 5 * 2047},
      {"GPT 1 MiB", 1 << 20, 0, 40000},           {"GPT 4 KiB", 4096, 0, 6000},
      {"MBR to GPT 1 MiB", 1 << 20, 4, 1ull << 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t align = c.alignBytes / 512;
    MapResult r;
    std::vector<MapItem> items;
    // Both possible sources are declared outside the branches because src keeps a pointer to the
    // layout of one of them and is used after the branch ends.
    GptSource g;
    MbrSource m;
    MapSource src;
    if (c.mbrPartitions == 0) {
      items = g.Items();
      src = g.Src();
    } else {
      m = MakeMbrSource(c.mbrPartitions);
      items = m.items;
      src = Source(kLayoutMbr, m.layout, static_cast<int32_t>(m.layout.size() / 16));
    }
    src.alignBytes = c.alignBytes;
    const std::vector<MapItem> before = items;
    ASSERT_TRUE(MapLayoutItems(src, items, c.target, 512, r));
    // On a GPT target the last 34 sectors are out of bounds for partitions; an MBR partition may
    // reach the very end.
    const uint64_t end = r.layoutKind == kLayoutGpt ? c.target - 34 : c.target;
    uint64_t previousEnd = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const MapItem& it = items[i];
      EXPECT_EQ(it.targetStart % align, 0u) << i;
      EXPECT_GE(it.targetSectors * 512, it.minimumBytes) << i;
      // On MBR the 2048-sector gap is kept in addition to the alignment, since a boot record may
      // have to fit there. On GPT a partition may begin right where the one before it ends, or at
      // the next boundary.
      EXPECT_GE(it.targetStart, previousEnd + (r.layoutKind == kLayoutMbr ? 2048 : 0)) << i;
      EXPECT_LE(it.targetStart + it.targetSectors, end) << i;
      if (it.minimumBytes == 0 || it.fsKind == kFsOther) {
        EXPECT_EQ(it.targetSectors, before[i].sourceSectors) << "fixed size " << i;
      } else if (it.targetSectors >= align + it.minimumBytes / 512) {
        EXPECT_EQ(it.targetSectors % align, 0u) << "resized partition ends on the boundary " << i;
      }
      previousEnd = it.targetStart + it.targetSectors;
    }
  }
  // Not a multiple of the sector size: refused.
  MbrSource m = MakeMbrSource(2);
  MapSource bad = Source(kLayoutMbr, m.layout, 4);
  // 1000 bytes are not a whole number of 512-byte sectors, so no sector-based start could keep to
  // such a boundary. The target is large enough, which leaves the alignment as the reason for the
  // refusal.
  bad.alignBytes = 1000;
  MapResult r;
  EXPECT_FALSE(MapLayoutItems(bad, m.items, 2000000, 512, r));
}

TEST(MapLayoutItems, WithoutResizingTheSourceLayoutIsCopied) {
  GptSource g;
  // Only fixed partitions: no resizing, the layout is the source's, positions stay.
  std::vector<MapItem> items = {Item(2048, 6000, 0, 0), Item(8048, 1000, 0, 1), Item(9048, 2000, 0, 2),
                                Item(12000, 1000, 0, 3)};
  MapResult r;
  ASSERT_TRUE(MapLayoutItems(g.Src(), items, 20000, 512, r));
  EXPECT_EQ(r.layoutKind, kLayoutGpt);
  EXPECT_EQ(r.entryCount, 4);
  // The headers are compared too: with nothing to resize, the source layout is taken over byte for
  // byte and the partitions keep their places, gaps included, instead of being packed from LBA 34.
  EXPECT_EQ(r.layout, g.disk.layout);
  EXPECT_EQ(items[3].targetStart, 12000u);
  EXPECT_EQ(items[3].targetSectors, 1000u);

  // A partition left out of the run is not listed in the copy.
  items.pop_back();
  ASSERT_TRUE(MapLayoutItems(g.Src(), items, 20000, 512, r));
  std::vector<uint8_t> expect = g.disk.layout;
  // The entry is blanked in place at offset 1024 + 3 x 128; the entries before it don't move.
  std::memset(expect.data() + 1024 + 3 * 128, 0, 128);
  EXPECT_EQ(r.layout, expect);

  // The fit test still applies.
  items = {Item(2048, 6000, 0, 0), Item(12000, 1000, 0, 3)};
  // The last partition ends at 13000 and 34 sectors must follow it for the GPT's end. A target of
  // 13033 sectors is one short, and 13034 just fits.
  EXPECT_FALSE(MapLayoutItems(g.Src(), items, 12000 + 1000 + 33, 512, r));
  items = {Item(2048, 6000, 0, 0), Item(12000, 1000, 0, 3)};
  EXPECT_TRUE(MapLayoutItems(g.Src(), items, 12000 + 1000 + 34, 512, r));
}

TEST(MapLayoutItems, MbrSourceOnATargetOf2To32SectorsOrMore) {
  const uint64_t T = 6000000000ull;  // about 3 TB
  {
    SCOPED_TRACE("converted to GPT");
    MbrSource src = MakeMbrSource(4);
    MapResult r;
    ASSERT_TRUE(MapLayoutItems(Source(kLayoutMbr, src.layout, 4), src.items, T, 512, r));
    ASSERT_EQ(r.layoutKind, kLayoutGpt);
    EXPECT_EQ(r.entryCount, 4);
    // Two headers of 512 bytes and a fresh array of 128 x 128 bytes, the same form in which
    // LoadLayout delivers a GPT it has read.
    ASSERT_EQ(r.layout.size(), 17408u);
    const uint8_t* h = r.layout.data();
    const uint8_t* b = h + 512;
    EXPECT_EQ(0, std::memcmp(h, "EFI PART", 8));
    EXPECT_EQ(Get32(h + kGptRevision), 0x00010000u);
    EXPECT_EQ(Get32(h + kGptHeaderSize), 92u);
    EXPECT_EQ(Get64(h + kGptMyLba), 1u);
    EXPECT_EQ(Get64(h + kGptAlternateLba), T - 1);
    EXPECT_EQ(Get64(h + kGptFirstUsableLba), 34u);
    EXPECT_EQ(Get64(h + kGptLastUsableLba), T - 34);
    EXPECT_EQ(Get64(h + kGptEntryLba), 2u);
    EXPECT_EQ(Get32(h + kGptEntryCount), 128u);
    EXPECT_EQ(Get32(h + kGptEntrySize), 128u);
    EXPECT_EQ(Get64(b + kGptMyLba), T - 1);
    EXPECT_EQ(Get64(b + kGptAlternateLba), 1u);
    EXPECT_EQ(Get64(b + kGptEntryLba), T - 33);
    EXPECT_EQ(0, std::memcmp(h + kGptDiskGuid, b + kGptDiskGuid, 16));
    EXPECT_EQ(src.items[0].targetStart, 34u);
    // Collects the disk GUID and the four partition GUIDs. A set drops duplicates, so a size of
    // five at the end proves that none was used twice.
    std::set<std::vector<uint8_t>> guids = {std::vector<uint8_t>(h + kGptDiskGuid, h + kGptDiskGuid + 16)};
    const uint8_t basicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                   0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    const std::u16string name = u"Basic data partition";
    for (int i = 0; i < 4; ++i) {
      const uint8_t* e = r.layout.data() + 1024 + i * 128;
      EXPECT_EQ(0, std::memcmp(e, basicData, 16)) << i;
      guids.insert(std::vector<uint8_t>(e + 16, e + 32));
      // The third field of a GUID is stored little-endian, which puts its high byte, with the
      // version in the upper four bits, at offset 7.
      EXPECT_EQ(e[16 + 7] >> 4, 4) << "random (version 4) GUID " << i;
      EXPECT_EQ(Get64(e + kGptEntStartLba), src.items[i].targetStart);
      EXPECT_EQ(Get64(e + kGptEntEndLba), src.items[i].targetStart + src.items[i].targetSectors - 1);
      EXPECT_EQ(Get64(e + kGptEntAttributes), 0u);
      // The name field has 36 UTF-16 units. The name takes 20 of them, and the rest must be zero
      // and not left over from something else.
      for (size_t c = 0; c < 36; ++c)
        EXPECT_EQ(Get16(e + kGptEntName + 2 * c), c < name.size() ? name[c] : 0) << i << " " << c;
      if (i > 0) {
        EXPECT_EQ(src.items[i].targetStart, src.items[i - 1].targetStart + src.items[i - 1].targetSectors);
      }
    }
    EXPECT_EQ(guids.size(), 5u) << "disk and partition GUIDs all differ";
    for (size_t x = 1024 + 4 * 128; x < r.layout.size(); ++x) ASSERT_EQ(r.layout[x], 0);
    EXPECT_LE(src.items[3].targetStart + src.items[3].targetSectors, T - 34);
  }
  {
    SCOPED_TRACE("system disk keeps MBR in the first 2^32 - 1 sectors");
    MbrSource src = MakeMbrSource(5);
    MapResult r;
    // The last argument marks the source as a system disk, which rules out the change to GPT. Five
    // entries padded to eight give the source count, while the target chain needs 4 x 5 - 8 = 12.
    ASSERT_TRUE(MapLayoutItems(Source(kLayoutMbr, src.layout, 8, true), src.items, T, 512, r));
    ASSERT_EQ(r.layoutKind, kLayoutMbr);
    ASSERT_EQ(r.entryCount, 12);
    const MapItem& last = src.items.back();
    EXPECT_LE(last.targetStart + last.targetSectors, 0xFFFFFFFFull);
    EXPECT_GT(last.targetStart + last.targetSectors, 0xFFFFFFFFull - 1000) << "the capped space is used";
    // Container and link end at the 32-bit limit instead of the real end of the target, because a
    // larger count could not be stored in an MBR entry.
    EXPECT_EQ(EntCount(r.layout, 3), 0xFFFFFFFFu - EntStart(r.layout, 3));
    EXPECT_EQ(EntCount(r.layout, 5), 0xFFFFFFFFu - EntStart(r.layout, 5));
    for (int k = 0; k < 5; ++k) {
      const int slot = k < 3 ? k : 4 * (k - 2);
      EXPECT_EQ(EntStart(r.layout, slot), src.items[k].targetStart);
      EXPECT_EQ(EntCount(r.layout, slot), src.items[k].targetSectors);
    }
  }
}

TEST(MapLayoutItems, DiskWithoutTableKeepsItsFileSystemAtLba0) {
  std::vector<uint8_t> pseudo = EntryBytes({{0, 7, 0, 100000}});
  for (uint64_t T : {100000ull, 300000ull, 6000000000ull}) {
    SCOPED_TRACE(T);
    // The minimum of 30 MiB would normally allow resizing. A source without a table overrides
    // that: the file system begins at LBA 0, so there is no room for a table before it and its
    // size stays as it is.
    std::vector<MapItem> items = {Item(0, 100000, 30 * kMiB, 0)};
    MapResult r;
    ASSERT_TRUE(MapLayoutItems(Source(kLayoutNone, pseudo, 1), items, T, 512, r));
    EXPECT_EQ(items[0].targetStart, 0u);
    EXPECT_EQ(items[0].targetSectors, 100000u) << "neither scaled nor moved";
    // No table is written over the file system: fewer than four entries write nothing, and a
    // GPT is never made for it.
    EXPECT_EQ(r.layoutKind, kLayoutMbr);
    EXPECT_EQ(r.entryCount, 1);
    EXPECT_EQ(r.layout, pseudo);
  }
  std::vector<MapItem> items = {Item(0, 100000, 30 * kMiB, 0)};
  MapResult r;
  // One sector less than the file system needs. As it can't shrink, the mapping fails.
  EXPECT_FALSE(MapLayoutItems(Source(kLayoutNone, pseudo, 1), items, 99999, 512, r));
}

// ---------------------------------------------------------------------------------------------
// FinishGpt.

void ExpectFinished(const std::vector<uint8_t>& l, uint64_t N, uint32_t bps) {
  const uint8_t* p = l.data();
  const uint8_t* b = l.data() + 512;
  // Taken from the header and not assumed, so the checks hold for other array sizes: 256 entries
  // of 128 bytes make 64 sectors. For a target of 15000 sectors and 128 entries, the usable area
  // is 34 to 14966 and the backup array begins at 14967.
  const uint64_t arrayBytes = static_cast<uint64_t>(Get32(p + kGptEntryCount)) * Get32(p + kGptEntrySize);
  const uint64_t a = arrayBytes / bps;
  EXPECT_EQ(Get64(p + kGptMyLba), 1u);
  EXPECT_EQ(Get64(p + kGptAlternateLba), N - 1);
  EXPECT_EQ(Get64(p + kGptFirstUsableLba), 2 + a);
  EXPECT_EQ(Get64(p + kGptLastUsableLba), N - a - 2);
  EXPECT_EQ(Get64(b + kGptMyLba), N - 1);
  EXPECT_EQ(Get64(b + kGptAlternateLba), 1u);
  EXPECT_EQ(Get64(b + kGptFirstUsableLba), 2 + a);
  EXPECT_EQ(Get64(b + kGptLastUsableLba), N - a - 2);
  EXPECT_EQ(Get64(b + kGptEntryLba), N - 1 - a) << "backup array right before the backup header";
  EXPECT_EQ(0, std::memcmp(p + kGptDiskGuid, b + kGptDiskGuid, 16));
  const uint32_t arrayCrc = Crc32(l.data() + 1024, arrayBytes);
  EXPECT_EQ(Get32(p + kGptArrayCrc), arrayCrc);
  EXPECT_EQ(Get32(b + kGptArrayCrc), arrayCrc);
  for (const uint8_t* h : {p, b}) {
    // The CRC is worked out on a copy because its own field has to be zero during the sum, and the
    // layout under test must stay unchanged.
    std::vector<uint8_t> copy(h, h + 512);
    const uint32_t size = Get32(h + kGptHeaderSize);
    Put32(copy.data() + kGptHeaderCrc, 0);
    EXPECT_EQ(Get32(h + kGptHeaderCrc), Crc32(copy.data(), size));
    EXPECT_TRUE(IsValidGptHeader(h));
  }
}

TEST(FinishGpt, FitsHeadersAndCrcsToTheTarget) {
  GptSource g;
  struct Case {
    uint64_t N;
    uint32_t entryCount;
    bool damagedBackup;
  } cases[] = {{15000, 128, false}, {400001, 128, false}, {6000000000ull, 128, false},
               {30000, 256, false},  {15000, 128, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.N);
    std::vector<uint8_t> l = g.disk.layout;
    if (c.entryCount != 128) {
      Put32(l.data() + kGptEntryCount, c.entryCount);
      // The array has to grow together with the count, since the CRC runs over count times size
      // bytes and would otherwise read past the end of the vector.
      l.resize(1024 + c.entryCount * 128, 0);
      l[1024 + 200 * 128 + 5] = 9;  // an entry beyond the first 128 is covered by the CRC
    }
    // With the backup header all zero, the one that passes the checks afterwards can't come from
    // patching the old backup; its fields have to come from the primary.
    if (c.damagedBackup) std::memset(l.data() + 512, 0, 512);
    // Flips a bit inside the first entry, so the array CRC carried over from the source is wrong
    // and has to be computed anew.
    l[1024 + 77] ^= 0x40;  // the array changed since the source was read
    FinishGpt(l, c.N, 512);
    ExpectFinished(l, c.N, 512);
  }
}

// ---------------------------------------------------------------------------------------------
// MapLayout on a disk process, and round trips through the table writer.

struct CloneRun {
  // A view without ownership: the disk belongs to the clone target inside dp. The pointer is taken
  // before the unique_ptr is moved away and is valid as long as dp.target keeps that disk. The
  // source is likewise held by address and must outlive this object.
  MemDisk* targetDisk = nullptr;
  clDiskCloneProcess dp;
  CloneRun(clCustomDiskObject& source, uint64_t targetSectors) {
    dp.source = std::make_unique<clCloneSourceDisk>(&source);
    dp.target = std::make_unique<clCloneTargetDisk>();
    auto t = std::make_unique<MemDisk>(targetSectors);
    targetDisk = t.get();
    dp.target->SetDisk(0, std::move(t));
  }
  // One process per used source entry; entries listed in `leftOut` get an empty slot.
  void AddProcesses(uint64_t minimumBytes, std::set<int> leftOut = {}) {
    std::vector<UsedEntry> used = UsedLayoutEntries(*dp.source);
    // One slot per used entry, left-out ones included, so that positions in processes match
    // positions in the used list. Code that walks the slots has to expect null pointers. The
    // numbers in leftOut are these positions, not layout indexes: in the six-partition chain
    // position 3 is layout entry 4.
    dp.processes.resize(used.size());
    for (size_t i = 0; i < used.size(); ++i) {
      if (leftOut.count(static_cast<int>(i))) continue;
      auto p = std::make_unique<clDriveCloneProcess>();
      p->owner = &dp;
      p->source = std::make_unique<clCloneSourceDrive>();
      p->source->disk = dp.source.get();
      p->source->partitionStart = used[i].startLba;
      p->source->geometry.totalSectors = used[i].sectors;
      p->source->fsKind = kFsNtfs;
      p->target = std::make_unique<clDiskDriveObject>(dp.target.get());
      // A partition with attribute bits gets minimum 0, which the mapping reads as a fixed size.
      p->minimumBytes = used[i].gptAttributes ? 0 : minimumBytes;
      p->sourceEntryIndex = used[i].index;
      dp.processes[i] = std::move(p);
    }
  }
};

TEST(MapLayout, SetsTargetViewsAndLayoutAndSkipsEmptySlots) {
  MemDisk src(10000);
  WriteTable(src, 0, {{{0x80, 0x07, 2048, 3000}, {0, 0x07, 5100, 2000}, {0, 0x0C, 7200, 2000}, {}}});
  LoadLayout(src);
  CloneRun run(src, 20000);
  run.AddProcesses(512 * 1024, {1});
  ASSERT_TRUE(MapLayout(run.dp));
  clDiskDriveObject& t0 = *run.dp.processes[0]->target;
  clDiskDriveObject& t2 = *run.dp.processes[2]->target;
  EXPECT_EQ(t0.partitionStart, 4096u);
  // The third source partition directly follows the first with a single gap between them; the
  // empty slot takes up neither space nor a gap of its own. Its table entry moves up as well, from
  // the third place to the second.
  EXPECT_EQ(t2.partitionStart, 4096 + t0.geometry.totalSectors + 2048);
  // 20000 - 2048 - 2 x 2048 sectors shared in the ratio 3000 : 2000.
  EXPECT_NEAR(static_cast<double>(t0.geometry.totalSectors), 13856.0 * 3 / 5, 2.0);
  EXPECT_NEAR(static_cast<double>(t2.geometry.totalSectors), 13856.0 * 2 / 5, 2.0);
  EXPECT_EQ(run.dp.target->layoutKind, kLayoutMbr);
  EXPECT_EQ(run.dp.target->entryCount, 4);
  ASSERT_EQ(run.dp.target->layout.size(), 64u);
  EXPECT_EQ(EntStart(run.dp.target->layout, 1), t2.partitionStart);
  EXPECT_EQ(EntType(run.dp.target->layout, 1), 0x0C);
  EXPECT_EQ(EntCount(run.dp.target->layout, 2), 0u) << "the left-out partition has no entry";
}

TEST(MapLayout, FailureLeavesTheRunUntouched) {
  GptSource g;
  // The three resizable partitions need 1024 sectors each and the fixed one 1000, far more than
  // 3000. After the failure neither the target's layout nor the views of the partitions may show a
  // partial result.
  CloneRun run(g.disk, 3000);
  run.AddProcesses(512 * 1024);
  EXPECT_FALSE(MapLayout(run.dp));
  EXPECT_EQ(run.dp.target->layoutKind, kLayoutNone);
  EXPECT_TRUE(run.dp.target->layout.empty());
  for (auto& p : run.dp.processes) {
    EXPECT_EQ(p->target->partitionStart, 0u);
    EXPECT_EQ(p->target->geometry.totalSectors, 0u);
  }
}

TEST(MapLayout, MbrRoundTripThroughTheTableWriter) {
  MemDisk src(kChainDisk);
  WriteSixPartitionChain(src);
  LoadLayout(src);
  ASSERT_EQ(src.entryCount, 16);
  // Partitions of 1000 sectors with minimums of 512: shrunk, kept about the same, grown.
  for (uint64_t T : {18000ull, 20336ull, 60000ull}) {
    SCOPED_TRACE(T);
    CloneRun run(src, T);
    run.AddProcesses(256 * 1024);
    ASSERT_TRUE(MapLayout(run.dp));
    ASSERT_EQ(run.dp.target->layoutKind, kLayoutMbr);
    ASSERT_EQ(run.dp.target->entryCount, 16);
    ASSERT_EQ(run.dp.WriteLayout(0x1234ABCD), 0);
    LoadLayout(*run.targetDisk);
    EXPECT_EQ(run.targetDisk->layoutKind, kLayoutMbr);
    EXPECT_EQ(run.targetDisk->entryCount, 16);
    // In memory the starts are absolute, on disk those in the chain are relative. Equality after
    // writing and reading back shows that the two conversions cancel each other, for drives as
    // well as for links.
    EXPECT_EQ(run.targetDisk->layout, run.dp.target->layout);
    EXPECT_EQ(Get32(run.targetDisk->Sector(0) + kMbrDiskSignature), 0x1234ABCDu);
    std::vector<UsedEntry> used = UsedLayoutEntries(*run.targetDisk);
    ASSERT_EQ(used.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(used[i].startLba, run.dp.processes[i]->target->partitionStart) << i;
      EXPECT_EQ(used[i].sectors, run.dp.processes[i]->target->geometry.totalSectors) << i;
      EXPECT_GE(used[i].sectors * 512, 256u * 1024) << i;
    }
    EXPECT_EQ(used[0].startLba, 4096u);
    // The container begins at the first record, 2048 sectors before the first logical drive.
    EXPECT_EQ(used[3].startLba, EntStart(run.targetDisk->layout, 3) + 2048);
  }
}

TEST(MapLayout, GptRoundTripThroughTheWriter) {
  GptSource g;
  const uint64_t N = 15000;
  CloneRun run(g.disk, N);
  run.AddProcesses(512 * 1024, {3});
  ASSERT_TRUE(MapLayout(run.dp));
  ASSERT_EQ(run.dp.target->layoutKind, kLayoutGpt);
  ASSERT_EQ(run.dp.WriteLayout(0), 0);
  MemDisk& t = *run.targetDisk;
  // Checked on the raw sectors before loading, so that a part of the GPT which is missing or in
  // the wrong place shows up directly and not just as a load that fell back to MBR.
  EXPECT_TRUE(IsProtectiveMbr(t.Sector(0)));
  EXPECT_TRUE(IsValidGptHeader(t.Sector(N - 1)));
  EXPECT_EQ(0, std::memcmp(t.Sector(2), t.Sector(N - 1 - 32), 128 * 128)) << "both arrays";
  LoadLayout(t);
  ASSERT_EQ(t.layoutKind, kLayoutGpt);
  // The mapping passes the source's headers on unchanged, so headers that fit 15000 sectors here
  // show that they were finished on the way to the disk.
  ExpectFinished(t.layout, N, 512);
  std::vector<UsedEntry> used = UsedLayoutEntries(t);
  ASSERT_EQ(used.size(), 3u);
  EXPECT_EQ(used[0].startLba, 34u);
  EXPECT_EQ(used[1].gptAttributes, 0x8000000000000000ull);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(used[i].startLba, run.dp.processes[i]->target->partitionStart);
    EXPECT_EQ(used[i].sectors, run.dp.processes[i]->target->geometry.totalSectors);
  }
}

}  // namespace
}  // namespace korv
