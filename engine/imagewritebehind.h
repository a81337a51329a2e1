// SPDX-License-Identifier: GPL-3.0-or-later
// New image blocks stored on a second thread. The image hands over a copy of each new block's
// plain bytes and goes on; a worker compresses each block (when that makes it shorter, exactly as
// the image does itself) and writes it at the next position of the file, one block after the
// other in the order they were queued. While the worker is still busy with an earlier block, the
// caller compresses the new one itself before queueing it, so both cores compress. The file gets
// the same bytes at the same places as when the image stores its blocks itself.
//
// The image learns where each block went when it drains the queue, which it does before anything
// that needs a stored block (a read, a patch, a clear, the index, the end). A failed write is kept:
// the worker drops every later block, Queue refuses more and every Drain returns the failure.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korv {

// Whether image objects store new blocks on a second thread (default true). Off: every block is
// compressed and written in the write call.
void SetImageWriteBehindEnabled(bool enabled);
bool ImageWriteBehindEnabled();

// How the worker of an image writes its stored bytes: nullptr (the default) writes them in full
// with pwrite; a test puts in one that fails.
using ImageBlockWriteFn = int (*)(int fd, const void* data, size_t length, uint64_t fileOffset);
void SetImageBlockWriteForTest(ImageBlockWriteFn write);
ImageBlockWriteFn ImageBlockWriteForTest();

class ImageWriteBehind {
 public:
  // Where one block went.
  struct Stored {
    uint64_t diskOffset = 0;
    uint64_t fileOffset = 0;
    uint32_t diskLength = 0;
    uint32_t storedLength = 0;
  };
  // write(data, length, fileOffset) -> 0 or an error code: writes stored bytes to the file.
  using WriteFn = std::function<int(const void* data, size_t length, uint64_t fileOffset)>;

  ImageWriteBehind();
  ~ImageWriteBehind();  // Stop()
  ImageWriteBehind(const ImageWriteBehind&) = delete;
  ImageWriteBehind& operator=(const ImageWriteBehind&) = delete;

  // Makes the buffers and starts the worker; blocks go from `writePos` on. False (nothing started)
  // when memory or a thread is not to be had.
  bool Start(WriteFn write, uint64_t writePos);

  // Queues a copy of `length` bytes (1 .. one image block) that cover the disk from `diskOffset`
  // (compressed here when the worker is busy), waiting while every buffer is in use. False after
  // a failed write: the block is not queued.
  bool Queue(uint64_t diskOffset, const void* data, uint32_t length);

  // The file offset no queued block can pass: the position after the last block written plus the
  // plain length of every block not yet written (a stored block is never longer than its plain
  // bytes). `unwritten` (optional) receives the plain bytes of the blocks not yet written.
  uint64_t WorstEnd(uint64_t* unwritten = nullptr);

  // Waits until every queued block is written (or dropped after a failure); appends the blocks
  // written since the last Drain to `stored`, in queue order, and gives the write position after
  // them. 0, or the failure, kept for every later call.
  int Drain(std::vector<Stored>& stored, uint64_t& writePos);

  // The write position after blocks the caller stored itself; only while nothing is queued (after
  // Drain).
  void Reposition(uint64_t writePos);

  // Drains and ends the worker (idempotent).
  void Stop();

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> data;  // the plain bytes, or what is to be stored when `ready`
    uint64_t diskOffset = 0;
    uint32_t length = 0;   // plain bytes
    bool ready = false;    // compressed (or found incompressible) by the caller
    uint32_t stored = 0;   // with `ready`: the bytes to write
  };
  void Work();

  static constexpr size_t kSlots = 4;
  WriteFn write_;
  Slot slots_[kSlots];
  std::unique_ptr<uint8_t[]> out_;   // the worker's compressor output
  std::unique_ptr<uint8_t[]> work_;  // the worker's compressor dictionary
  std::unique_ptr<uint8_t[]> callerWork_;  // the caller's
  std::mutex mutex_;
  std::condition_variable changed_;
  // The ring of slots: [head_, head_ + queued_) hold queued blocks, the first of them may be in
  // the worker's hands.
  size_t head_ = 0;
  size_t queued_ = 0;
  uint64_t queuedBytes_ = 0;  // plain bytes of the queued blocks
  uint64_t writePos_ = 0;     // after the last block written
  int failure_ = 0;
  bool stopping_ = false;
  std::vector<Stored> stored_;
  std::thread worker_;
};

}  // namespace korv
