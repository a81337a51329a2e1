// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/unit/ntfs_testlog.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsrecord.h"
#include "platform/endian.h"

namespace korv::test {

using namespace ntfs;

// Fills zeroed pages with the header fields the reset reads, places the two LSNs in the tail pages
// and in the records they name, and protects the pages last, because ProtectRecord works on
// finished contents. With the defaults, newer is 3 << 20 | (5 * 4096 + 0x58) >> 3, or 0x300A0B.
// newerPage has to stay below pages - 1, or the closing fill of ones overwrites the record.
TestLog MakeTestLog(uint16_t clientArray, uint64_t pages, uint64_t newerPage) {
  TestLog log;
  log.older = TestLog::Lsn(3, 4 * TestLog::kPage + 0x40);
  log.newer = TestLog::Lsn(3, newerPage * TestLog::kPage + 0x58);
  log.data.assign(pages * TestLog::kPage, 0);
  for (int i = 0; i < 2; ++i) {
    uint8_t* p = log.Page(i);
    std::memcpy(p, "RSTR", 4);
    Put16(p + kRecUsaOffset, 0x1E);
    // One sequence number plus one saved word for each of the eight 512-byte blocks of a page.
    Put16(p + kRecUsaCount, 9);
    Put32(p + kRsSystemPageSize, TestLog::kPage);
    Put32(p + kRsLogPageSize, TestLog::kPage);
    Put16(p + kRsRestartAreaOffset, 0x30);
    uint8_t* ra = p + 0x30;
    // Page 1 is one behind, so page 0 has the higher current LSN.
    Put64(ra + kRaCurrentLsn, log.older - (i == 0 ? 0 : 1));
    Put16(ra + kRaLogClients, 1);
    Put32(ra + kRaSeqNumberBits, TestLog::kSeqBits);
    Put16(ra + kRaClientArrayOffset, clientArray);
    Put64(ra + kRaFileSize, log.data.size());
    Put16(ra + kRaLogRecordHeaderLength, 0x30);
    Put16(ra + kRaLogPageDataOffset, 0x40);
    uint8_t* c = ra + clientArray;
    Put64(c + kLcOldestLsn, 11);
    Put64(c + kLcClientRestartLsn, 12);
    Put32(c + kLcNameLength, 8);
    const char16_t name[] = u"NTFS";
    for (int k = 0; k < 4; ++k) Put16(c + kLcName + 2 * k, name[k]);
    Put16(p + 0x1E, 5);
  }
  for (uint64_t i = 2; i + 1 < pages; ++i) {
    uint8_t* p = log.Page(i);
    std::memcpy(p, "RCRD", 4);
    Put16(p + kRecUsaOffset, 0x28);
    Put16(p + kRecUsaCount, 9);
    Put16(p + 0x28, 9);
    std::memset(p + 0x100, static_cast<int>(0x30 + i % 64), 0x40);  // some payload
  }
  Put64(log.Page(2) + kRpLastEndLsn, log.older);
  Put64(log.Page(3) + kRpLastEndLsn, log.newer);
  Put64(log.Page(4) + 0x40 + kLrThisLsn, log.older);
  Put64(log.Page(newerPage) + 0x58 + kLrThisLsn, log.newer);
  Put32(log.Page(newerPage) + 0x58 + kLrClientDataLength, 0x68);
  std::memset(log.Page(pages - 1), 0xFF, TestLog::kPage);
  // The last page has no record header to protect, so the loop stops before it.
  for (uint64_t i = 0; i + 1 < pages; ++i) EXPECT_TRUE(ProtectRecord(log.Page(i), TestLog::kPage));
  return log;
}

}  // namespace korv::test
