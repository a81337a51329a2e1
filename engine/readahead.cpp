// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/readahead.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>

#include "engine/clcustomdiskobject.h"
#include "engine/clstep.h"
#include "engine/imageformat.h"
#include "engine/transferbuffer.h"

namespace korv {

namespace {

std::atomic<bool> g_enabled{true};

// The ring's buffers, made on first use and kept for the process: kReadAheadSlots data buffers
// of kMaxTransfer bytes (huge-page aligned), as many compression outputs, and one dictionary.
struct RingBuffers {
  uint8_t* data[kReadAheadSlots] = {};
  std::unique_ptr<uint8_t[]> packed[kReadAheadSlots];
  std::unique_ptr<uint8_t[]> work;
  bool ready = false;
};
RingBuffers g_ring;

bool PrepareRing() {
  if (g_ring.ready) return true;
  constexpr size_t kAlign = 2u << 20;
  for (unsigned i = 0; i < kReadAheadSlots; ++i) {
    if (!g_ring.data[i]) {
      void* p = nullptr;
      if (posix_memalign(&p, kAlign, kMaxTransfer) != 0) return false;
      AdviseLargeBuffer(p, kMaxTransfer);
      g_ring.data[i] = static_cast<uint8_t*>(p);
    }
    if (!g_ring.packed[i]) g_ring.packed[i].reset(new (std::nothrow) uint8_t[kImageCompressBound]);
    if (!g_ring.packed[i]) return false;
  }
  if (!g_ring.work) g_ring.work.reset(new (std::nothrow) uint8_t[LZO1X_1_MEM_COMPRESS]);
  if (!g_ring.work) return false;
  g_ring.ready = true;
  return true;
}

}  // namespace

void SetReadAheadEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }
bool ReadAheadEnabled() { return g_enabled.load(std::memory_order_relaxed); }

ReadAhead::ReadAhead(ReadFn read, uint64_t firstLba, uint64_t count, uint64_t chunkSectors, uint32_t bytesPerSector,
                     bool packAhead)
    : read_(std::move(read)),
      firstLba_(firstLba),
      count_(count),
      chunkSectors_(chunkSectors),
      bytesPerSector_(bytesPerSector),
      packAhead_(packAhead),
      chunks_(chunkSectors ? (count + chunkSectors - 1) / chunkSectors : 0) {}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ReadAhead::Start() {
  if (chunks_ == 0 || chunkSectors_ * bytesPerSector_ > kMaxTransfer || !PrepareRing()) return false;
  slots_.resize(kReadAheadSlots);
  for (unsigned i = 0; i < kReadAheadSlots; ++i) slots_[i].data = g_ring.data[i];
  packWork_ = g_ring.work.get();
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ReadAhead::Run() {
  for (uint64_t i = 0; i < chunks_; ++i) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || i - released_ < kReadAheadSlots; });
      if (stop_) break;
    }
    // The copy on one thread checks for a cancel before each read: so does the reader, and the
    // chunk is then not read at all.
    if (IsCancelled()) break;
    const unsigned slot = static_cast<unsigned>(i % kReadAheadSlots);
    Chunk& c = slots_[slot];
    c.lba = firstLba_ + i * chunkSectors_;
    c.count = std::min(chunkSectors_, count_ - i * chunkSectors_);
    c.lines.clear();
    c.packed = PackedChunk{};
    DeferLogLines(&c.lines);
    c.error = read_(c.data, c.lba, c.count);
    DeferLogLines(nullptr);
    c.cancelledAfterRead = IsCancelled();
    // The chunk is compressed here while the writer has read chunks queued besides the one it
    // works on; else it goes to the writer as it is and the writer compresses it: the two threads
    // share the compression by how busy each one is.
    bool writerBusy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writerBusy = filled_ > taken_;
    }
    if (c.error == 0 && packAhead_ && writerBusy) {
      const uint32_t bytes = static_cast<uint32_t>(c.count * bytesPerSector_);
      uint32_t packedLength = bytes;
      uint8_t* out = g_ring.packed[slot].get();
      if (!PackChunk(c.data, bytes, out, packWork_, packedLength)) packedLength = bytes;
      c.packed = PackedChunk{c.data, bytes, out, packedLength};
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      filled_ = i + 1;
    }
    changed_.notify_all();
    if (c.error != 0) break;  // the copy stops at this chunk
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readerEnded_ = true;
  }
  changed_.notify_all();
}

ReadAhead::Chunk* ReadAhead::Next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return filled_ > next_ || readerEnded_; });
  if (filled_ <= next_) return nullptr;
  taken_ = next_ + 1;
  return &slots_[next_ % kReadAheadSlots];
}

void ReadAhead::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = ++next_;
  }
  changed_.notify_all();
}

}  // namespace korv
