// SPDX-License-Identifier: GPL-3.0-or-later
// A read-only disk whose sectors are the fuzz input (zeros past its end), for the parsers.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/clcustomdiskobject.h"
#include "platform/errors.h"

namespace korv::fuzz {

// The bytes one transfer of `length` bytes at `byteOffset` moves on `disk` (at most kMaxTransfer,
// never past its end); 0 with kBeyondEnd from the end on.
inline uint32_t TransferLength(const clCustomDiskObject& disk, uint64_t byteOffset, uint32_t length, int& error) {
  error = 0;
  const uint64_t end = disk.CapacityBytes();
  if (byteOffset >= end) {
    error = kBeyondEnd;
    return 0;
  }
  return static_cast<uint32_t>(std::min<uint64_t>({length, kMaxTransfer, end - byteOffset}));
}

class FuzzDisk : public clCustomDiskObject {
 public:
  FuzzDisk(const uint8_t* data, size_t size, uint64_t sectors) : data_(data), size_(size) {
    canRead = true;
    totalSectors = sectors;
  }
  uint32_t ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error) override {
    const uint32_t n = TransferLength(*this, byteOffset, length, error);
    if (n == 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, n);
    if (byteOffset < size_) std::memcpy(out, data_ + byteOffset, std::min<uint64_t>(n, size_ - byteOffset));
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace korv::fuzz
