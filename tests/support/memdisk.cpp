// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/memdisk.h"

#include <algorithm>
#include <cstring>

#include "engine/mbrtable.h"
#include "platform/errors.h"

namespace korv::test {

// Keeps a whole disk in one byte vector and serves byte transfers from it, so tests can inject
// faults and inspect the result. Each read or write is counted first, then checked against the end
// of the disk and the failing sectors, and only then copied; refused writes change neither data
// nor log. MemDiskView shifts sector numbers by its start and reads through the disk or straight
// from the vector.
MemDisk::MemDisk(uint64_t sectors, uint32_t sectorSize) {
  bytesPerSector = sectorSize;
  totalSectors = sectors;
  data.assign(sectors * sectorSize, 0);
  canRead = canWrite = true;
}

uint32_t MemDisk::ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error) {
  ++readCalls;
  error = 0;
  if (byteOffset >= data.size()) {
    error = kBeyondEnd;
    return 0;
  }
  uint32_t n = std::min<uint64_t>({length, maxTransfer, data.size() - byteOffset});
  // Both ends are inclusive. With 512-byte sectors, offset 1000 and n = 100 cover bytes 1000 to
  // 1099, which touch sectors 1 and 2.
  uint64_t first = byteOffset / bytesPerSector, last = (byteOffset + n - 1) / bytesPerSector;
  for (uint64_t l : failReadLbas)
    if (l >= first && l <= last) {
      error = failCode;
      return 0;
    }
  std::memcpy(buffer, data.data() + byteOffset, n);
  return n;
}

uint32_t MemDisk::WriteBytes(const void* buffer, uint64_t byteOffset, uint32_t length, int& error) {
  ++writeCalls;
  error = 0;
  if (byteOffset >= data.size()) {
    error = kBeyondEnd;
    return 0;
  }
  uint32_t n = std::min<uint64_t>({length, maxTransfer, data.size() - byteOffset});
  uint64_t first = byteOffset / bytesPerSector, last = (byteOffset + n - 1) / bytesPerSector;
  for (uint64_t l : failWriteLbas)
    if (l >= first && l <= last) {
      error = failCode;
      return 0;
    }
  // Tested before copying, so a refused write leaves bytesWritten as it was. With a limit of 1000
  // and 600 written, 500 more fails but 400 fits exactly.
  if (failWritesAfterBytes != 0 && bytesWritten + n > failWritesAfterBytes) {
    error = 112;
    return 0;
  }
  std::memcpy(data.data() + byteOffset, buffer, n);
  bytesWritten += n;
  writes.emplace_back(byteOffset, n);
  return n;
}

int MemDisk::DeleteLayout() {
  ++deleteLayoutCalls;
  if (deleteLayoutResult != 0) return deleteLayoutResult;
  return ClearTableSectors(*this);
}

int MemDisk::SetLayout(const uint8_t* entries, int entryCount, uint32_t signature) {
  ++setLayoutCalls;
  return WriteMbrTableSectors(*this, entries, entryCount, signature);
}

int MemDisk::EndWrite(bool success) {
  ++endWriteCalls;
  lastEndWriteSuccess = success;
  return endWriteResult;
}

bool MemDisk::WritesInside(const std::vector<std::pair<uint64_t, uint64_t>>& allowed) const {
  for (auto [off, len] : writes) {
    bool ok = false;
    // A write has to fit inside a single range; one that runs across two adjoining ranges counts
    // as outside.
    for (auto [lba, count] : allowed) {
      uint64_t a = lba * bytesPerSector, b = (lba + count) * bytesPerSector;
      if (off >= a && off + len <= b) ok = true;
    }
    if (!ok) return false;
  }
  return true;
}

MemDiskView::MemDiskView(MemDisk& disk, uint64_t start, uint64_t sectors, bool direct)
    : disk_(disk), start_(start), direct_(direct) {
  canRead = true;
  geometry.totalSectors = sectors;
}

int MemDiskView::ReadSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!direct_) return disk_.ReadSectors(buffer, start_ + lba, count);
  const uint64_t bps = disk_.bytesPerSector;
  if ((start_ + lba + count) * bps > disk_.data.size()) return kBeyondEnd;
  std::memcpy(buffer, disk_.data.data() + (start_ + lba) * bps, count * bps);
  return 0;
}

}  // namespace korv::test
