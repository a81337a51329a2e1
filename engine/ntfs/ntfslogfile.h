// SPDX-License-Identifier: GPL-3.0-or-later
// Resetting the NTFS log file of a copied volume so that it reads as cleanly shut down.
#pragma once
#include <cstdint>

#include "engine/ntfs/ntfsformat.h"

namespace korv {

// The reset works on the whole $LogFile data. Pages 0 and 1 must be valid restart pages ("RSTR",
// 4096-byte pages, the NTFS client, the restart area's file size equal to size) and the data
// larger than 16 KiB; the record pages that follow ("RCRD", up to the first page that is not
// one) must all carry valid multi-sector protection. When the newest record named by the two
// tail pages (2 and 3) can be found among them, both restart areas and their NTFS client are set
// to it (current and restart LSN, its data length) and the client's oldest LSN to the other tail
// LSN. Only the two restart pages ever change, and they stay protected. When the restart pages
// are not valid or a record page fails its protection check, nothing changes.
//
// LogFileReset takes the data in order, in pieces of any size, without changing them, and at
// the end gives the two restart pages as they are to be written: a log of tens of MiB can pass
// through a small buffer on its way to the target.
class LogFileReset {
 public:
  explicit LogFileReset(uint64_t size);
  // The next `bytes` bytes of the data (bytes past `size` are not looked at).
  void Feed(const uint8_t* data, uint64_t bytes);
  // After all `size` bytes were fed: true when the restart pages change; then the first
  // 2 x 4096 bytes at `restartPages` (the first two pages as they were read) are replaced by the
  // pages to write. False, and nothing written, otherwise.
  bool Finish(uint8_t* restartPages);

 private:
  void Page(const uint8_t* page);  // page next_ of the data

  uint64_t size_;
  uint64_t pages_;
  uint64_t next_ = 0;           // pages seen
  bool usable_;                 // nothing found yet that leaves the log as it is
  bool runEnded_ = false;       // a page after the restart pages that is not a record page
  uint32_t area_[2] = {0, 0};   // restart areas and NTFS clients in the converted restart pages
  uint32_t client_[2] = {0, 0};
  uint64_t tail_[2] = {0, 0};   // last end LSNs of pages 2 and 3
  unsigned newest_ = 0;         // the restart page with the newer current LSN (set at page 3)
  bool lookForRecord_ = false;  // the newest tail LSN points at a place in a record page
  uint64_t recordPage_ = 0;
  uint32_t recordInPage_ = 0;
  uint64_t lsn_ = 0;
  bool recordFound_ = false;
  uint32_t recordLength_ = 0;
  uint64_t carried_ = 0;        // bytes of an incomplete page in carry_
  uint8_t restart_[2 * ntfs::kLogPageSize];  // pages 0 and 1, converted
  uint8_t scratch_[ntfs::kLogPageSize];
  uint8_t carry_[ntfs::kLogPageSize];
};

// The reset on data in memory: true when the restart pages were changed (in place).
bool ResetLogFile(uint8_t* data, uint64_t size);

}  // namespace korv
