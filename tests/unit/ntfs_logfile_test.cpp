// SPDX-License-Identifier: GPL-3.0-or-later
// Resetting the log file: restart pages, tail pages and the record they name.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfslogfile.h"
#include "engine/ntfs/ntfsrecord.h"
#include "platform/endian.h"

namespace korv {
namespace {

using namespace ntfs;

constexpr uint32_t kPage = 4096;
constexpr uint32_t kSeqBits = 44;

// The sequence number takes the top 44 bits and the offset, in units of 8 bytes, the low 20.
// Lsn(3, 4 * kPage + 0x40) is 0x300000 | (0x4040 >> 3), which gives 0x300808. Offsets must be
// multiples of 8 to survive the shift.
uint64_t Lsn(uint64_t seq, uint64_t offset) { return (seq << (64 - kSeqBits)) | (offset >> 3); }

struct Log {
  std::vector<uint8_t> data;
  uint64_t older = Lsn(3, 4 * kPage + 0x40);  // the record in page 4
  uint64_t newer = Lsn(3, 5 * kPage + 0x58);  // the record in page 5
  uint8_t* Page(int i) { return data.data() + i * kPage; }
};

// Eight pages: two restart pages (client array at clientArray), tail pages 2 and 3 naming the
// records in pages 4 and 5, record pages 4 to 6, and page 7 never written (all ones).
Log MakeLog(uint16_t clientArray) {
  Log log;
  log.data.assign(8 * kPage, 0);
  for (int i = 0; i < 2; ++i) {
    uint8_t* p = log.Page(i);
    std::memcpy(p, "RSTR", 4);
    // The array holds the sequence number and one saved word for each of the eight 512-byte
    // blocks. Its 18 bytes end at 0x30, exactly where the restart area begins.
    Put16(p + kRecUsaOffset, 0x1E);
    Put16(p + kRecUsaCount, 9);
    Put32(p + kRsSystemPageSize, kPage);
    Put32(p + kRsLogPageSize, kPage);
    Put16(p + kRsRestartAreaOffset, 0x30);
    uint8_t* ra = p + 0x30;
    // The first page names the record in page 4 and the second an LSN one lower, so the first is
    // the more recent and neither names the record in page 5 yet.
    Put64(ra + kRaCurrentLsn, Lsn(3, 4 * kPage + 0x40) - (i == 0 ? 0 : 1));
    Put16(ra + kRaLogClients, 1);
    Put32(ra + kRaSeqNumberBits, kSeqBits);
    Put16(ra + kRaClientArrayOffset, clientArray);
    Put64(ra + kRaFileSize, log.data.size());
    Put16(ra + kRaLogRecordHeaderLength, 0x30);
    Put16(ra + kRaLogPageDataOffset, 0x40);
    uint8_t* c = ra + clientArray;
    // 11 and 12 match no record here, so a reset that skipped either field would fail the
    // comparison with older and newer.
    Put64(c + kLcOldestLsn, 11);
    Put64(c + kLcClientRestartLsn, 12);
    Put32(c + kLcNameLength, 8);
    const char16_t name[] = u"NTFS";
    for (int k = 0; k < 4; ++k) Put16(c + kLcName + 2 * k, name[k]);
    Put16(p + 0x1E, 5);
  }
  for (int i = 2; i < 7; ++i) {
    uint8_t* p = log.Page(i);
    std::memcpy(p, "RCRD", 4);
    Put16(p + kRecUsaOffset, 0x28);
    Put16(p + kRecUsaCount, 9);
    Put16(p + 0x28, 9);
    std::memset(p + 0x100, 0x30 + i, 0x40);  // some payload
  }
  Put64(log.Page(2) + kRpLastEndLsn, log.older);
  Put64(log.Page(3) + kRpLastEndLsn, log.newer);
  // A record repeats the LSN its own position encodes, which lets a tail page's LSN be checked
  // against what is stored at that offset.
  Put64(log.Page(4) + 0x40 + kLrThisLsn, log.older);
  Put64(log.Page(5) + 0x58 + kLrThisLsn, log.newer);
  Put32(log.Page(5) + 0x58 + kLrClientDataLength, 0x68);
  std::memset(log.Page(7), 0xFF, kPage);
  // Protection has to come last because it moves the final two bytes of each block into the array;
  // page 7 has no array and is left out.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(ProtectRecord(log.Page(i), kPage));
  return log;
}

TEST(NtfsLogFile, ResetNamesTheNewestRecordInBothRestartAreas) {
  for (uint16_t clientArray : {uint16_t{0x40}, uint16_t{0x30}}) {
    Log log = MakeLog(clientArray);
    std::vector<uint8_t> before = log.data;
    ASSERT_TRUE(ResetLogFile(log.data.data(), log.data.size())) << clientArray;
    // Every page is protected again: record pages come back byte for byte.
    EXPECT_EQ(std::memcmp(log.Page(2), before.data() + 2 * kPage, 6 * kPage), 0);
    for (int i = 0; i < 2; ++i) {
      // The check works on a copy, since removing the protection changes the page in place.
      std::vector<uint8_t> page(log.Page(i), log.Page(i) + kPage);
      EXPECT_EQ(Get16(page.data() + kPage - 2), 5) << "block ends carry the sequence number";
      ASSERT_TRUE(UnprotectRecord(page.data(), kPage));
      const uint8_t* ra = page.data() + 0x30;
      const uint8_t* c = ra + clientArray;
      EXPECT_EQ(Get64(ra + kRaCurrentLsn), log.newer);
      EXPECT_EQ(Get32(ra + kRaLastLsnDataLength), 0x68u);
      EXPECT_EQ(Get64(c + kLcClientRestartLsn), log.newer);
      EXPECT_EQ(Get64(c + kLcOldestLsn), log.older);
    }
  }
}

TEST(NtfsLogFile, LogsThatAreNotUnderstoodStayUnchanged) {
  struct Case {
    const char* what;
    void (*damage)(Log&);
    // 0 passes the whole buffer; another value shortens the log.
    uint64_t size;
  } cases[] = {
      {"first page not a restart page", [](Log& l) { std::memset(l.Page(0), 0xFF, kPage); }, 0},
      {"second page not a restart page", [](Log& l) { std::memcpy(l.Page(1), "RCRD", 4); }, 0},
      {"log page size", [](Log& l) { Put32(l.Page(0) + kRsLogPageSize, 8192); }, 0},
      {"client name", [](Log& l) { Put16(l.Page(1) + 0x30 + 0x40 + kLcName, 'X'); }, 0},
      {"file size", [](Log& l) { Put64(l.Page(0) + 0x30 + kRaFileSize, 4 * kPage); }, 0},
      {"restart page fails conversion", [](Log& l) { l.Page(1)[kPage - 1] ^= 1; }, 0},
      {"record page fails conversion", [](Log& l) { l.Page(5)[2 * 512 - 2] ^= 1; }, 0},
      {"no record at the newest tail LSN", [](Log& l) { l.Page(5)[0x58] ^= 0x10; }, 0},
      {"16 KiB less one page", [](Log&) {}, 3 * kPage},
  };
  for (const Case& c : cases) {
    Log log = MakeLog(0x40);
    c.damage(log);
    const uint64_t size = c.size ? c.size : log.data.size();
    // The first restart page must state the shortened size too, or it would disagree with the size
    // passed in.
    if (c.size) Put64(log.Page(0) + 0x30 + kRaFileSize, size);
    std::vector<uint8_t> before = log.data;
    EXPECT_FALSE(ResetLogFile(log.data.data(), size)) << c.what;
    EXPECT_EQ(log.data, before) << c.what;
  }
}

TEST(NtfsLogFile, ALogThatAlreadyNamesTheRecordIsLeftAlone) {
  Log log = MakeLog(0x40);
  // Just the first restart page is brought up to date. The second still holds its older LSN, and
  // ResetLogFile is expected to report false and write nothing.
  for (int i = 0; i < 1; ++i) {
    std::vector<uint8_t> page(log.Page(i), log.Page(i) + kPage);
    // Fields are edited between unprotecting and protecting, so that words at block ends are real
    // data while they change and the array matches them afterwards.
    ASSERT_TRUE(UnprotectRecord(page.data(), kPage));
    Put64(page.data() + 0x30 + kRaCurrentLsn, log.newer);
    Put64(page.data() + 0x30 + 0x40 + kLcClientRestartLsn, log.newer);
    ASSERT_TRUE(ProtectRecord(page.data(), kPage));
    std::memcpy(log.Page(i), page.data(), kPage);
  }
  std::vector<uint8_t> before = log.data;
  EXPECT_FALSE(ResetLogFile(log.data.data(), log.data.size()));
  EXPECT_EQ(log.data, before);
}

}  // namespace
}  // namespace korv
