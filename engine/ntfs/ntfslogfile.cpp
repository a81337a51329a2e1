// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/ntfs/ntfslogfile.h"

#include <algorithm>
#include <cstring>

#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsrecord.h"
#include "platform/endian.h"

namespace korv {

using namespace ntfs;

namespace {

// Offsets of the restart area and of the first client record inside a restart page, checked
// against the page; false when they do not fit.
bool RestartLayout(const uint8_t* page, uint32_t& area, uint32_t& client) {
  // The area offset counts from the page start and the client array offset from the restart area,
  // so they add up: an area at 48 with its clients at 64 puts the first client record at 112.
  area = Get16(page + kRsRestartAreaOffset);
  if (area < 32 || (area & 7) != 0 || area + kRaBytes > kLogPageSize) return false;
  const uint32_t clients = Get16(page + area + kRaClientArrayOffset);
  if (clients < kRaBytes || (clients & 7) != 0) return false;
  client = area + clients;
  return client + kLcBytes <= kLogPageSize;
}

// Works on the page as read, before UnprotectRecord. The client name must be exactly 8 bytes, the
// four UTF-16 units of "NTFS", and the file size in the restart area must equal the size given to
// the constructor.
bool IsRestartPage(const uint8_t* page, uint64_t size) {
  if (std::memcmp(page, "RSTR", 4) != 0) return false;
  if (Get32(page + kRsSystemPageSize) != kLogPageSize || Get32(page + kRsLogPageSize) != kLogPageSize) return false;
  uint32_t area = 0, client = 0;
  if (!RestartLayout(page, area, client)) return false;
  if (Get32(page + client + kLcNameLength) != 8) return false;
  static const char16_t kNtfs[] = u"NTFS";
  for (int i = 0; i < 4; ++i)
    if (Get16(page + client + kLcName + 2 * i) != kNtfs[i]) return false;
  return Get64(page + area + kRaFileSize) == size;
}

}  // namespace

LogFileReset::LogFileReset(uint64_t size)
    : size_(size), pages_(size / kLogPageSize), usable_(size >= kLogMinimumBytes && size % kLogPageSize == 0) {}

// Whole pages go to Page straight from the caller's buffer; only pieces are gathered in carry_.
// Feeding 6000 bytes passes one page and carries 1904; the next 3000 bytes first give 2192 to
// complete that page and leave 808 carried.
void LogFileReset::Feed(const uint8_t* data, uint64_t bytes) {
  while (bytes > 0) {
    if (carried_ > 0 || bytes < kLogPageSize) {
      const uint64_t n = std::min<uint64_t>(bytes, kLogPageSize - carried_);
      std::memcpy(carry_ + carried_, data, n);
      carried_ += n;
      data += n;
      bytes -= n;
      if (carried_ == kLogPageSize) {
        carried_ = 0;
        Page(carry_);
      }
      continue;
    }
    Page(data);
    data += kLogPageSize;
    bytes -= kLogPageSize;
  }
}

void LogFileReset::Page(const uint8_t* page) {
  // Pages are counted even when they are ignored, because Finish compares next_ with pages_ to see
  // that the whole log came through.
  const uint64_t i = next_++;
  if (!usable_ || runEnded_ || i >= pages_) return;
  if (i < 2) {
    // A restart page: checked as read, then converted.
    uint8_t* copy = restart_ + i * kLogPageSize;
    if (!IsRestartPage(page, size_)) {
      usable_ = false;
      return;
    }
    std::memcpy(copy, page, kLogPageSize);
    if (!UnprotectRecord(copy, kLogPageSize)) {
      usable_ = false;
      return;
    }
    RestartLayout(copy, area_[i], client_[i]);
    return;
  }
  // The first other page ends the run without rejecting the log: later pages are counted but not
  // checked. If it comes before page 4, no record is looked for and Finish returns false.
  if (std::memcmp(page, "RCRD", 4) != 0) {
    runEnded_ = true;
    return;
  }
  if (!RecordIsProtected(page, kLogPageSize)) {
    usable_ = false;
    return;
  }
  const bool tail = i < 4;
  // The place of the record is known once page 3 is read and lies at page 4 or later, so one
  // forward pass can still meet it.
  const bool record = lookForRecord_ && i == recordPage_;
  if (!tail && !record) return;
  std::memcpy(scratch_, page, kLogPageSize);
  UnprotectRecord(scratch_, kLogPageSize);
  if (record) {
    recordFound_ = Get64(scratch_ + recordInPage_ + kLrThisLsn) == lsn_;
    if (recordFound_) recordLength_ = Get32(scratch_ + recordInPage_ + kLrClientDataLength);
    return;
  }
  tail_[i - 2] = Get64(scratch_ + kRpLastEndLsn);
  if (i != 3) return;
  // Both tail pages seen: where the newest record must be.
  newest_ = Get64(restart_ + area_[0] + kRaCurrentLsn) >= Get64(restart_ + kLogPageSize + area_[1] + kRaCurrentLsn)
                ? 0
                : 1;
  const uint8_t* newest = restart_ + newest_ * kLogPageSize;
  const uint32_t area = area_[newest_];
  lsn_ = std::max(tail_[0], tail_[1]);
  const uint32_t seqBits = Get32(newest + area + kRaSeqNumberBits);
  const uint32_t dataOffset = Get16(newest + area + kRaLogPageDataOffset);
  if (seqBits >= 3 && seqBits < 64) {
    // The left shift drops the sequence number in the top seqBits bits, and the shorter right
    // shift leaves the rest times 8, a byte offset. With seqBits 40 and low bits 0x1234 the offset
    // is 0x91A0: page 9, byte 0x1A0.
    const uint64_t offset = (lsn_ << seqBits) >> (seqBits - 3);
    recordPage_ = offset / kLogPageSize;
    recordInPage_ = static_cast<uint32_t>(offset % kLogPageSize);
    lookForRecord_ = recordPage_ >= 4 && recordPage_ < pages_ && recordInPage_ >= dataOffset &&
                     recordInPage_ + kLrHeaderBytes <= kLogPageSize;
  }
}

bool LogFileReset::Finish(uint8_t* restartPages) {
  // A found record lies in a record page after both tail pages, so every page before it passed.
  if (!usable_ || next_ < pages_ || !recordFound_) return false;
  const uint8_t* newest = restart_ + newest_ * kLogPageSize;
  const uint32_t area = area_[newest_];
  const uint32_t client = client_[newest_];
  const bool named =
      Get64(newest + area + kRaCurrentLsn) == lsn_ && Get64(newest + client + kLcClientRestartLsn) == lsn_;
  if (named) return false;
  const uint64_t other = std::min(tail_[0], tail_[1]);
  for (int i = 0; i < 2; ++i) {
    uint8_t* p = restart_ + i * kLogPageSize;
    Put64(p + area_[i] + kRaCurrentLsn, lsn_);
    Put32(p + area_[i] + kRaLastLsnDataLength, recordLength_);
    Put64(p + client_[i] + kLcClientRestartLsn, lsn_);
    Put64(p + client_[i] + kLcOldestLsn, other);
    // Must follow the writes above: it moves the last two bytes of each 512-byte block into the
    // update sequence array and stamps the block ends.
    ProtectRecord(p, kLogPageSize);
  }
  std::memcpy(restartPages, restart_, sizeof restart_);
  return true;
}

bool ResetLogFile(uint8_t* data, uint64_t size) {
  LogFileReset reset(size);
  reset.Feed(data, size);
  return reset.Finish(data);
}

}  // namespace korv
