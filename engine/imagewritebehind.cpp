// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/imagewritebehind.h"

#include <lzo/lzo1x.h>

#include <atomic>
#include <cstring>
#include <new>
#include <system_error>

#include "engine/imageformat.h"
#include "engine/packahead.h"
#include "platform/errors.h"

namespace korv {

namespace {
// Passes image blocks from a calling thread to one worker through a ring of four slots, guarded by
// one mutex and one condition variable. Queue fills the slot behind the queued ones; Work takes
// the head slot, compresses it unless the caller did, writes it and records its place for Drain.
// The first failure stays until the worker is started again. Slots are filled unlocked, so only
// one thread may queue at a time.
std::atomic<bool> g_enabled{true};
std::atomic<ImageBlockWriteFn> g_testWrite{nullptr};
}  // namespace

void SetImageWriteBehindEnabled(bool enabled) { g_enabled.store(enabled); }
bool ImageWriteBehindEnabled() { return g_enabled.load(); }
void SetImageBlockWriteForTest(ImageBlockWriteFn write) { g_testWrite.store(write); }
ImageBlockWriteFn ImageBlockWriteForTest() { return g_testWrite.load(); }

ImageWriteBehind::ImageWriteBehind() = default;

ImageWriteBehind::~ImageWriteBehind() { Stop(); }

bool ImageWriteBehind::Start(WriteFn write, uint64_t writePos) {
  if (worker_.joinable()) return true;
  for (Slot& s : slots_) {
    // Sized for the compressor's worst case, not the plain block, because Queue may compress
    // straight into the slot.
    if (!s.data) s.data.reset(new (std::nothrow) uint8_t[kImageCompressBound]);
    if (!s.data) return false;
  }
  if (!out_) out_.reset(new (std::nothrow) uint8_t[kImageCompressBound]);
  if (!work_) work_.reset(new (std::nothrow) uint8_t[LZO1X_1_MEM_COMPRESS]);
  if (!callerWork_) callerWork_.reset(new (std::nothrow) uint8_t[LZO1X_1_MEM_COMPRESS]);
  if (!out_ || !work_ || !callerWork_) return false;
  write_ = std::move(write);
  head_ = queued_ = 0;
  queuedBytes_ = 0;
  writePos_ = writePos;
  failure_ = 0;
  stopping_ = false;
  stored_.clear();
  try {
    worker_ = std::thread(&ImageWriteBehind::Work, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool ImageWriteBehind::Queue(uint64_t diskOffset, const void* data, uint32_t length) {
  if (length == 0 || length > kImageBlockMax) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return queued_ < kSlots || failure_ != 0; });
  if (failure_ != 0) return false;
  // A slot past the queued ones is never touched by the worker: filled without the lock.
  Slot& s = slots_[(head_ + queued_) % kSlots];
  // The worker has a block in hand and another waiting: this one is compressed here. (Handing
  // every block over leaves the caller idle behind a busy worker; compressing whenever the worker
  // has anything leaves the worker idle.)
  const bool workerBusy = queued_ > 1;
  // The chosen slot stays right if the worker finishes a block meanwhile: head_ 3 with 2 queued
  // gives slot 1, and so does head_ 0 with 1 queued.
  lock.unlock();
  s.ready = workerBusy;
  const auto* plain = static_cast<const uint8_t*>(data);
  s.stored = length;
  const uint8_t* form = workerBusy ? StoredForm(plain, length, s.data.get(), callerWork_.get(), s.stored) : plain;
  if (form != s.data.get()) std::memcpy(s.data.get(), plain, length);
  s.diskOffset = diskOffset;
  s.length = length;
  lock.lock();
  // Only now can the worker see the slot. If a write failed during the filling, the worker drops
  // this block and Drain reports the error.
  ++queued_;
  queuedBytes_ += length;
  changed_.notify_all();
  return true;
}

uint64_t ImageWriteBehind::WorstEnd(uint64_t* unwritten) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unwritten) *unwritten = queuedBytes_;
  return writePos_ + queuedBytes_;
}

int ImageWriteBehind::Drain(std::vector<Stored>& stored, uint64_t& writePos) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return queued_ == 0; });
  stored.clear();
  // Leaves stored_ empty, so no block is reported twice; what the caller's vector held before is
  // discarded.
  stored.swap(stored_);
  writePos = writePos_;
  return failure_;
}

void ImageWriteBehind::Reposition(uint64_t writePos) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queued_ == 0) writePos_ = writePos;
}

void ImageWriteBehind::Stop() {
  {
    // Set under the mutex so that the worker cannot miss it between testing its condition and
    // going to sleep. It still handles the queued blocks before it ends.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ImageWriteBehind::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return queued_ > 0 || stopping_; });
    if (queued_ == 0) return;  // stopping, and nothing is left
    Slot& s = slots_[head_];
    // After a failure blocks still leave the ring, unwritten, so that a waiting Queue or Drain
    // wakes up.
    const bool drop = failure_ != 0;
    const uint64_t at = writePos_;
    lock.unlock();
    Stored done;
    int r = 0;
    if (!drop) {
      uint32_t length = s.stored;
      const uint8_t* bytes = s.ready ? s.data.get() : StoredForm(s.data.get(), s.length, out_.get(), work_.get(), length);
      r = write_(bytes, length, at);
      done = {s.diskOffset, at, s.length, length};
    }
    lock.lock();
    if (!drop) {
      if (r != 0) {
        failure_ = r;
      } else {
        try {
          stored_.push_back(done);
          writePos_ = at + done.storedLength;
        } catch (const std::bad_alloc&) {
          // The bytes were written but their place cannot be recorded, so this counts as a failed
          // write and writePos_ stays.
          failure_ = kNoMemory;
        }
      }
    }
    head_ = (head_ + 1) % kSlots;
    // Until here queued_ counts the slot, which keeps Queue from refilling it while the worker
    // reads it unlocked.
    --queued_;
    queuedBytes_ -= s.length;
    changed_.notify_all();
  }
}

}  // namespace korv
