// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/currentpath.h"

#include <algorithm>

namespace korv {


// Holds one process-wide path that is edited in place while another thread may read it. Seed
// writes the root, AppendAt puts a name at a given length, and SetLength cuts back to a saved
// length, so sibling entries reuse the same prefix. Units and length are separate relaxed atomics,
// so a reader can see them from different moments.
size_t CurrentPathBuffer::Seed(char driveLetter) {
  size_t n = 0;
  if (driveLetter) {
    std::atomic_ref<char16_t>(units_[0]).store(static_cast<char16_t>(driveLetter), std::memory_order_relaxed);
    std::atomic_ref<char16_t>(units_[1]).store(u':', std::memory_order_relaxed);
    n = 2;
  }
  std::atomic_ref<char16_t>(units_[n]).store(u'\\', std::memory_order_relaxed);
  ++n;
  length_.store(n, std::memory_order_relaxed);
  return n;
}

size_t CurrentPathBuffer::AppendAt(size_t length, std::u16string_view name) {
  length = std::min(length, kCurrentPathUnits - 1);
  // The last unit stays unused: at length 32768, a 10-unit name is cut to 32770 - 32768 = 2 units.
  size_t n = std::min(name.size(), kCurrentPathUnits - 1 - length);
  for (size_t i = 0; i < n; ++i)
    std::atomic_ref<char16_t>(units_[length + i]).store(name[i], std::memory_order_relaxed);
  length_.store(length + n, std::memory_order_relaxed);
  return length + n;
}

void CurrentPathBuffer::SetLength(size_t length) {
  length_.store(std::min(length, kCurrentPathUnits - 1), std::memory_order_relaxed);
}

std::u16string CurrentPathBuffer::Get() const {
  // Read once, so the string size and the loop agree even if the length changes meanwhile.
  size_t n = length_.load(std::memory_order_relaxed);
  std::u16string out(n, u'\0');
  for (size_t i = 0; i < n; ++i)
    out[i] = std::atomic_ref<char16_t>(const_cast<char16_t&>(units_[i])).load(std::memory_order_relaxed);
  return out;
}

CurrentPathBuffer& CurrentPath() {
  static CurrentPathBuffer buffer;
  return buffer;
}

}  // namespace korv
