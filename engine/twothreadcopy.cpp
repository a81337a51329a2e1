// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/twothreadcopy.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "engine/clcustomdiskobject.h"
#include "engine/clstep.h"
#include "engine/imageformat.h"
#include "engine/transferbuffer.h"

namespace korv {

namespace {

std::atomic<bool> g_enabled{true};

// The buffers of the two workers, made on first use and kept for the process: a compression
// output and a dictionary each, and the helper's data buffer of kMaxTransfer bytes. The calling
// thread reads into the transfer buffer, as the copy on one thread does.
struct WorkerBuffers {
  uint8_t* helperData = nullptr;
  std::unique_ptr<uint8_t[]> packed[2];
  std::unique_ptr<uint8_t[]> work[2];
  bool ready = false;
};
WorkerBuffers g_buffers;

bool PrepareBuffers() {
  if (g_buffers.ready) return true;
  constexpr size_t kAlign = 4096;
  if (!g_buffers.helperData) {
    void* p = nullptr;
    if (posix_memalign(&p, kAlign, kMaxTransfer) != 0) return false;
    g_buffers.helperData = static_cast<uint8_t*>(p);
  }
  for (unsigned i = 0; i < 2; ++i) {
    if (!g_buffers.packed[i]) g_buffers.packed[i].reset(new (std::nothrow) uint8_t[kImageCompressBound]);
    if (!g_buffers.work[i]) g_buffers.work[i].reset(new (std::nothrow) uint8_t[LZO1X_1_MEM_COMPRESS]);
    if (!g_buffers.packed[i] || !g_buffers.work[i]) return false;
  }
  g_buffers.ready = true;
  return true;
}

}  // namespace

void SetTwoThreadCopyEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }
bool TwoThreadCopyEnabled() { return g_enabled.load(std::memory_order_relaxed); }

TwoThreadCopy::TwoThreadCopy(ReadFn read, TurnFn turn, uint64_t firstLba, uint64_t count, uint64_t chunkSectors,
                             uint32_t bytesPerSector, bool pack)
    : read_(std::move(read)),
      turn_(std::move(turn)),
      firstLba_(firstLba),
      count_(count),
      chunkSectors_(chunkSectors),
      bytesPerSector_(bytesPerSector),
      pack_(pack),
      chunks_(chunkSectors ? (count + chunkSectors - 1) / chunkSectors : 0) {}

bool TwoThreadCopy::Run() {
  if (chunks_ == 0 || chunkSectors_ * bytesPerSector_ > kMaxTransfer || !PrepareBuffers()) return false;
  // The caller's transfer buffer (made by the caller, so that a failure is logged once, there).
  if (!TransferBuffer() || TransferBufferSize() < kMaxTransfer) return false;
  slots_[0].data = TransferBuffer();
  slots_[1].data = g_buffers.helperData;
  limit_ = chunks_;
  std::thread helper;
  try {
    helper = std::thread([this] { Work(1); });
  } catch (const std::system_error&) {
    return false;
  }
  Work(0);
  helper.join();
  return true;
}

void TwoThreadCopy::Work(unsigned worker) {
  Chunk& c = slots_[worker];
  for (uint64_t i = worker; i < chunks_; i += 2) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return nextRead_ == i || i >= limit_; });
      if (i >= limit_) return;
      // The copy on one thread checks for a cancel before each read: so does this one, and the
      // chunk and every later one then get no turn.
      if (IsCancelled()) {
        limit_ = i;
        changed_.notify_all();
        return;
      }
    }
    c.index = i;
    c.lba = firstLba_ + i * chunkSectors_;
    c.count = std::min(chunkSectors_, count_ - i * chunkSectors_);
    c.lines.clear();
    c.packed = PackedChunk{};
    DeferLogLines(&c.lines);
    c.error = read_(c.data, c.lba, c.count);
    DeferLogLines(nullptr);
    c.cancelledAfterRead = IsCancelled();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nextRead_ = i + 1;
      // A chunk whose read failed ends the copy at its turn: nothing after it is read.
      if (c.error != 0) limit_ = std::min(limit_, i + 1);
    }
    changed_.notify_all();
    if (c.error == 0 && pack_) {
      const uint32_t bytes = static_cast<uint32_t>(c.count * bytesPerSector_);
      uint32_t stored = 0;
      const uint8_t* form = StoredForm(c.data, bytes, g_buffers.packed[worker].get(), g_buffers.work[worker].get(), stored);
      c.packed = PackedChunk{c.data, bytes, form, stored};
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return nextTurn_ == i || i >= limit_; });
      if (i >= limit_) return;
    }
    const bool goOn = turn_(c);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nextTurn_ = i + 1;
      if (!goOn) limit_ = std::min(limit_, i + 1);
    }
    changed_.notify_all();
    if (!goOn) return;
  }
}

}  // namespace korv
