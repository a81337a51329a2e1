// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "devices/clfundrive.h"
#include "engine/clclonesourcedisk.h"
#include "engine/clclonesourcedrive.h"
#include "engine/clclonetargetdisk.h"
#include "engine/cldiskdriveobject.h"
#include "engine/clwindiskobject.h"
#include "engine/fsgeometry.h"
#include "engine/mbrtable.h"
#include "platform/endian.h"
#include "tests/support/logcapture.h"
#include "tests/support/memdisk.h"

namespace korv {
namespace {

using test::LogCapture;
using test::MemDisk;

// Offset 440 is where an MBR keeps its disk signature. The stamp goes into the buffer passed in,
// so a caller that reuses the buffer after a write to sector 0 finds those four bytes changed.
TEST(DiskObject, SectorZeroWriteStampsSignatureIntoCallersBuffer) {
  MemDisk disk(16);
  disk.diskSignature = 0xA1B2C3D4;
  std::vector<uint8_t> buf(512, 0x11);
  ASSERT_EQ(disk.WriteSectors(buf.data(), 0, 1), 0);
  EXPECT_EQ(Get32(buf.data() + 440), 0xA1B2C3D4u);  // the caller's buffer itself
  EXPECT_EQ(Get32(disk.Sector(0) + 440), 0xA1B2C3D4u);
  std::vector<uint8_t> other(512, 0x22);
  ASSERT_EQ(disk.WriteSectors(other.data(), 1, 1), 0);
  EXPECT_EQ(Get32(other.data() + 440), 0x22222222u);  // only sector 0 is stamped
  MemDisk noSig(4);
  // The buffer still carries the stamp from the first write. The value found on this disk
  // therefore comes from the buffer and not from the disk object.
  ASSERT_EQ(noSig.WriteSectors(buf.data(), 0, 1), 0);
  EXPECT_EQ(Get32(noSig.Sector(0) + 440), 0xA1B2C3D4u);  // no signature: the buffer is written as it is
}

// A forbidden direction gives -1, which differs from the positive error codes that failed
// transfers return. Clearing counts as writing and obeys canWrite. The base class answers -1 to
// the layout calls when no subclass provides them.
TEST(DiskObject, DirectionFlagsRefuseWithMinusOne) {
  MemDisk disk(8);
  std::vector<uint8_t> buf(512);
  disk.canRead = false;
  EXPECT_EQ(disk.ReadSectors(buf.data(), 0, 1), -1);
  disk.canWrite = false;
  EXPECT_EQ(disk.WriteSectors(buf.data(), 0, 1), -1);
  EXPECT_EQ(disk.ClearSectors(0, 1), -1);
  clCustomDiskObject base;
  EXPECT_EQ(base.DeleteLayout(), -1);
  EXPECT_EQ(base.EndWrite(true), -1);
}

// Counts the reads that reach the file by overriding the virtual ReadBytes, which ReadAll goes
// through. It records the number of bytes returned rather than requested, so a short read would
// show up in the lengths.
class CountingFileDisk : public clWinDiskObject {
 public:
  uint32_t ReadBytes(void* b, uint64_t off, uint32_t len, int& error) override {
    ++reads;
    uint32_t n = clWinDiskObject::ReadBytes(b, off, len, error);
    lengths.push_back(n);
    return n;
  }
  int reads = 0;
  std::vector<uint32_t> lengths;
};

TEST(WinDiskObject, ThreeMiBReadIsThreePositionedReadsOfOneMiB) {
  char path[] = "/tmp/korvdiskXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> data(4 << 20);
  // The product alone repeats every 256 bytes, which would make all four MiB identical. Adding the
  // MiB index makes them differ, so a chunk placed at the wrong offset fails the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 20));
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  CountingFileDisk disk;
  ASSERT_EQ(disk.Open(path, false), 0);
  EXPECT_EQ(disk.totalSectors, data.size() / 512);
  EXPECT_EQ(disk.heads, 255u);
  std::vector<uint8_t> buf(3 << 20);
  // The read starts at byte 512, so no chunk lies on a MiB boundary of the file. The split follows
  // the length asked for, not the position, and still gives three reads.
  ASSERT_EQ(disk.ReadAll(buf.data(), 512, buf.size()), 0);
  EXPECT_EQ(disk.reads, 3);
  for (uint32_t l : disk.lengths) EXPECT_EQ(l, 0x100000u);
  EXPECT_EQ(0, std::memcmp(buf.data(), data.data() + 512, buf.size()));
  // Reading past the end of a file is an error, not an endless loop.
  EXPECT_NE(disk.ReadAll(buf.data(), data.size() - 512, 1024), 0);
  unlink(path);
}

// 5000 sectors from LBA 10 are split into 2048, 2048 and 904, where 2048 sectors of 512 bytes make
// one MiB. Each recorded write is a pair of byte offset and byte length. The 0xEE fill makes
// untouched sectors distinguishable from cleared ones.
TEST(DiskObject, ClearSectorsWritesOneMiBChunks) {
  MemDisk disk(6000);
  std::fill(disk.data.begin(), disk.data.end(), 0xEE);
  ASSERT_EQ(disk.ClearSectors(10, 5000), 0);
  ASSERT_EQ(disk.writes.size(), 3u);
  EXPECT_EQ(disk.writes[0].first, 10u * 512);
  EXPECT_EQ(disk.writes[0].second, 2048u * 512);
  EXPECT_EQ(disk.writes[1].second, 2048u * 512);
  EXPECT_EQ(disk.writes[2].second, 904u * 512);
  // The cleared range is LBA 10 to 5009. The bytes just inside and just outside both ends are
  // checked, so a range that is off by one sector fails.
  EXPECT_EQ(disk.Sector(9)[511], 0xEE);
  EXPECT_EQ(disk.Sector(10)[0], 0);
  EXPECT_EQ(disk.Sector(5009)[511], 0);
  EXPECT_EQ(disk.Sector(5010)[0], 0xEE);
}

// Each case puts one name at its offset in an otherwise empty sector. Without 55 AA in the last
// two bytes the name does not count and the result is kFsNone; with them, an unknown name gives
// kFsOther.
TEST(DetectFsKindTest, BootSectorTable) {
  struct Case {
    const char* name;
    int at;
    const char* text;
    bool signature;
    FsKind want;
  } cases[] = {
      {"no signature", 54, "FAT16   ", false, kFsNone}, {"FAT16", 54, "FAT16   ", true, kFsFat16},
      {"FAT12", 54, "FAT12   ", true, kFsFat12},      {"FAT32", 82, "FAT32   ", true, kFsFat32},
      {"exFAT", 3, "EXFAT   ", true, kFsExFat},      {"NTFS", 3, "NTFS    ", true, kFsNtfs},
      {"other", 3, "MSDOS5.0", true, kFsOther},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> s(512, 0);
    // Copies exactly eight bytes, so every text in the table is padded to that length with spaces.
    std::memcpy(s.data() + c.at, c.text, 8);
    if (c.signature) {
      s[510] = 0x55;
      s[511] = 0xAA;
    }
    EXPECT_EQ(DetectFsKind(s.data()), c.want) << c.name;
  }
  // An encrypted volume keeps "FAT32   " at 82 but says "-FVE-FS-" at 3.
  std::vector<uint8_t> s(512, 0);
  std::memcpy(s.data() + 82, "FAT32   ", 8);
  std::memcpy(s.data() + 3, "-FVE-FS-", 8);
  s[510] = 0x55;
  s[511] = 0xAA;
  // The signature and the FAT32 text are both in place, so the name at offset 3 has to be what
  // decides.
  EXPECT_EQ(DetectFsKind(s.data()), kFsOther);
}

std::unique_ptr<MemDisk> Disk(uint64_t sectors) { return std::make_unique<MemDisk>(sectors); }

TEST(TargetFanOut, GeometryOfTheSmallerDiskAndIdenticalData) {
  clCloneTargetDisk target;
  auto a = Disk(3000);
  auto b = Disk(2000);
  auto image = Disk(3000);
  // The disks move into the target, which owns them from then on. These pointers let the test look
  // inside them and are valid only while the target lives.
  MemDisk* pa = a.get();
  MemDisk* pb = b.get();
  MemDisk* pi = image.get();
  target.SetDisk(0, std::move(a));
  target.SetDisk(1, std::move(b));
  target.SetImage(std::move(image));
  // The smallest of 3000, 2000 and 3000 sectors, so that every LBA the target offers exists on
  // each disk.
  EXPECT_EQ(target.totalSectors, 2000u);
  std::vector<uint8_t> buf(1024);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(target.WriteSectors(buf.data(), 100, 2), 0);
  EXPECT_EQ(0, std::memcmp(pa->Sector(100), buf.data(), 1024));
  EXPECT_EQ(0, std::memcmp(pb->Sector(100), buf.data(), 1024));
  EXPECT_EQ(0, std::memcmp(pi->Sector(100), buf.data(), 1024));
  // Reads come from the first disk that answers.
  pa->failReadLbas.insert(100);
  std::vector<uint8_t> back(1024);
  // Disk 0 fails at LBA 100, so the data has to come from disk 1 and the caller sees no error.
  ASSERT_EQ(target.ReadSectors(back.data(), 100, 2), 0);
  EXPECT_EQ(back, buf);
}

// Slot 0 is written first. Its error 1117 is returned at once, and the second disk and the image
// see no write call at all. The failure stays readable through WriteFailed and is logged a single
// time.
TEST(TargetFanOut, FailureOnDiskZeroStopsTheFanOutAndNamesTheSlot) {
  LogCapture log;
  clCloneTargetDisk target;
  auto a = Disk(100);
  auto b = Disk(100);
  auto image = Disk(100);
  a->failWriteLbas.insert(10);
  MemDisk* pb = b.get();
  MemDisk* pi = image.get();
  target.SetDisk(0, std::move(a));
  target.SetDisk(1, std::move(b));
  target.SetImage(std::move(image));
  std::vector<uint8_t> buf(512, 1);
  EXPECT_EQ(target.WriteSectors(buf.data(), 10, 1), 1117);
  EXPECT_EQ(pb->writeCalls, 0u);
  EXPECT_EQ(pi->writeCalls, 0u);
  EXPECT_TRUE(target.WriteFailed());
  ASSERT_EQ(log.Errors().size(), 1u);
  EXPECT_EQ(log.Errors()[0],
            "** Target Disk [0] Write fail, LBA=[10], Count=[1], Error(1117) The request could not be performed "
            "because of an I/O device error.");
}

// The image fails on LBA 5 while the disk works, and the message must name the image and the
// clear, not a disk slot or a write. The failures are set before the image moves into the target.
TEST(TargetFanOut, ImageFailureIsLoggedAsImageAndLayoutCallsReachEveryTarget) {
  LogCapture log;
  clCloneTargetDisk target;
  auto a = Disk(100);
  auto image = Disk(100);
  image->failWriteLbas.insert(5);
  image->endWriteResult = 112;
  MemDisk* pa = a.get();
  target.SetDisk(0, std::move(a));
  target.SetImage(std::move(image));
  EXPECT_EQ(target.ClearSectors(5, 1), 1117);
  ASSERT_EQ(log.Errors().size(), 1u);
  // rfind with position 0 can match only at the start of the text, so this is a prefix test that
  // leaves the wording after the error number open.
  EXPECT_EQ(log.Errors()[0].rfind("** Target ImageFile Clear fail, LBA=[5], Count=[1]., Error(1117)", 0), 0u);
  pa->endWriteResult = 5;
  // Disk 0 now returns 5 and the image 112. The disk's failure must not end the round early, and
  // the call count below shows that the disk was reached as well.
  EXPECT_EQ(target.EndWrite(true), 112);  // the image's result wins
  EXPECT_EQ(pa->endWriteCalls, 1);
}

TEST(SourceDrive, ClosedVolumeHandleReadsTheDiskAtPartitionStart) {
  MemDisk selected(1000);
  // Each sector is filled with the low byte of its own LBA, so the first byte of a buffer tells
  // which disk sector was read.
  for (uint64_t l = 0; l < 1000; ++l) std::memset(selected.Sector(l), static_cast<int>(l & 0xFF), 512);
  clCloneSourceDisk proxy(&selected);
  clFunDrive volume(&selected, 100 * 512, 200 * 512);
  clCloneSourceDrive drive;
  drive.canRead = true;
  drive.disk = &proxy;
  drive.volume = &volume;
  drive.partitionStart = 100;
  drive.geometry.totalSectors = 200;
  std::vector<uint8_t> buf(1024);
  // Drive sector 5 is disk LBA 100 + 5 = 105, and the second sector of the read is 106.
  ASSERT_EQ(drive.ReadSectors(buf.data(), 5, 2), 0);
  EXPECT_EQ(buf[0], 105);
  EXPECT_EQ(buf[512], 106);
  // A mirror receives what was read, at the disk LBA.
  auto mirror = std::make_unique<MemDisk>(1000);
  MemDisk* pm = mirror.get();
  proxy.AttachMirror(std::move(mirror));
  ASSERT_EQ(drive.ReadSectors(buf.data(), 7, 1), 0);
  EXPECT_EQ(pm->Sector(107)[0], 107);
  // LBA 106 was read before the mirror was attached, so the mirror does not have it: only reads
  // made afterwards are copied.
  EXPECT_EQ(pm->Sector(106)[0], 0);
  // Reads through the byte path (DriveRead) land at the same place.
  ASSERT_EQ(drive.ReadAll(buf.data(), 3 * 512, 512), 0);
  EXPECT_EQ(buf[0], 103);
}

// The volume starts at disk sector 10, so byte offset 4 * 512 is LBA 14, and two sectors cover 14
// and 15. The bad sector is 15, but the message gives the start and length of the whole request.
TEST(SourceDrive, DriveReadFailureIsLoggedWithTheDiskLba) {
  LogCapture log;
  MemDisk selected(100);
  selected.failReadLbas.insert(15);
  clFunDrive volume(&selected, 10 * 512, 50 * 512);
  std::vector<uint8_t> buf(1024);
  EXPECT_EQ(volume.DriveRead(buf.data(), 4 * 512, 1024), 1117);
  ASSERT_EQ(log.Errors().size(), 1u);
  EXPECT_EQ(log.Errors()[0].rfind("** DriveRead fail, LBA=[14], Count=[2], Error(1117)", 0), 0u);
}

// The partition covers disk LBA 100 to 149. Writing two sectors at 48 ends exactly on 149 and is
// allowed. Two at 49 would reach 150, so the call returns 27 and writes nothing outside; clearing
// at 50 is already past the end.
TEST(DiskDriveObject, WritesStayInsideThePartition) {
  MemDisk disk(1000);
  clDiskDriveObject part(&disk);
  part.canRead = part.canWrite = true;
  part.partitionStart = 100;
  part.geometry.totalSectors = 50;
  std::vector<uint8_t> buf(1024, 7);
  EXPECT_EQ(part.WriteSectors(buf.data(), 48, 2), 0);
  EXPECT_EQ(disk.Sector(149)[0], 7);
  EXPECT_EQ(part.WriteSectors(buf.data(), 49, 2), 27);
  EXPECT_EQ(part.ClearSectors(50, 1), 27);
  EXPECT_EQ(disk.Sector(150)[0], 0);
  EXPECT_TRUE(disk.WritesInside({{100, 50}}));
}

// The twelve entries form three groups of four, one group for each table sector: 0 to 3 for the
// MBR, 4 to 7 for the first EBR, 8 to 11 for the second. Entry 3 places the first EBR at 10192,
// and entry 5 places the second at 15288.
TEST(MbrTable, WritesSectorZeroAndTheExtendedChain) {
  MemDisk disk(100000);
  std::memset(disk.Sector(0), 0xCC, 440);  // boot code survives
  // MBR: two partitions and the extended container in entry 3; EBR 1: partition + link; EBR 2.
  std::vector<uint8_t> e(12 * 16, 0);
  // Fills in only type, start and sector count, and leaves the CHS fields zero. The starts given
  // here are absolute LBAs; WriteMbrTableSectors turns them into relative ones for the EBRs.
  auto put = [&](int i, uint8_t type, uint32_t start, uint32_t count) {
    e[i * 16 + 4] = type;
    Put32(e.data() + i * 16 + 8, start);
    Put32(e.data() + i * 16 + 12, count);
  };
  put(0, 0x83, 4096, 1000);
  put(1, 0x83, 7144, 1000);
  put(3, 0x0F, 10192, 89808);
  put(4, 0x83, 12240, 1000);
  put(5, 0x05, 15288, 84712);
  put(8, 0x07, 17336, 1000);
  ASSERT_EQ(WriteMbrTableSectors(disk, e.data(), 12, 0x12345678), 0);
  const uint8_t* s0 = disk.Sector(0);
  EXPECT_EQ(s0[0], 0xCC);
  EXPECT_EQ(Get32(s0 + 440), 0x12345678u);
  EXPECT_EQ(s0[510], 0x55);
  EXPECT_EQ(s0[511], 0xAA);
  EXPECT_EQ(Get32(s0 + 446 + 3 * 16 + 8), 10192u);
  const uint8_t* ebr1 = disk.Sector(10192);
  EXPECT_EQ(Get32(ebr1 + 446 + 8), 12240u - 10192u);   // relative to its own record
  EXPECT_EQ(Get32(ebr1 + 446 + 16 + 8), 15288u - 10192u);  // link: relative to the extended base
  EXPECT_EQ(ebr1[510], 0x55);
  const uint8_t* ebr2 = disk.Sector(15288);
  EXPECT_EQ(ebr2[446 + 4], 0x07);
  // The result is 2048, counted from this record. Counted from the extended base at 10192 it would
  // be 7144, so this is the check that tells the two bases apart.
  EXPECT_EQ(Get32(ebr2 + 446 + 8), 17336u - 15288u);
  EXPECT_EQ(Get32(ebr2 + 446 + 16 + 12), 0u);  // end of chain
  // Removing the layout clears the entries but keeps the boot code.
  ASSERT_EQ(ClearTableSectors(disk), 0);
  EXPECT_EQ(disk.Sector(0)[0], 0xCC);
  EXPECT_EQ(Get32(disk.Sector(0) + 446 + 8), 0u);
}

}  // namespace
}  // namespace korv
