// SPDX-License-Identifier: GPL-3.0-or-later
// The copy on two threads taking turns against the copy that reads and writes on one thread:
// a whole raw job onto a target disk and an image, with a read fault at every source transfer and
// a write fault at every target transfer, run both ways. Each pair must agree on everything the
// run leaves: its result, every log line in order, the progress counts, every target byte and
// every write, the image file byte for byte (also the chunks compressed before their turn), and
// the details image.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/cldrivecloneprocess.h"
#include "engine/twothreadcopy.h"
#include "platform/logfileutil.h"
#include "tests/support/logcapture.h"
#include "tests/unit/fault_rig.h"

namespace korv::test {
namespace {

// Transfers are 64 KiB (128 sectors): a 1 MiB chunk of the copy takes 16 of them.
constexpr uint32_t kTransfer = 65536;
constexpr uint64_t kTransferSectors = kTransfer / 512;
constexpr uint64_t kPartStart = 2048;
constexpr uint64_t kPartSectors = 5000;  // two whole chunks and a short one

// kWriteThenRead: the write fails and the next chunk's read would fail too; the copy on one thread
// never reads it, so the two-thread copy (which has read it meanwhile) must not report it.
enum class Fault { kNone, kRead, kWrite, kWriteThenRead };

struct Outcome {
  bool result = false;
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  uint64_t readDone = 0, writeDone = 0;
  std::vector<uint8_t> target;
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  bool imageExists = false;
  std::string image;
  bool detailsExist = false;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Random-looking and compressible halves, so that the image holds raw and compressed blocks.
void FillSource(JobRig& rig) {
  uint32_t x = 12345;
  for (uint64_t lba = kPartStart; lba < kPartStart + kPartSectors; ++lba) {
    uint8_t* s = rig.source.Sector(lba);
    for (uint32_t i = 0; i < 512; ++i) {
      x = x * 1103515245u + 12345u;
      s[i] = (lba / 700) % 2 ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>("korvanthel "[i % 11]);
    }
  }
}

Outcome RunJob(bool twoThreads, Fault fault, uint64_t faultLba) {
  Outcome o;
  SetTwoThreadCopyEnabled(twoThreads);
  JobRig rig(kPartStart + kPartSectors + 2048, {{PartContent::kRaw, kPartStart, kPartSectors}});
  FillSource(rig);
  rig.source.maxTransfer = kTransfer;
  MemDisk& target = rig.AddTarget(kPartStart + kPartSectors + 2048);
  target.maxTransfer = kTransfer;
  rig.UseImage(true);
  if (!rig.Build()) {
    ADD_FAILURE() << "the job could not be built";
    SetTwoThreadCopyEnabled(true);
    return o;
  }
  const uint64_t targetStart = rig.parts[0].targetStart;
  if (fault == Fault::kRead) rig.source.failReadLbas.insert(faultLba);
  if (fault == Fault::kWrite || fault == Fault::kWriteThenRead)
    target.failWriteLbas.insert(targetStart + (faultLba - kPartStart));
  if (fault == Fault::kWriteThenRead) rig.source.failReadLbas.insert(faultLba + kMaxTransfer / 512);
  {
    LogCapture log;
    o.result = rig.Run();
    o.lines = log.Lines();
    o.errors = log.Errors();
  }
  SetTwoThreadCopyEnabled(true);
  o.readDone = rig.root.readDone.load();
  o.writeDone = rig.root.writeDone.load();
  o.target = target.data;
  o.writes = target.writes;
  o.imageExists = FileExists(rig.ImagePath());
  if (o.imageExists) o.image = Slurp(rig.ImagePath());
  o.detailsExist = FileExists(rig.DetailsPath());
  return o;
}

void ExpectSame(const Outcome& inTurn, const Outcome& twoThreads) {
  EXPECT_EQ(twoThreads.result, inTurn.result);
  EXPECT_EQ(twoThreads.lines, inTurn.lines);
  EXPECT_EQ(twoThreads.errors, inTurn.errors);
  EXPECT_EQ(twoThreads.readDone, inTurn.readDone);
  EXPECT_EQ(twoThreads.writeDone, inTurn.writeDone);
  EXPECT_TRUE(twoThreads.target == inTurn.target);
  EXPECT_EQ(twoThreads.writes, inTurn.writes);
  EXPECT_EQ(twoThreads.imageExists, inTurn.imageExists);
  EXPECT_TRUE(twoThreads.image == inTurn.image) << "image files differ";
  EXPECT_EQ(twoThreads.detailsExist, inTurn.detailsExist);
}

class TwoThreadCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { Aborted.store(false); }
  void TearDown() override {
    Aborted.store(false);
    SetTwoThreadCopyEnabled(true);
  }
};

TEST_F(TwoThreadCopyTest, CleanRunIsTheSameCopyAndImage) {
  const Outcome inTurn = RunJob(false, Fault::kNone, 0);
  const Outcome twoThreads = RunJob(true, Fault::kNone, 0);
  ASSERT_TRUE(inTurn.result);
  ASSERT_TRUE(inTurn.errors.empty());
  ASSERT_TRUE(inTurn.imageExists);
  ExpectSame(inTurn, twoThreads);
}

TEST_F(TwoThreadCopyTest, AFaultAtEveryTransferEndsBothCopiesAlike) {
  for (Fault fault : {Fault::kRead, Fault::kWrite, Fault::kWriteThenRead}) {
    const char* name = fault == Fault::kRead ? "read" : fault == Fault::kWrite ? "write" : "write and next read";
    for (uint64_t lba = kPartStart; lba < kPartStart + kPartSectors; lba += kTransferSectors) {
      if (fault == Fault::kWriteThenRead && lba + kMaxTransfer / 512 >= kPartStart + kPartSectors) break;
      SCOPED_TRACE(std::string(name) + " fault at source LBA " + std::to_string(lba));
      const Outcome inTurn = RunJob(false, fault, lba);
      // The fault is met: the run logs its error lines, whichever way it copies.
      ASSERT_FALSE(inTurn.errors.empty());
      const Outcome twoThreads = RunJob(true, fault, lba);
      ExpectSame(inTurn, twoThreads);
      if (HasFailure()) return;
    }
  }
}

// A partition process whose source and target log every transfer and fail at chosen chunks.
class LoggingProcess : public clDriveCloneProcess {
 public:
  LoggingProcess(int readFailAt, int writeFailAt) : readFailAt_(readFailAt), writeFailAt_(writeFailAt) {
    source = std::make_unique<clCloneSourceDrive>();
    source->geometry.bytesPerSector = 512;
  }
  int ReadSource(void*, uint64_t lba, uint64_t) override {
    const int chunk = static_cast<int>(lba / 2048);
    if (chunk == readFailAt_) {
      LogErrorCode("read " + std::to_string(chunk) + " fail", 1117);
      return 1117;
    }
    LogText("read " + std::to_string(chunk));
    return 0;
  }
  int WriteTarget(void*, uint64_t lba, uint64_t) override {
    const int chunk = static_cast<int>(lba / 2048);
    if (chunk == writeFailAt_) {
      LogError("write " + std::to_string(chunk) + " fail");
      return 1117;
    }
    LogText("write " + std::to_string(chunk));
    return 0;
  }

 private:
  int readFailAt_, writeFailAt_;
};

TEST_F(TwoThreadCopyTest, LinesOfReadsAppearWhereTheCopyReachesThemAndNeverPastItsEnd) {
  struct Case {
    int readFailAt, writeFailAt;
  };
  // Ten chunks; -1: no fault. A write that fails before a failing read: that read is never met.
  for (Case c : {Case{-1, -1}, Case{0, -1}, Case{6, -1}, Case{9, -1}, Case{-1, 0}, Case{-1, 5}, Case{4, 3},
                 Case{5, 4}, Case{3, 3}, Case{8, 2}}) {
    SCOPED_TRACE("read fault at chunk " + std::to_string(c.readFailAt) + ", write fault at chunk " +
                 std::to_string(c.writeFailAt));
    std::vector<std::string> lines[2];
    std::vector<std::string> errors[2];
    int result[2];
    for (int two = 0; two < 2; ++two) {
      SetTwoThreadCopyEnabled(two == 1);
      LoggingProcess process(c.readFailAt, c.writeFailAt);
      LogCapture log;
      result[two] = process.CopySectors(0, 0, 10 * 2048);
      lines[two] = log.Lines();
      errors[two] = log.Errors();
    }
    EXPECT_EQ(result[1], result[0]);
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(errors[1], errors[0]);
    // The copy in turn alternates read and write up to the first fault.
    const int stop = c.readFailAt < 0 ? c.writeFailAt : c.writeFailAt < 0 ? c.readFailAt : std::min(c.readFailAt, c.writeFailAt);
    EXPECT_EQ(result[0], stop < 0 ? 0 : 1117);
    EXPECT_EQ(lines[0].size(), static_cast<size_t>(stop < 0 ? 20 : 2 * stop + (c.writeFailAt == stop && c.readFailAt != stop ? 3 : 2)));
  }
}

}  // namespace
}  // namespace korv::test
