// SPDX-License-Identifier: GPL-3.0-or-later
// The path of the entry being copied, for the progress display. Written by the clone worker,
// read by the display thread without locks (a torn read shows one odd path for one refresh).
#pragma once
#include <atomic>
#include <cstddef>
#include <string>

namespace korv {

constexpr size_t kCurrentPathUnits = 32771;  // 65542 bytes

class CurrentPathBuffer {
 public:
  // Writes "X:\" (or "\" without a letter) and returns the length.
  size_t Seed(char driveLetter);
  // Sets the length (truncating) and appends a name; returns the new length. Names that would
  // overflow the buffer are cut.
  size_t AppendAt(size_t length, std::u16string_view name);
  void SetLength(size_t length);
  size_t Length() const { return length_.load(std::memory_order_relaxed); }
  // The path as it stands now.
  std::u16string Get() const;
  const char16_t* Data() const { return units_; }

 private:
  char16_t units_[kCurrentPathUnits] = {};
  std::atomic<size_t> length_{0};
};

CurrentPathBuffer& CurrentPath();

}  // namespace korv
