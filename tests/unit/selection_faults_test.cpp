// SPDX-License-Identifier: GPL-3.0-or-later
// Faults met while a run's selection is built: unreadable boot sectors, partition reads that do
// not fit the sector size, damaged partition tables, the log lines logged before the run's log
// exists, and the error codes of unsupported requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "devices/clfundrive.h"
#include "devices/sourcedisk.h"
#include "engine/jobassembly.h"
#include "engine/layout.h"
#include "engine/mbrgptformat.h"
#include "platform/crc32.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"
#include "tests/support/logcapture.h"
#include "tests/support/memdisk.h"
#include "tests/unit/fault_rig.h"

namespace korv::test {
namespace {

// ---------------------------------------------------------------------------------------------
// Error codes.

TEST(ErrnoMapping, CodesAndTexts) {
  struct Case {
    int err;
    int code;
    const char* text;  // a fragment of SystemErrorText(code)
  } cases[] = {
      {ENOTTY, kNotSupported, "not supported"},   // an ioctl the device does not know
      {ENOTSUP, kNotSupported, "not supported"},
      {ENOMEDIUM, 21, "not ready"},               // a drive without its medium
      {ENXIO, 21, "not ready"},
      {EINVAL, kBadParameter, "parameter is incorrect"},
      {EIO, 1117, "I/O device error"},
      {ENOENT, kNoDevice, "cannot find"},
      {EACCES, 5, "Access is denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrnoToCode(c.err), c.code) << std::strerror(c.err);
    const std::string text = Utf16ToUtf8(SystemErrorText(c.code));
    EXPECT_NE(text.find(c.text), std::string::npos) << c.code << ": " << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << c.code;
  }
  // No errno reads as damaged data.
  for (int err = 1; err < 134; ++err) EXPECT_NE(ErrnoToCode(err), kDamaged) << std::strerror(err);
}

// ---------------------------------------------------------------------------------------------
// The partition read through the source disk.

TEST(DriveRead, PiecesOfSectorsAreRefused) {
  MemDisk disk(4096);
  for (size_t i = 0; i < disk.data.size(); ++i) disk.data[i] = static_cast<uint8_t>(i * 7 + 1);
  clFunDrive drive(&disk, 2048 * 512, 1024 * 512);
  struct Case {
    uint64_t offset;
    uint32_t count;
    int result;
  } cases[] = {
      {0, 512, 0},
      {512, 4096, 0},
      {100, 512, kBadParameter},  // offset inside a sector
      {0, 700, kBadParameter},    // length not whole sectors
      {0, 100, kBadParameter},    // less than one sector: nothing would be read
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::vector<uint8_t> buf(c.count, 0xEE);
    EXPECT_EQ(drive.DriveRead(buf.data(), c.offset, c.count), c.result) << c.offset << "+" << c.count;
    if (c.result == 0) {
      EXPECT_EQ(0, std::memcmp(buf.data(), disk.data.data() + 2048 * 512 + c.offset, c.count));
      EXPECT_TRUE(log.Errors().empty()) << log.Dump();
    } else {
      ASSERT_EQ(log.Errors().size(), 1u) << log.Dump();
      EXPECT_TRUE(log.Has("DriveRead unaligned")) << log.Dump();
      EXPECT_TRUE(log.Has("Error(87)")) << log.Dump();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// An unreadable boot sector.

TEST(UnreadableBootSector, PartitionStaysInTheRunAndTheRunReportsIt) {
  JobRig rig(40000, {{PartContent::kRaw, 2048, 8192}, {PartContent::kRaw, 12288, 8192}});
  rig.source.failReadLbas = {2048};
  {
    LogCapture log;
    rig.drives = BuildPartitionList(*rig.sourceRef);
    ASSERT_EQ(rig.drives.size(), 2u);
    EXPECT_EQ(rig.drives[0]->Kind(), kFsOther);
    EXPECT_TRUE(log.Has("DriveRead fail, LBA=[2048], Count=[1]")) << log.Dump();
    EXPECT_EQ(ErrorCount.load(), 1);
  }
  rig.AddTarget(40000);
  ASSERT_TRUE(rig.Build());
  ASSERT_NE(rig.parts[0].targetSectors, 0u) << "the partition was dropped";
  ASSERT_TRUE(rig.job->processes[0]);
  EXPECT_NE(rig.job->processes[0]->source->fsKind, kFsNone);
  MemDisk& target = *rig.targets[0];
  std::fill(target.data.begin(), target.data.end(), 0x42);
  // The partition is copied sector by sector: the copy meets the unreadable sector again and the
  // run ends with its error lines, never as a clean run that left the partition out; the other
  // partition is copied and the layout written.
  LogCapture log;
  EXPECT_TRUE(rig.Run()) << log.Dump();
  EXPECT_GE(ErrorCount.load(), 1) << log.Dump();
  EXPECT_TRUE(log.Has("CopySectors read fail, Error(1117)")) << log.Dump();
  EXPECT_FALSE(log.Has("Create DriveCloneObject")) << log.Dump();
  EXPECT_FALSE(log.Has("CloneProcessReadBootData fail")) << log.Dump();
  EXPECT_TRUE(rig.RawCopied(target, 1));
  EXPECT_TRUE(rig.FirstSectorZero(target, 0));
  EXPECT_EQ(Get16(target.data.data() + 510), 0xAA55u) << "no layout was written";
}

TEST(UnreadableBootSector, RecognisedPartitionWhoseBootSectorFailsLaterIsCopiedRaw) {
  // The selection recognised the FAT volume; the run's own read of its boot sector fails. Its
  // target partition holds the whole source partition, so the raw copy stands in and reports the
  // sector; the other partition is copied and the layout written.
  JobRig rig(40960, {{PartContent::kRaw, 2048, 8192}, {PartContent::kFat16, 16384, 6144}});
  ASSERT_EQ(rig.drives.size(), 2u);
  ASSERT_EQ(rig.drives[1]->Kind(), kFsFat16);
  MemDisk& target = rig.AddTarget(40960);
  std::fill(target.data.begin(), target.data.end(), 0x42);
  ASSERT_TRUE(rig.Build());
  ASSERT_GE(rig.parts[1].targetSectors, rig.parts[1].sectors);
  rig.source.failReadLbas = {16384};
  LogCapture log;
  EXPECT_TRUE(rig.Run()) << log.Dump();
  EXPECT_TRUE(log.Has("CopySectors read fail, Error(1117)")) << log.Dump();
  EXPECT_FALSE(log.Has("Create DriveCloneObject")) << log.Dump();
  EXPECT_TRUE(rig.RawCopied(target, 0));
  EXPECT_TRUE(rig.FirstSectorZero(target, 1));
  EXPECT_EQ(Get16(target.data.data() + 510), 0xAA55u) << "no layout was written";
}

TEST(UnreadableBootSector, RecordStartsAsOtherUntilItsBootSectorIsRead) {
  MemDisk disk(100);
  clFunDrive drive(&disk, 0, 100 * 512);
  EXPECT_EQ(drive.Kind(), kFsOther);
  disk.failReadLbas = {0};
  LogCapture log;
  EXPECT_NE(drive.DetectPartitionFs(), 0);
  EXPECT_EQ(drive.Kind(), kFsOther);
  disk.failReadLbas.clear();
  EXPECT_EQ(drive.DetectPartitionFs(), 0);
  EXPECT_EQ(drive.Kind(), kFsNone);  // all zeros: blank
}

// ---------------------------------------------------------------------------------------------
// Lines logged before the run's log is opened.

class HeldLines : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korv-held-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetResultBaseFolder(dir_);
  }
  void TearDown() override {
    CloseCloneLog();
    SetResultBaseFolder("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string LogText8() {
    std::ifstream f(LogFilePath(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    return Utf16ToUtf8(text);
  }
  std::string dir_;
};

TEST_F(HeldLines, LinesBeforeTheLogOpensAreWrittenAndCounted) {
  HoldLogLinesUntilOpen();
  LogErrorCode("DriveRead fail, LBA=[2048], Count=[1]", 1117);
  LogText("an information line");
  ASSERT_TRUE(OpenCloneLog());
  EXPECT_EQ(ErrorCount.load(), 1);
  LogError("after the open");
  EXPECT_EQ(ErrorCount.load(), 2);
  CloseCloneLog();
  const std::string text = LogText8();
  const size_t held = text.find("** DriveRead fail, LBA=[2048], Count=[1], Error(1117) ");
  ASSERT_NE(held, std::string::npos) << text;
  EXPECT_LT(held, text.find("an information line"));
  EXPECT_LT(text.find("an information line"), text.find("** after the open"));
}

TEST_F(HeldLines, NothingIsHeldUnlessAsked) {
  LogError("before any run");  // no run is being prepared: counted, written nowhere
  ASSERT_TRUE(OpenCloneLog());
  EXPECT_EQ(ErrorCount.load(), 0);
  CloseCloneLog();
  EXPECT_EQ(LogText8().find("before any run"), std::string::npos);
  // A hold is ended by the open it was for: lines after the close are not carried into a later log.
  HoldLogLinesUntilOpen();
  ASSERT_TRUE(OpenCloneLog());
  CloseCloneLog();
  LogError("between runs");
  ASSERT_TRUE(OpenCloneLog());
  EXPECT_EQ(ErrorCount.load(), 0);
}

TEST_F(HeldLines, TheHoldIsBoundedButEveryErrorCounts) {
  HoldLogLinesUntilOpen();
  const int n = static_cast<int>(kHeldLineLimit) + 5;
  for (int i = 0; i < n; ++i) LogError(Format("held %d", i));
  ASSERT_TRUE(OpenCloneLog());
  EXPECT_EQ(ErrorCount.load(), n);
  CloseCloneLog();
  const std::string text = LogText8();
  EXPECT_NE(text.find(Format("** held %d\r\n", static_cast<int>(kHeldLineLimit) - 1)), std::string::npos);
  EXPECT_EQ(text.find(Format("** held %d\r\n", static_cast<int>(kHeldLineLimit))), std::string::npos);
  EXPECT_NE(text.find("(5 more lines logged before the log was opened were dropped)"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Damaged partition tables.

constexpr uint64_t kDisk = 20000;

void PutEntry(uint8_t* sector, int slot, uint8_t type, uint32_t start, uint32_t count) {
  uint8_t* e = sector + kMbrEntries + slot * kMbrEntrySize;
  e[kEntType] = type;
  Put32(e + kEntStartLba, start);
  Put32(e + kEntSectors, count);
  sector[kBootSignature] = 0x55;
  sector[kBootSignature + 1] = 0xAA;
}

void Seal(uint8_t* h) {
  Put32(h + kGptHeaderCrc, 0);
  Put32(h + kGptHeaderCrc, Crc32(h, Get32(h + kGptHeaderSize)));
}

// A protective MBR and both GPT copies (128 entries of 128 bytes) with two partitions.
void WriteSoundGpt(MemDisk& d) {
  PutEntry(d.Sector(0), 0, kTypeGptProtective, 1, 0xFFFFFFFFu);
  std::vector<uint8_t> array(128 * 128, 0);
  const uint64_t parts[2][2] = {{2048, 6143}, {6144, 10239}};
  for (int i = 0; i < 2; ++i) {
    uint8_t* e = array.data() + i * 128;
    std::memcpy(e + kGptEntTypeGuid, kGptBasicDataTypeGuid, 16);
    e[kGptEntUniqueGuid] = static_cast<uint8_t>(i + 1);
    Put64(e + kGptEntStartLba, parts[i][0]);
    Put64(e + kGptEntEndLba, parts[i][1]);
  }
  const uint64_t last = kDisk - 1;
  uint8_t* h = d.Sector(1);
  std::memcpy(h, kGptSignatureText, 8);
  Put32(h + kGptRevision, kGptRevision10);
  Put32(h + kGptHeaderSize, 92);
  Put64(h + kGptMyLba, 1);
  Put64(h + kGptAlternateLba, last);
  Put64(h + kGptFirstUsableLba, 34);
  Put64(h + kGptLastUsableLba, last - 33);
  h[kGptDiskGuid] = 0x42;
  Put64(h + kGptEntryLba, 2);
  Put32(h + kGptEntryCount, 128);
  Put32(h + kGptEntrySize, 128);
  Put32(h + kGptArrayCrc, Crc32(array.data(), array.size()));
  Seal(h);
  std::memcpy(d.Sector(2), array.data(), array.size());
  std::memcpy(d.Sector(last - 32), array.data(), array.size());
  uint8_t* b = d.Sector(last);
  std::memcpy(b, h, 512);
  Put64(b + kGptMyLba, last);
  Put64(b + kGptAlternateLba, 1);
  Put64(b + kGptEntryLba, last - 32);
  Seal(b);
}

TEST(DamagedTable, LoadLayoutNamesTheDamage) {
  struct Case {
    const char* name;
    std::function<void(MemDisk&)> change;
    std::vector<std::string> fragments;  // all in the damage text; empty: no damage
  } cases[] = {
      {"sound GPT", [](MemDisk&) {}, {}},
      {"primary array CRC, backup intact", [](MemDisk& d) { d.Sector(2)[40] ^= 1; },
       {"GPT partition array checksum mismatch (primary GPT)", "backup GPT is intact"}},
      {"primary header CRC, backup intact", [](MemDisk& d) { d.Sector(1)[kGptDiskGuid] ^= 1; },
       {"GPT header checksum mismatch (primary GPT)", "backup GPT is intact"}},
      {"both arrays damaged",
       [](MemDisk& d) {
         d.Sector(2)[40] ^= 1;
         d.Sector(kDisk - 33)[40] ^= 1;
       },
       {"GPT partition array checksum mismatch (primary GPT)",
        "backup GPT is damaged too: partition array checksum mismatch"}},
      {"primary array damaged, backup header zeroed",
       [](MemDisk& d) {
         d.Sector(2)[40] ^= 1;
         std::memset(d.Sector(kDisk - 1), 0, 512);
       },
       {"partition array checksum mismatch (primary GPT)", "damaged too: header signature missing"}},
      {"no GPT behind the protective MBR",
       [](MemDisk& d) {
         std::memset(d.Sector(1), 0, 512);
         std::memset(d.Sector(kDisk - 1), 0, 512);
       },
       {"GPT header signature missing (primary GPT)", "damaged too: header signature missing"}},
      {"unreadable primary array", [](MemDisk& d) { d.failReadLbas.insert(3); },
       {"partition array unreadable (error 1117) (primary GPT)", "backup GPT is intact"}},
      {"unreadable backup header", [](MemDisk& d) { d.failReadLbas.insert(kDisk - 1); },
       {"GPT backup header unreadable (error 1117)"}},
      {"hybrid MBR", [](MemDisk& d) { PutEntry(d.Sector(0), 1, 0x07, 2048, 4096); },
       {"GPT protective entry (type 0xEE)", "hybrid"}},
      {"protective entry counting 0xFFFFFFFE",
       [](MemDisk& d) { PutEntry(d.Sector(0), 0, kTypeGptProtective, 1, 0xFFFFFFFEu); },
       {"GPT protective entry (type 0xEE)"}},
  };
  for (const Case& c : cases) {
    MemDisk d(kDisk);
    WriteSoundGpt(d);
    c.change(d);
    const LayoutReport report = LoadLayout(d);
    if (c.fragments.empty()) {
      EXPECT_TRUE(report.damage.empty()) << c.name << ": " << report.damage;
      EXPECT_EQ(d.layoutKind, kLayoutGpt) << c.name;
      continue;
    }
    EXPECT_EQ(d.layoutKind, kLayoutMbr) << c.name;
    for (const std::string& f : c.fragments)
      EXPECT_NE(report.damage.find(f), std::string::npos) << c.name << ": " << report.damage;
    // No record is made for the protective entry, so nothing of such a disk is copied as a volume.
    for (const auto& drive : BuildPartitionList(d)) EXPECT_NE(drive->ByteOffset(), 512u) << c.name;
  }
}

TEST(DamagedTable, PlainMbrAndBlankDiskHaveNoDamage) {
  MemDisk mbr(kDisk);
  PutEntry(mbr.Sector(0), 0, 0x83, 2048, 4096);
  EXPECT_TRUE(LoadLayout(mbr).damage.empty());
  EXPECT_EQ(mbr.layoutKind, kLayoutMbr);
  MemDisk blank(kDisk);
  EXPECT_TRUE(LoadLayout(blank).damage.empty());
  EXPECT_TRUE(BuildPartitionList(blank).empty());
}

}  // namespace
}  // namespace korv::test
