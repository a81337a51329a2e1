// SPDX-License-Identifier: GPL-3.0-or-later
// A GPT written by one run onto two target disks of different sizes: each disk carries a valid
// GPT of its own size (same entries, backup array and header at its own end, CRCs of its own),
// and the larger disk keeps no backup header in the middle of its free space.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/cldiskcloneprocess.h"
#include "engine/jobassembly.h"
#include "engine/layout.h"
#include "engine/mbrgptformat.h"
#include "platform/crc32.h"
#include "platform/endian.h"
#include "tests/support/faultdisk.h"
#include "tests/support/logcapture.h"
#include "tests/support/memdisk.h"

namespace korv::test {
namespace {

constexpr uint32_t kCount = 128, kSize = 128;
// 128 entries of 128 bytes are 16384 bytes, or 32 sectors.
constexpr uint64_t kArraySectors = kCount * kSize / 512;

// The checksum covers the header with its own field at zero, so the field is cleared before Crc32
// runs over the length the header states. Call it last: a later change to a header field makes the
// checksum wrong.
void Seal(uint8_t* h) {
  Put32(h + kGptHeaderCrc, 0);
  Put32(h + kGptHeaderCrc, Crc32(h, Get32(h + kGptHeaderSize)));
}

// A GPT source of n sectors with two partitions, as sgdisk lays it out.
void WriteGptSource(MemDisk& d) {
  const uint64_t n = d.totalSectors;
  uint8_t* mbr = d.Sector(0);
  mbr[kMbrEntries + kEntType] = kTypeGptProtective;
  // One entry covers the disk from sector 1 to the end, which is n - 1 sectors.
  Put32(mbr + kMbrEntries + kEntStartLba, 1);
  Put32(mbr + kMbrEntries + kEntSectors, static_cast<uint32_t>(n - 1));
  mbr[kBootSignature] = 0x55;
  mbr[kBootSignature + 1] = 0xAA;
  std::vector<uint8_t> array(kCount * kSize, 0);
  // First and last LBA, both inclusive: 4096 sectors each.
  const uint64_t parts[2][2] = {{2048, 6143}, {6144, 10239}};
  for (int i = 0; i < 2; ++i) {
    uint8_t* e = array.data() + i * kSize;
    std::memcpy(e + kGptEntTypeGuid, kGptBasicDataTypeGuid, 16);
    std::memset(e + kGptEntUniqueGuid, 0x30 + i, 16);
    Put64(e + kGptEntStartLba, parts[i][0]);
    Put64(e + kGptEntEndLba, parts[i][1]);
    Put16(e + kGptEntName, static_cast<uint16_t>('A' + i));
  }
  std::memcpy(d.Sector(2), array.data(), array.size());
  // The backup array ends right before the backup header. With n = 16384 it takes sectors 16351 to
  // 16382 and the header 16383.
  std::memcpy(d.Sector(n - 1 - kArraySectors), array.data(), array.size());
  uint8_t* h = d.Sector(1);
  std::memcpy(h, kGptSignatureText, 8);
  Put32(h + kGptRevision, kGptRevision10);
  Put32(h + kGptHeaderSize, kGptHeaderMinSize);
  Put64(h + kGptMyLba, 1);
  Put64(h + kGptAlternateLba, n - 1);
  Put64(h + kGptFirstUsableLba, 2 + kArraySectors);
  Put64(h + kGptLastUsableLba, n - 2 - kArraySectors);
  std::memset(h + kGptDiskGuid, 0x5A, 16);
  Put64(h + kGptEntryLba, 2);
  Put32(h + kGptEntryCount, kCount);
  Put32(h + kGptEntrySize, kSize);
  Put32(h + kGptArrayCrc, Crc32(array.data(), array.size()));
  Seal(h);
  uint8_t* b = d.Sector(n - 1);
  // The backup starts as a copy of the finished primary, so the array checksum and GUID agree. Its
  // own LBA, the alternate LBA and the array's LBA differ, and the copied checksum is wrong until
  // Seal runs again.
  std::memcpy(b, h, 512);
  Put64(b + kGptMyLba, n - 1);
  Put64(b + kGptAlternateLba, 1);
  Put64(b + kGptEntryLba, n - 1 - kArraySectors);
  Seal(b);
}

bool HeaderCrcOk(const uint8_t* h) {
  // Works on a copy, since the checksum field has to be zero while the header is summed.
  std::vector<uint8_t> copy(h, h + 512);
  Put32(copy.data() + kGptHeaderCrc, 0);
  return Get32(h + kGptHeaderCrc) == Crc32(copy.data(), Get32(h + kGptHeaderSize));
}

// Every check sgdisk -v makes on the headers and arrays of a disk of its own size.
void ExpectOwnGpt(MemDisk& t, const std::vector<uint8_t>& entries) {
  const uint64_t n = t.totalSectors;
  SCOPED_TRACE(n);
  const uint8_t* p = t.Sector(1);
  const uint8_t* b = t.Sector(n - 1);
  // These two stop the helper on failure, because the lines below take sector numbers from the
  // headers.
  ASSERT_TRUE(IsValidGptHeader(p));
  ASSERT_TRUE(IsValidGptHeader(b)) << "backup header at the disk's own last sector";
  EXPECT_TRUE(HeaderCrcOk(p));
  EXPECT_TRUE(HeaderCrcOk(b));
  EXPECT_EQ(Get64(p + kGptMyLba), 1u);
  EXPECT_EQ(Get64(p + kGptAlternateLba), n - 1);
  EXPECT_EQ(Get64(b + kGptMyLba), n - 1);
  EXPECT_EQ(Get64(b + kGptAlternateLba), 1u);
  EXPECT_EQ(Get64(b + kGptEntryLba), n - 1 - kArraySectors);
  // At most, not equal: the value may also lie lower, as when it was set for a smaller disk, but
  // the usable range must end before this disk's backup array.
  EXPECT_LE(Get64(p + kGptLastUsableLba), n - 2 - kArraySectors);
  EXPECT_EQ(Get64(p + kGptLastUsableLba), Get64(b + kGptLastUsableLba));
  EXPECT_EQ(0, std::memcmp(p + kGptDiskGuid, b + kGptDiskGuid, 16));
  // Both arrays hold the entries the run mapped, and both CRCs match them.
  const uint8_t* primaryArray = t.Sector(Get64(p + kGptEntryLba));
  const uint8_t* backupArray = t.Sector(Get64(b + kGptEntryLba));
  EXPECT_EQ(0, std::memcmp(primaryArray, entries.data(), entries.size()));
  EXPECT_EQ(0, std::memcmp(backupArray, entries.data(), entries.size()));
  const uint32_t crc = Crc32(entries.data(), entries.size());
  EXPECT_EQ(Get32(p + kGptArrayCrc), crc);
  EXPECT_EQ(Get32(b + kGptArrayCrc), crc);
  EXPECT_TRUE(IsProtectiveMbr(t.Sector(0)));
  // The disk reads back as a GPT with the run's partitions.
  LoadLayout(t);
  EXPECT_EQ(t.layoutKind, kLayoutGpt);
  std::vector<UsedEntry> used = UsedLayoutEntries(t);
  ASSERT_EQ(used.size(), 2u);
  for (const UsedEntry& u : used) EXPECT_LE(u.startLba + u.sectors - 1, Get64(p + kGptLastUsableLba));
}

struct TwoDiskRun {
  MemDisk source{16384};
  MemDisk small, large;
  clDiskCloneProcess dp;
  TwoDiskRun(uint64_t smallSectors, uint64_t largeSectors, bool largeFirst) : small(smallSectors), large(largeSectors) {
    WriteGptSource(source);
    LoadLayout(source);
    dp.source = std::make_unique<clCloneSourceDisk>(&source);
    dp.target = std::make_unique<clCloneTargetDisk>();
    // Which slot holds the larger disk is a parameter, because the result must not depend on the
    // order.
    dp.target->SetDisk(largeFirst ? 0 : 1, std::make_unique<DiskRef>(large));
    dp.target->SetDisk(largeFirst ? 1 : 0, std::make_unique<DiskRef>(small));
    // The entries are taken through dp.source, so the table has to be written and loaded before
    // this. No volume or step is set: these tests map and write the layout and copy no data.
    std::vector<UsedEntry> used = UsedLayoutEntries(*dp.source);
    dp.processes.resize(used.size());
    for (size_t i = 0; i < used.size(); ++i) {
      auto p = std::make_unique<clDriveCloneProcess>();
      p->owner = &dp;
      p->source = std::make_unique<clCloneSourceDrive>();
      p->source->disk = dp.source.get();
      p->source->partitionStart = used[i].startLba;
      p->source->geometry.totalSectors = used[i].sectors;
      p->source->fsKind = kFsNtfs;
      p->target = std::make_unique<clDiskDriveObject>(dp.target.get());
      // The partitions are 4096 sectors, or 2 MiB, so this minimum leaves the mapping room to
      // shrink them.
      p->minimumBytes = 1024 * 1024;
      p->sourceEntryIndex = used[i].index;
      dp.processes[i] = std::move(p);
    }
  }
};

TEST(FanOutGpt, EachDiskGetsAGptOfItsOwnSize) {
  struct Case {
    const char* what;
    uint64_t small, large;
    bool largeFirst;
  } cases[] = {
      {"larger disk in slot 0", 20000, 50000, true},
      {"larger disk in slot 1", 20000, 50000, false},
      {"one sector larger", 20000, 20001, true},
      {"same size", 30000, 30000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoDiskRun run(c.small, c.large, c.largeFirst);
    ASSERT_TRUE(MapLayout(run.dp));
    // The mapping works with the smaller size, so the partitions fit on both disks.
    ASSERT_EQ(run.dp.target->totalSectors, c.small);
    LogCapture log;
    ASSERT_EQ(run.dp.WriteLayout(0), 0) << log.Dump();
    EXPECT_TRUE(log.Errors().empty()) << log.Dump();
    const std::vector<uint8_t> entries(run.dp.target->layout.begin() + kGptLayoutArray,
                                       run.dp.target->layout.begin() + kGptLayoutArray + kCount * kSize);
    ExpectOwnGpt(run.small, entries);
    ExpectOwnGpt(run.large, entries);
    // The partitions lie at the same places on both disks.
    EXPECT_EQ(UsedLayoutEntries(run.small).size(), UsedLayoutEntries(run.large).size());
    for (size_t i = 0; i < UsedLayoutEntries(run.small).size(); ++i) {
      EXPECT_EQ(UsedLayoutEntries(run.small)[i].startLba, UsedLayoutEntries(run.large)[i].startLba);
      EXPECT_EQ(UsedLayoutEntries(run.small)[i].sectors, UsedLayoutEntries(run.large)[i].sectors);
    }
    // Nothing of the smaller disk's backup is left in the larger disk's free space.
    if (c.large > c.small) {
      // The place where the smaller disk has its backup header. Only the signature is looked at,
      // since with 20001 sectors this is sector 19999, the last one of the larger disk's own
      // backup array.
      const uint8_t* stale = run.large.Sector(c.small - 1);
      EXPECT_NE(0, std::memcmp(stale, kGptSignatureText, 8));
      // Up to where the larger disk's own backup array begins.
      const uint64_t first = c.small - 1 - kArraySectors, end = std::min(c.small, c.large - 1 - kArraySectors);
      const uint8_t* staleArray = run.large.Sector(first);
      EXPECT_TRUE(std::all_of(staleArray, staleArray + (end - first) * 512, [](uint8_t x) { return x == 0; }));
    }
  }
}

TEST(FanOutGpt, WriteFailureOnTheLargerDiskIsLoggedAndFailsTheLayout) {
  TwoDiskRun run(20000, 50000, false);
  ASSERT_TRUE(MapLayout(run.dp));
  // Sector 49999 takes the larger disk's own backup header, and that disk is in slot 1 here. The
  // smaller disk has no such sector, so the failure belongs to what is written for the larger
  // size.
  run.large.failWriteLbas = {50000 - 1};
  LogCapture log;
  EXPECT_NE(run.dp.WriteLayout(0), 0);
  EXPECT_TRUE(run.dp.target->WriteFailed());
  ASSERT_EQ(log.Errors().size(), 1u) << log.Dump();
  EXPECT_EQ(log.Errors()[0].rfind("** Target Disk [1] Write fail, LBA=[49999], Count=[1]", 0), 0u) << log.Dump();
}

TEST(FanOutGpt, MbrLayoutIsWrittenAlikeToBothDisks) {
  MemDisk source(16384);
  uint8_t* mbr = source.Sector(0);
  mbr[kMbrEntries + kEntType] = 0x07;
  Put32(mbr + kMbrEntries + kEntStartLba, 2048);
  Put32(mbr + kMbrEntries + kEntSectors, 8192);
  mbr[kBootSignature] = 0x55;
  mbr[kBootSignature + 1] = 0xAA;
  LoadLayout(source);
  ASSERT_EQ(source.layoutKind, kLayoutMbr);
  MemDisk small(20000), large(50000);
  clDiskCloneProcess dp;
  dp.source = std::make_unique<clCloneSourceDisk>(&source);
  dp.target = std::make_unique<clCloneTargetDisk>();
  dp.target->SetDisk(0, std::make_unique<DiskRef>(large));
  dp.target->SetDisk(1, std::make_unique<DiskRef>(small));
  auto p = std::make_unique<clDriveCloneProcess>();
  p->owner = &dp;
  p->source = std::make_unique<clCloneSourceDrive>();
  p->source->disk = dp.source.get();
  p->source->partitionStart = 2048;
  p->source->geometry.totalSectors = 8192;
  p->source->fsKind = kFsNtfs;
  p->target = std::make_unique<clDiskDriveObject>(dp.target.get());
  p->minimumBytes = 1024 * 1024;
  p->sourceEntryIndex = 0;
  dp.processes.push_back(std::move(p));
  ASSERT_TRUE(MapLayout(dp));
  ASSERT_EQ(dp.WriteLayout(0x11223344), 0);
  EXPECT_EQ(0, std::memcmp(small.Sector(0), large.Sector(0), 512));
  // An MBR puts nothing at the end of the disk, so the lists of writes have to match in place,
  // length and order.
  EXPECT_EQ(large.writes, small.writes) << "the same sectors on both disks";
}

}  // namespace
}  // namespace korv::test
