// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ramcacheskip.h"
#include "tests/unit/platform2/temproot.h"

namespace korv {
namespace {

// Replaces the request call of the RAM cache skip code with a recorder and compares the bytes sent
// with hand-built ones. The fixture installs RecordingIoctl before a test and removes it
// afterwards; calls collect in gCalls, and gFailFor picks a disk whose request reports failure. A
// node that a test makes under the temporary root's /dev plays the driver's part, and without it
// nothing may be sent.
struct Call {
  unsigned long request;
  std::vector<uint8_t> bytes;
};
std::vector<Call> gCalls;
int gFailFor = -1;  // disk number whose request fails

int RecordingIoctl(int, unsigned long request, void* arg) {
  const auto* p = static_cast<const uint8_t*>(arg);
  gCalls.push_back({request, std::vector<uint8_t>(p, p + kRamCacheSkipRequestSize)});
  uint32_t disk;
  // The disk number follows two 4-byte fields, so it starts at offset 8; memcpy reads it without
  // needing alignment.
  std::memcpy(&disk, p + 8, 4);
  return static_cast<int>(disk) == gFailFor ? -1 : 0;
}

class RamCacheSkip : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    gFailFor = -1;
    SetRamCacheIoctl(&RecordingIoctl);
  }
  void TearDown() override { SetRamCacheIoctl(nullptr); }
  test::TempRoot root_;
};

std::vector<uint8_t> Request(uint32_t disk, uint8_t skip) {
  std::vector<uint8_t> v = {13, 0, 0, 0, 0x91, 0x01, 0, 0};  // size 13, command 401
  // Lowest byte first: disk 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(disk >> (8 * i)));
  v.push_back(skip);
  return v;
}

TEST_F(RamCacheSkip, WithoutTheDriverNothingIsSent) {
  SetRamCacheSkip(true, {0, 1});
  { RamCacheSkipScope scope({0, 1}); }
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(RamCacheSkip, OnePassSendsOneRequestPerDiskAndIgnoresFailures) {
  for (const char* kind : {"fifo", "file"}) {
    SCOPED_TRACE(kind);
    gCalls.clear();
    root_.MakeFolder("/dev");
    // The second pass must remove the fifo first, because opening a fifo for writing would block
    // with no reader.
    std::string node = root_.Host("/dev/NORVPELDRAX");
    ::unlink(node.c_str());
    if (std::string(kind) == "fifo")
      ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
    else
      root_.WriteFile("/dev/NORVPELDRAX", "");
    // Disk 3 is the middle one, so a third request shows that the pass goes on after a failure.
    gFailFor = 3;
    SetRamCacheSkip(true, {0, 3, 0x01020304});
    ASSERT_EQ(gCalls.size(), 3u);
    for (const Call& c : gCalls) EXPECT_EQ(c.request, 0x222054u);
    EXPECT_EQ(gCalls[0].bytes, Request(0, 1));
    EXPECT_EQ(gCalls[1].bytes, Request(3, 1));
    EXPECT_EQ(gCalls[2].bytes, Request(0x01020304, 1));
  }
}

TEST_F(RamCacheSkip, ScopeSendsOffOnEveryExitPath) {
  root_.MakeFolder("/dev");
  ASSERT_EQ(::mkfifo(root_.Host("/dev/NORVPELDRAX").c_str(), 0600), 0);
  // The off requests come in the same disk order as the on requests, not reversed.
  const std::vector<std::vector<uint8_t>> expected = {Request(2, 1), Request(5, 1), Request(2, 0), Request(5, 0)};
  auto collected = [] {
    std::vector<std::vector<uint8_t>> v;
    for (const Call& c : gCalls) v.push_back(c.bytes);
    return v;
  };
  // A normal end, an early return with an error code, a cancel, and an exception.
  auto run = [](int how) -> int {
    RamCacheSkipScope scope({2, 5});
    if (how == 1) return 87;
    if (how == 2) return 1223;
    if (how == 3) throw std::runtime_error("stray");
    return 0;
  };
  for (int how = 0; how < 4; ++how) {
    SCOPED_TRACE(how);
    gCalls.clear();
    try {
      run(how);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(collected(), expected);
  }
}

}  // namespace
}  // namespace korv
