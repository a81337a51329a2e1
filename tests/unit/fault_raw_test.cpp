// SPDX-License-Identifier: GPL-3.0-or-later
// Faults injected under whole clone jobs of raw partitions, written through the fan-out to two
// target disks and an image: failing reads and writes at chosen LBAs, short transfers, a full
// target disk, an image file that cannot grow, a layout or flush that fails. Each case states
// the exact error lines, which partitions arrive, whether the layout is written, how the targets
// are ended, and whether the image survives; no case writes outside the target partitions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "engine/clfilediskobject.h"
#include "platform/endian.h"
#include "tests/support/logcapture.h"
#include "tests/unit/fault_rig.h"

namespace korv::test {
namespace {

constexpr const char* kIoText = "The request could not be performed because of an I/O device error.";

std::string Ul(uint64_t v) { return std::to_string(v); }

// Three raw partitions; targets of different sizes (the proxy takes the smaller one) holding an
// old layout and old data, so that every write the run makes is visible.
struct RawRig : JobRig {
  RawRig() : JobRig(20480, {{PartContent::kRaw, 2048, 3000}, {PartContent::kRaw, 6144, 3000}, {PartContent::kRaw, 10240, 3000}}) {
    for (uint64_t sectors : {20480ull, 22000ull}) {
      MemDisk& t = AddTarget(sectors);
      std::fill(t.data.begin(), t.data.end(), 0xEE);
      std::memset(t.Sector(0) + 446, 0, 64);
      uint8_t* e = t.Sector(0) + 446;
      e[4] = 0x0C;
      Put32(e + 8, 63);
      Put32(e + 12, 5000);
      t.Sector(0)[510] = 0x55;
      t.Sector(0)[511] = 0xAA;
    }
    UseImage(true);
  }
};

// The image file holds the partition's source sectors (or, when `blankStart`, a zero first sector).
bool ImageHolds(const JobRig& rig, size_t j) {
  clFileDiskObject image;
  if (image.OpenRead(rig.ImagePath()) != 0) return false;
  const PartFacts& f = rig.parts[j];
  std::vector<uint8_t> buf(f.sectors * 512);
  if (image.ReadSectors(buf.data(), f.targetStart, f.sectors) != 0) return false;
  return std::memcmp(buf.data(), rig.source.data.data() + f.start * 512, buf.size()) == 0;
}

bool ImageFirstSectorZero(const JobRig& rig, size_t j) {
  clFileDiskObject image;
  if (image.OpenRead(rig.ImagePath()) != 0) return false;
  std::vector<uint8_t> buf(512, 1);
  if (image.ReadSectors(buf.data(), rig.parts[j].targetStart, 1) != 0) return false;
  return std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; });
}

// The layout in sector 0 of a target names the mapped partitions.
bool LayoutWritten(const MemDisk& t, const JobRig& rig) {
  for (size_t j = 0; j < rig.parts.size(); ++j)
    if (Get32(t.data.data() + 446 + 16 * j + 8) != rig.parts[j].targetStart) return false;
  return t.data[510] == 0x55 && t.data[511] == 0xAA;
}

struct RawFault {
  const char* what;
  std::function<void(RawRig&)> inject;
  // Exact error lines, or regular expressions when a line starts with "re:".
  std::function<std::vector<std::string>(const RawRig&)> errors;
  bool runResult;
  std::vector<size_t> failedParts;  // partitions that must not arrive (first sector zero)
  std::array<bool, 2> layout;       // the new layout is on target disk 0, disk 1
  bool endWriteSuccess;
  bool imageKept;
};
void PrintTo(const RawFault& f, std::ostream* os) { *os << f.what; }

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit r = saved_;
    r.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

std::vector<RawFault> RawFaults() {
  return {
      {"source read errors in the first and the last partition",
       [](RawRig& r) {
         r.source.failReadLbas = {r.parts[0].start + 2500, r.parts[2].start + 10};
       },
       [](const RawRig&) {
         std::string line = std::string("** CopySectors read fail, Error(1117) ") + kIoText;
         return std::vector<std::string>{line, line};
       },
       true, {0, 2}, {true, true}, true, true},
      {"short transfers on every device",
       [](RawRig& r) {
         r.source.maxTransfer = 3 * 512 + 100;
         r.targets[0]->maxTransfer = 4096 + 7;
         r.targets[1]->maxTransfer = 777;
       },
       [](const RawRig&) { return std::vector<std::string>{}; }, true, {}, {true, true}, true, true},
      {"write error on target disk 1 in the last partition",
       [](RawRig& r) { r.targets[1]->failWriteLbas = {r.parts[2].targetStart + 2100}; },
       [](const RawRig& r) {
         return std::vector<std::string>{
             "** Target Disk [1] Write fail, LBA=[" + Ul(r.parts[2].targetStart + 2048) + "], Count=[952], Error(1117) " + kIoText,
             std::string("** CopySectors write fail, Error(1117) ") + kIoText};
       },
       false, {}, {false, false}, false, false},
      {"target disk 0 full after 3 MiB",
       [](RawRig& r) { r.targets[0]->failWritesAfterBytes = 3 << 20; },
       [](const RawRig&) {
         return std::vector<std::string>{
             "re:\\*\\* Target Disk \\[0\\] Write fail, LBA=\\[\\d+\\], Count=\\[\\d+\\], Error\\(112\\) There is not enough space on the disk\\.",
             "** CopySectors write fail, Error(112) There is not enough space on the disk."};
       },
       false, {}, {false, false}, false, false},
      {"image file that cannot grow past 2 MiB",
       [](RawRig&) {},
       [](const RawRig&) {
         return std::vector<std::string>{
             "re:\\*\\* Target ImageFile Write fail, LBA=\\[\\d+\\], Count=\\[\\d+\\], Error\\(223\\) The file size exceeds the limit allowed and cannot be saved\\.",
             "** CopySectors write fail, Error(223) The file size exceeds the limit allowed and cannot be saved."};
       },
       false, {}, {false, false}, false, false},
      {"layout write refused by target disk 0",
       [](RawRig& r) { r.targetRefs[0]->setLayoutResult = 5; },
       [](const RawRig&) { return std::vector<std::string>{"** Write Layout fail., Error(5) Access is denied."}; },
       // Every target is asked (disk 1 takes the layout), then all are ended as failed.
       false, {}, {false, true}, false, false},
      {"flush of target disk 1 fails",
       [](RawRig& r) { r.targets[1]->endWriteResult = 1117; },
       [](const RawRig&) { return std::vector<std::string>{std::string("** End write fail., Error(1117) ") + kIoText}; },
       // Disk 0 and the image were finished before disk 1's result arrived: the image is a
       // complete clone and stays; the run still fails.
       false, {}, {true, true}, true, true},
      {"boot track unreadable",
       [](RawRig& r) { r.source.failReadLbas = {7}; },
       [](const RawRig&) { return std::vector<std::string>{"** Update Loader fail."}; },
       false, {}, {true, true}, false, false},
  };
}

class RawFaultTable : public ::testing::TestWithParam<RawFault> {};

TEST_P(RawFaultTable, ErrorLinesPartitionsLayoutAndTargets) {
  const RawFault& c = GetParam();
  RawRig rig;
  {
    LogCapture build;
    ASSERT_TRUE(rig.Build()) << build.Dump();
  }
  ASSERT_EQ(rig.job->target->totalSectors, 20480u);  // the smaller disk's geometry
  c.inject(rig);
  LogCapture log;
  bool result;
  {
    std::unique_ptr<FileSizeLimit> limit;
    if (std::string(c.what).rfind("image file", 0) == 0) limit = std::make_unique<FileSizeLimit>(2 << 20);
    result = rig.Run();
  }
  EXPECT_EQ(result, c.runResult) << log.Dump();

  // Exactly the expected error lines, in order.
  std::vector<std::string> want = c.errors(rig);
  std::vector<std::string> got = log.Errors();
  ASSERT_EQ(got.size(), want.size()) << log.Dump();
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].rfind("re:", 0) == 0)
      EXPECT_TRUE(std::regex_match(got[i], std::regex(want[i].substr(3)))) << got[i];
    else
      EXPECT_EQ(got[i], want[i]);
  }
  EXPECT_EQ(log.Lines().front(), "Clone Start");
  EXPECT_EQ(log.Lines().back(), "Clone Stop");

  for (auto& t : rig.targets) {
    SCOPED_TRACE(&t - &rig.targets[0]);
    EXPECT_TRUE(t->WritesInside(rig.AllowedWrites()));
    EXPECT_EQ(t->endWriteCalls, 1);
    EXPECT_EQ(t->lastEndWriteSuccess, c.endWriteSuccess);
    const bool layout = c.layout[&t - &rig.targets[0]];
    EXPECT_EQ(LayoutWritten(*t, rig), layout);
    if (!c.runResult) continue;
    for (size_t j = 0; j < rig.parts.size(); ++j) {
      bool failed = std::find(c.failedParts.begin(), c.failedParts.end(), j) != c.failedParts.end();
      // A failed partition keeps no boot sector; every other one is a full copy.
      if (failed) {
        EXPECT_TRUE(rig.FirstSectorZero(*t, j)) << j;
      } else {
        EXPECT_TRUE(rig.RawCopied(*t, j)) << j;
      }
    }
  }
  EXPECT_EQ(FileExists(rig.ImagePath()), c.imageKept);
  if (c.imageKept)
    for (size_t j = 0; j < rig.parts.size(); ++j) {
      bool failed = std::find(c.failedParts.begin(), c.failedParts.end(), j) != c.failedParts.end();
      EXPECT_TRUE(failed ? ImageFirstSectorZero(rig, j) : ImageHolds(rig, j)) << j;
    }
  // Raw partitions have no metadata: no failure of theirs asks for a details image.
  EXPECT_FALSE(FileExists(rig.DetailsPath()));
}

INSTANTIATE_TEST_SUITE_P(Faults, RawFaultTable, ::testing::ValuesIn(RawFaults()),
                         [](const ::testing::TestParamInfo<RawFault>& i) {
                           std::string n;
                           for (const char* p = i.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

// A disk-full target: the failing write is a whole transfer past the limit, and everything before
// it in that partition arrived.
TEST(RawFault, FullTargetFailsAtTheFirstTransferPastTheLimit) {
  RawRig rig;
  ASSERT_TRUE(rig.Build());
  rig.targets[0]->failWritesAfterBytes = 3 << 20;
  LogCapture log;
  EXPECT_FALSE(rig.Run());
  std::smatch m;
  std::string line = log.Errors().at(0);
  ASSERT_TRUE(std::regex_search(line, m, std::regex("LBA=\\[(\\d+)\\], Count=\\[(\\d+)\\]")));
  const uint64_t lba = std::stoull(m[1]), count = std::stoull(m[2]);
  EXPECT_GT(rig.targets[0]->bytesWritten + count * 512, 3u << 20);
  EXPECT_LE(rig.targets[0]->bytesWritten, 3u << 20);
  // The chunk lies in a partition; the partitions before it and its own sectors before the chunk
  // arrived on disk 0 (its first sector is the cleared boot sector).
  bool inside = false;
  for (size_t j = 0; j < rig.parts.size(); ++j) {
    const PartFacts& f = rig.parts[j];
    if (lba >= f.targetStart + f.sectors) {
      EXPECT_TRUE(rig.RawCopied(*rig.targets[0], j)) << j;
      continue;
    }
    if (lba < f.targetStart || lba + count > f.targetStart + f.sectors) continue;
    inside = true;
    if (lba > f.targetStart + 1) {
      EXPECT_EQ(0, std::memcmp(rig.targets[0]->Sector(f.targetStart + 1), rig.source.Sector(f.start + 1),
                               (lba - f.targetStart - 1) * 512));
    }
  }
  EXPECT_TRUE(inside) << line;
  // Neither disk received the refused chunk (the fan-out stops at disk 0).
  for (auto& t : rig.targets)
    for (uint64_t l = lba + 1; l < lba + count; ++l) ASSERT_EQ(t->Sector(l)[5], 0xEE) << l;
}

// A target whose old layout cannot be removed is left alone: the run stops before "Clone Start",
// no data sector is written on any target, and the image created for the job does not survive.
TEST(RawFault, LayoutThatCannotBeDeletedStopsBeforeAnyCopy) {
  RawRig rig;
  ASSERT_TRUE(rig.Build());
  rig.targets[1]->deleteLayoutResult = 5;
  LogCapture log;
  EXPECT_FALSE(rig.Run());
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"** Delete Partition, Error(5) Access is denied."});
  EXPECT_FALSE(log.Has("Clone Start"));
  for (auto& t : rig.targets) EXPECT_TRUE(t->WritesInside({{0, 1}}));
  EXPECT_EQ(rig.targets[1]->writes.size(), 0u);
  rig.job.reset();
  EXPECT_FALSE(FileExists(rig.ImagePath()));
}

}  // namespace
}  // namespace korv::test
