// SPDX-License-Identifier: GPL-3.0-or-later
// Cancels at every step of whole clone jobs, for each strategy (raw, FAT, NTFS): a clean run counts
// the transfers of the source and the target disk, then the job runs again once per step number N
// with the abort flag raised right after transfer N. Whatever N is, the run either stops as
// cancelled (the cancel line, no boot track and no layout written, EndWrite(false), no image file,
// no details image, nothing written outside the partitions) or, when the flag came after the
// engine's last check, ends as a complete clone identical to the clean run's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/clcustomdiskobject.h"
#include "tests/support/logcapture.h"
#include "tests/unit/fault_rig.h"

namespace korv::test {
namespace {

struct CancelCase {
  const char* name;
  PartContent content;
  uint64_t partSectors;
  std::vector<std::string> cancelLines;  // lines that report the cancel (any of them)
  uint32_t maxTransfer = kMaxTransfer;   // smaller: more steps, cancels inside a chunk's transfers
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<JobRig> MakeRig(const CancelCase& c) {
  const uint64_t sectors = 2048 + c.partSectors + 2048;
  auto rig = std::make_unique<JobRig>(sectors, std::vector<PartSpec>{{c.content, 2048, c.partSectors}});
  rig->AddTarget(sectors).maxTransfer = c.maxTransfer;
  rig->source.maxTransfer = c.maxTransfer;
  rig->UseImage(true);
  return rig;
}

class CancelAtEveryStep : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelAtEveryStep, StopsCleanlyOrFinishesWhole) {
  const CancelCase& c = GetParam();
  // The clean run: how many transfers it makes and what it leaves on the target.
  std::vector<uint8_t> clean;
  uint64_t total = 0;
  {
    auto rig = MakeRig(c);
    LogCapture log;
    ASSERT_TRUE(rig->Build()) << log.Dump();
    ASSERT_TRUE(rig->Run()) << log.Dump();
    ASSERT_TRUE(log.Errors().empty()) << log.Dump();
    total = rig->steps.Total();
    clean = rig->targets[0]->data;
  }
  ASSERT_GT(total, 5u);
  // Long runs are sampled: every step at the start and the end, every k-th in between.
  const uint64_t stride = total > 240 ? total / 120 : 1;
  uint64_t cancelled = 0, finished = 0, firstFinished = 0;
  for (uint64_t n = 1; n <= total; n += (n < 40 || n + 40 > total) ? 1 : stride) {
    SCOPED_TRACE("cancel after transfer " + std::to_string(n) + " of " + std::to_string(total));
    auto rig = MakeRig(c);
    ASSERT_TRUE(rig->Build());
    rig->steps.cancelAt = n;
    LogCapture log;
    const bool result = rig->Run();
    ASSERT_EQ(rig->steps.cancelledAt, n);  // the run went as far as the clean one did
    ASSERT_TRUE(Aborted.load());
    const MemDisk& t = *rig->targets[0];
    EXPECT_EQ(t.endWriteCalls, 1);
    EXPECT_TRUE(t.WritesInside(rig->AllowedWrites()));
    EXPECT_FALSE(FileExists(rig->DetailsPath()));  // never after a cancel
    if (result) {
      // Too late to stop: the whole clone, exactly as without a cancel.
      ++finished;
      if (firstFinished == 0) firstFinished = n;
      EXPECT_TRUE(log.Errors().empty()) << log.Dump();
      EXPECT_TRUE(t.lastEndWriteSuccess);
      EXPECT_TRUE(t.data == clean);
      EXPECT_TRUE(FileExists(rig->ImagePath()));
      continue;
    }
    ++cancelled;
    EXPECT_EQ(firstFinished, 0u) << "a cancel before a finished run's step must stop the run";
    if (std::none_of(c.cancelLines.begin(), c.cancelLines.end(), [&](const std::string& l) { return log.Has(l); })) {
      // Only a cancel after the partition's strategy had finished goes without the strategy's
      // line (the run control logs its own): the partition is then complete.
      const PartFacts& f = rig->parts[0];
      EXPECT_TRUE(std::equal(t.data.begin() + f.targetStart * 512, t.data.begin() + (f.targetStart + f.targetSectors) * 512,
                             clean.begin() + f.targetStart * 512))
          << log.Dump();
    }
    // Errors, if any, are the cancel itself.
    for (const std::string& e : log.Errors()) EXPECT_NE(e.find("Error(1223)"), std::string::npos) << e;
    EXPECT_EQ(t.setLayoutCalls, 0);
    EXPECT_FALSE(t.lastEndWriteSuccess);
    EXPECT_FALSE(FileExists(rig->ImagePath()));
    // No boot track, no partition entries.
    for (auto [off, len] : t.writes) EXPECT_TRUE(off == 0 ? len == 512 : off >= 2048 * 512) << off;
    EXPECT_TRUE(std::all_of(t.data.begin() + 446, t.data.begin() + 510, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(log.Lines().back(), "Clone Stop");
  }
  EXPECT_GT(cancelled, 0u);
  // Only the boot track and the layout follow the engine's last check.
  EXPECT_LE(finished, 8u);
}

INSTANTIATE_TEST_SUITE_P(Strategies, CancelAtEveryStep,
                         ::testing::Values(CancelCase{"Raw", PartContent::kRaw, 5000, {"CopySectors Cancelled"}},
                                           CancelCase{"Fat16", PartContent::kFat16, 6144, {"CopySectors Cancelled"}},
                                           CancelCase{"Ntfs", PartContent::kNtfs, 8192,
                                                      {"CopySectors Cancelled", "** NTFS Clone - , Error(1223)"}},
                                           CancelCase{"RawSmallTransfers", PartContent::kRaw, 5000, {"CopySectors Cancelled"}, 65536},
                                           CancelCase{"Fat16SmallTransfers", PartContent::kFat16, 6144, {"CopySectors Cancelled"}, 16384},
                                           CancelCase{"NtfsSmallTransfers", PartContent::kNtfs, 8192,
                                                      {"CopySectors Cancelled", "** NTFS Clone - , Error(1223)"}, 16384}),
                         [](const ::testing::TestParamInfo<CancelCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace korv::test
