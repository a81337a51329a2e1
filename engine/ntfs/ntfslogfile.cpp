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
  area = Get16(page + kRsRestartAreaOffset);
  if (area < 32 || (area & 7) != 0 || area + kRaBytes > kLogPageSize) return false;
  const uint32_t clients = Get16(page + area + kRaClientArrayOffset);
  if (clients < kRaBytes || (clients & 7) != 0) return false;
  client = area + clients;
  return client + kLcBytes <= kLogPageSize;
}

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

bool ResetLogFile(uint8_t* data, uint64_t size) {
  if (size < kLogMinimumBytes || size % kLogPageSize != 0) return false;
  const uint64_t pages = size / kLogPageSize;
  auto page = [&](uint64_t i) { return data + i * kLogPageSize; };

  // Step 1: validate the restart pages (before changing anything), then convert.
  if (!IsRestartPage(page(0), size) || !IsRestartPage(page(1), size)) return false;
  uint64_t converted = 0;
  auto undo = [&]() {
    for (uint64_t i = 0; i < converted; ++i) ProtectRecord(page(i), kLogPageSize);
  };
  for (; converted < 2; ++converted)
    if (!UnprotectRecord(page(converted), kLogPageSize)) {
      undo();
      return false;
    }
  while (converted < pages && std::memcmp(page(converted), "RCRD", 4) == 0) {
    if (!UnprotectRecord(page(converted), kLogPageSize)) {
      undo();
      return false;
    }
    ++converted;
  }

  // Step 2: the newest record of the tail pages.
  bool changed = false;
  uint32_t area0 = 0, client0 = 0;
  RestartLayout(page(0), area0, client0);
  uint32_t area1 = 0, client1 = 0;
  RestartLayout(page(1), area1, client1);
  const bool firstNewer = Get64(page(0) + area0 + kRaCurrentLsn) >= Get64(page(1) + area1 + kRaCurrentLsn);
  const uint8_t* newest = firstNewer ? page(0) : page(1);
  const uint32_t area = firstNewer ? area0 : area1;
  const uint32_t client = firstNewer ? client0 : client1;
  if (converted >= 4) {
    const uint64_t tail2 = Get64(page(2) + kRpLastEndLsn);
    const uint64_t tail3 = Get64(page(3) + kRpLastEndLsn);
    const uint64_t lsn = std::max(tail2, tail3);
    const uint64_t other = std::min(tail2, tail3);
    const uint32_t seqBits = Get32(newest + area + kRaSeqNumberBits);
    const uint32_t dataOffset = Get16(newest + area + kRaLogPageDataOffset);
    const uint8_t* record = nullptr;
    if (seqBits >= 3 && seqBits < 64) {
      const uint64_t offset = (lsn << seqBits) >> (seqBits - 3);
      const uint64_t index = offset / kLogPageSize;
      const uint64_t inPage = offset % kLogPageSize;
      if (index >= 4 && index < converted && inPage >= dataOffset && inPage + kLrHeaderBytes <= kLogPageSize &&
          Get64(page(index) + inPage + kLrThisLsn) == lsn)
        record = page(index) + inPage;
    }
    if (record) {
      const bool named = Get64(newest + area + kRaCurrentLsn) == lsn &&
                         Get64(newest + client + kLcClientRestartLsn) == lsn;
      if (!named) {
        const uint32_t length = Get32(record + kLrClientDataLength);
        for (int i = 0; i < 2; ++i) {
          uint8_t* p = page(i);
          const uint32_t a = i == 0 ? area0 : area1;
          const uint32_t c = i == 0 ? client0 : client1;
          Put64(p + a + kRaCurrentLsn, lsn);
          Put32(p + a + kRaLastLsnDataLength, length);
          Put64(p + c + kLcClientRestartLsn, lsn);
          Put64(p + c + kLcOldestLsn, other);
        }
        changed = true;
      }
    }
  }

  // Step 3.
  undo();
  return changed;
}

}  // namespace korv
