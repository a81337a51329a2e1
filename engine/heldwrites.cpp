// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/heldwrites.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace korv {

namespace {
std::atomic<bool> g_enabled{true};
}  // namespace

void SetHeldWritesEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }
bool HeldWritesEnabled() { return g_enabled.load(std::memory_order_relaxed); }

HeldWrites::HeldWrites() = default;
HeldWrites::~HeldWrites() { std::free(data_); }

uint8_t* HeldWrites::Place(uint64_t lba, uint64_t count, uint32_t bytesPerSector) {
  if (count == 0 || bytesPerSector < kMinSector || count > kCapacity / bytesPerSector) return nullptr;
  if (!data_) {
    // Every piece is a sector at least, so the pieces of a full buffer fit what is reserved here
    // and Keep never allocates.
    try {
      pieces_.reserve(kCapacity / kMinSector);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    void* p = nullptr;
    if (posix_memalign(&p, 4096, kCapacity) != 0) return nullptr;
    data_ = static_cast<uint8_t*>(p);
  }
  if (count_ == 0) return data_;
  if (lba != lba_ + count_ || (count_ + count) * bytesPerSector > kCapacity) return nullptr;
  return data_ + count_ * bytesPerSector;
}

void HeldWrites::Keep(uint64_t lba, uint64_t count, std::shared_ptr<HeldFile> file, size_t record) {
  if (count_ == 0) lba_ = lba;
  count_ += count;
  pieces_.push_back(Piece{lba, count, std::move(file), record});
}

void HeldWrites::Clear() {
  count_ = 0;
  pieces_.clear();
}

}  // namespace korv
