// SPDX-License-Identifier: GPL-3.0-or-later
// Resetting the log file: restart pages, tail pages and the record they name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfslogfile.h"
#include "engine/ntfs/ntfsrecord.h"
#include "platform/endian.h"
#include "tests/unit/ntfs_testlog.h"

namespace korv {
namespace {

using namespace ntfs;
using test::MakeTestLog;
using test::TestLog;

// Logs built by MakeTestLog, some of them damaged, go through ResetLogFile, which has to rewrite
// both restart pages to name the newer record or return false with the bytes untouched. The same
// logs then go to LogFileReset in pieces, and Finish on a fresh copy has to agree with the
// one-call result. Damaged hands the rows of kDamages to both the refusal test and the piecewise
// test, so a new row is covered twice.
constexpr uint32_t kPage = TestLog::kPage;

TEST(NtfsLogFile, ResetNamesTheNewestRecordInBothRestartAreas) {
  // Two client array offsets show that the client record is found through the field in the restart
  // area and not at a fixed place.
  for (uint16_t clientArray : {uint16_t{0x40}, uint16_t{0x30}}) {
    TestLog log = MakeTestLog(clientArray);
    std::vector<uint8_t> before = log.data;
    ASSERT_TRUE(ResetLogFile(log.data.data(), log.data.size())) << clientArray;
    // Every page is protected again: record pages come back byte for byte.
    EXPECT_EQ(std::memcmp(log.Page(2), before.data() + 2 * kPage, 6 * kPage), 0);
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> page(log.Page(i), log.Page(i) + kPage);
      // Read before UnprotectRecord, which puts the original bytes back over the block ends. The 5
      // is what MakeTestLog stored at 0x1E.
      EXPECT_EQ(Get16(page.data() + kPage - 2), 5) << "block ends carry the sequence number";
      ASSERT_TRUE(UnprotectRecord(page.data(), kPage));
      const uint8_t* ra = page.data() + 0x30;
      const uint8_t* c = ra + clientArray;
      EXPECT_EQ(Get64(ra + kRaCurrentLsn), log.newer);
      // 0x68 is the client data length MakeTestLog gave the newer record, so it has to be read
      // from that record.
      EXPECT_EQ(Get32(ra + kRaLastLsnDataLength), 0x68u);
      EXPECT_EQ(Get64(c + kLcClientRestartLsn), log.newer);
      // MakeTestLog leaves 11 here and 12 in the restart LSN, so neither expectation holds unless
      // the reset wrote the field.
      EXPECT_EQ(Get64(c + kLcOldestLsn), log.older);
    }
  }
}

struct Damage {
  const char* what;
  void (*damage)(TestLog&);
  // 0 stands for the whole buffer; another value is passed as the log's size while the buffer
  // keeps its full length.
  uint64_t size;
};
// The edits hit pages that are already protected. A changed field leaves the words at the 512-byte
// block ends intact, while the conversion rows flip a bit in such a word, at offsets 4095, 1022
// and 511.
const Damage kDamages[] = {
    {"first page not a restart page", [](TestLog& l) { std::memset(l.Page(0), 0xFF, kPage); }, 0},
    {"second page not a restart page", [](TestLog& l) { std::memcpy(l.Page(1), "RCRD", 4); }, 0},
    {"log page size", [](TestLog& l) { Put32(l.Page(0) + kRsLogPageSize, 8192); }, 0},
    {"client name", [](TestLog& l) { Put16(l.Page(1) + 0x30 + 0x40 + kLcName, 'X'); }, 0},
    {"file size", [](TestLog& l) { Put64(l.Page(0) + 0x30 + kRaFileSize, 4 * kPage); }, 0},
    {"restart page fails conversion", [](TestLog& l) { l.Page(1)[kPage - 1] ^= 1; }, 0},
    {"record page fails conversion", [](TestLog& l) { l.Page(5)[2 * 512 - 2] ^= 1; }, 0},
    {"record page after the record fails conversion", [](TestLog& l) { l.Page(6)[512 - 1] ^= 1; }, 0},
    {"no record at the newest tail LSN", [](TestLog& l) { l.Page(5)[0x58] ^= 0x10; }, 0},
    {"16 KiB less one page", [](TestLog&) {}, 3 * kPage},
};

TestLog Damaged(const Damage& d, uint64_t& size) {
  TestLog log = MakeTestLog(0x40);
  d.damage(log);
  size = d.size ? d.size : log.data.size();
  // The first restart page is made to agree with the shortened size, so that a size mismatch there
  // is not the reason for the refusal.
  if (d.size) Put64(log.Page(0) + 0x30 + kRaFileSize, size);
  return log;
}

TEST(NtfsLogFile, LogsThatAreNotUnderstoodStayUnchanged) {
  for (const Damage& d : kDamages) {
    uint64_t size = 0;
    TestLog log = Damaged(d, size);
    std::vector<uint8_t> before = log.data;
    EXPECT_FALSE(ResetLogFile(log.data.data(), size)) << d.what;
    EXPECT_EQ(log.data, before) << d.what;
  }
}

TEST(NtfsLogFile, ALogThatAlreadyNamesTheRecordIsLeftAlone) {
  TestLog log = MakeTestLog(0x40);
  std::vector<uint8_t> page(log.Page(0), log.Page(0) + kPage);
  // The fields are changed on an unprotected copy and protected again, so the page stays valid and
  // only its LSNs differ.
  ASSERT_TRUE(UnprotectRecord(page.data(), kPage));
  Put64(page.data() + 0x30 + kRaCurrentLsn, log.newer);
  Put64(page.data() + 0x30 + 0x40 + kLcClientRestartLsn, log.newer);
  ASSERT_TRUE(ProtectRecord(page.data(), kPage));
  std::memcpy(log.Page(0), page.data(), kPage);
  std::vector<uint8_t> before = log.data;
  EXPECT_FALSE(ResetLogFile(log.data.data(), log.data.size()));
  EXPECT_EQ(log.data, before);
}

// Fed in pieces, the reset comes to what it does with the whole log at once, and the pieces are
// never changed: for a log it changes, for every log it leaves alone, and with the record far out.
TEST(NtfsLogFile, PiecesOfAnySizeGiveTheSameResetAsTheWholeLog) {
  struct Log {
    const char* what;
    TestLog log;
    uint64_t size;
  };
  std::vector<Log> logs;
  logs.push_back({"resettable", MakeTestLog(0x40), 8 * kPage});
  logs.push_back({"record far out", MakeTestLog(0x30, 300, 290), 300 * kPage});
  for (const Damage& d : kDamages) {
    uint64_t size = 0;
    TestLog log = Damaged(d, size);
    logs.push_back({d.what, std::move(log), size});
  }
  for (Log& l : logs) {
    std::vector<uint8_t> expected = l.log.data;
    const bool changes = ResetLogFile(expected.data(), l.size);
    for (uint64_t piece : {uint64_t{1}, uint64_t{512}, uint64_t{kPage}, uint64_t{3 * kPage + 100}, l.size}) {
      const std::vector<uint8_t> fed = l.log.data;
      LogFileReset reset(l.size);
      // Feeds the whole buffer even where l.size is smaller, as in the 3-page row, so Feed also
      // gets bytes beyond the announced size.
      for (uint64_t at = 0; at < fed.size(); at += piece) reset.Feed(fed.data() + at, std::min(piece, fed.size() - at));
      EXPECT_EQ(fed, l.log.data) << l.what << ", pieces of " << piece;
      std::vector<uint8_t> got = l.log.data;
      EXPECT_EQ(reset.Finish(got.data()), changes) << l.what << ", pieces of " << piece;
      EXPECT_EQ(got, expected) << l.what << ", pieces of " << piece;
    }
  }
  // Without this the far log could pass above with both ways refusing it.
  EXPECT_TRUE(ResetLogFile(logs[1].log.data.data(), logs[1].size)) << "the far record is found";
}

TEST(NtfsLogFile, ALogNotFedToTheEndIsLeftAlone) {
  TestLog log = MakeTestLog(0x40);
  LogFileReset reset(log.data.size());
  // The page held back is the one of all ones, which names no record, so the refusal has to come
  // from the missing bytes.
  reset.Feed(log.data.data(), log.data.size() - kPage);
  std::vector<uint8_t> got = log.data;
  EXPECT_FALSE(reset.Finish(got.data()));
  EXPECT_EQ(got, log.data);
}

}  // namespace
}  // namespace korv
