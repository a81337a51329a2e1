// A read-only disk whose sectors are the fuzz input (zeros past its end), for the parsers.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/clcustomdiskobject.h"
#include "platform/errors.h"

namespace korv::fuzz {

class FuzzDisk : public clCustomDiskObject {
 public:
  FuzzDisk(const uint8_t* data, size_t size, uint64_t sectors) : data_(data), size_(size) {
    canRead = true;
    totalSectors = sectors;
  }
  uint32_t ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error) override {
    error = 0;
    uint64_t end = totalSectors * bytesPerSector;
    if (byteOffset >= end) {
      error = kBeyondEnd;
      return 0;
    }
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({length, kMaxTransfer, end - byteOffset}));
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
