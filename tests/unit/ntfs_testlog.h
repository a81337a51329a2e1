// SPDX-License-Identifier: GPL-3.0-or-later
// A small $LogFile for the log reset tests: two restart pages, tail pages 2 and 3 naming an older
// record in page 4 and a newer one in a later record page, and a last page never written.
#pragma once
#include <cstdint>
#include <vector>

namespace korv::test {

struct TestLog {
  static constexpr uint32_t kPage = 4096;
  static constexpr uint32_t kSeqBits = 44;
  static uint64_t Lsn(uint64_t seq, uint64_t offset) { return (seq << (64 - kSeqBits)) | (offset >> 3); }

  std::vector<uint8_t> data;
  uint64_t older = 0;  // the record in page 4
  uint64_t newer = 0;  // the record in page newerPage
  uint8_t* Page(uint64_t i) { return data.data() + i * kPage; }
};

// `pages` pages (at least 7): restart pages 0 and 1 (client array at clientArray in the restart
// area at 0x30, current LSN the older record's), record pages 2 to pages - 2, the last page all
// ones; the newer record at 0x58 in page newerPage. Every page is protected, as on disk.
TestLog MakeTestLog(uint16_t clientArray, uint64_t pages = 8, uint64_t newerPage = 5);

}  // namespace korv::test
