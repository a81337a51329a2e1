// SPDX-License-Identifier: GPL-3.0-or-later
// The read side of a sector copy on a second thread. While the copy writes chunk n, the reader
// reads chunk n+1 (and up to kReadAheadSlots - 1 further chunks) into a small ring of buffers, and
// for an image target also compresses each chunk that it reads while the writer has others queued,
// so that reading, compressing and writing share the two cores by how busy each one is.
//
// The copy takes the chunks in order and sees each exactly as a copy on one thread would have
// seen it at that point: the read's result, the lines the read logged (deferred on the reader,
// written by the copy when it reaches the chunk, dropped for chunks it never reaches) and whether
// the run was cancelled before and right after that read. So the log, the progress, the bytes
// written and the point where a cancel or a fault stops the copy are those of the one-thread copy;
// a cancel from outside is seen at most kReadAheadSlots chunks later.
//
// One copy reads ahead at a time: the ring's buffers are the process's, made on first use and
// kept, so that a run of copies pays their page faults once.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/packahead.h"
#include "platform/logfileutil.h"

namespace korv {

constexpr unsigned kReadAheadSlots = 4;

// Whether copies read ahead on a second thread (default true). Off: every copy reads and writes
// on the calling thread, in turn.
void SetReadAheadEnabled(bool enabled);
bool ReadAheadEnabled();

class ReadAhead {
 public:
  // read(buffer, lba, count) -> error reads `count` source sectors from `lba`.
  using ReadFn = std::function<int(void* buffer, uint64_t lba, uint64_t count)>;

  struct Chunk {
    uint8_t* data = nullptr;
    uint64_t lba = 0;     // first source sector
    uint64_t count = 0;   // sectors
    int error = 0;        // the read's result
    bool cancelledAfterRead = false;  // the run's cancel state right after the read
    std::vector<DeferredLogLine> lines;  // what the read logged, not yet written
    PackedChunk packed;   // compressed on the reader (packed.plain == nullptr: not done)
  };

  // Reads `count` sectors from `firstLba` in chunks of `chunkSectors` sectors of `bytesPerSector`
  // bytes; with `packAhead`, chunks are also compressed on the reader (see above).
  ReadAhead(ReadFn read, uint64_t firstLba, uint64_t count, uint64_t chunkSectors, uint32_t bytesPerSector,
            bool packAhead);
  // Stops the reader (a read under way finishes) and waits for it.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts the reader; false when its buffers or its thread cannot be had (nothing was read: the
  // caller copies on its own thread).
  bool Start();
  // The next chunk in order, once read; nullptr when the run was cancelled before its read (the
  // reader then stops). The chunk stays valid until Release.
  Chunk* Next();
  // Gives the chunk from Next back to the reader.
  void Release();

 private:
  void Run();

  ReadFn read_;
  uint64_t firstLba_;
  uint64_t count_;
  uint64_t chunkSectors_;
  uint32_t bytesPerSector_;
  bool packAhead_;
  uint64_t chunks_;
  std::vector<Chunk> slots_;
  uint8_t* packWork_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t filled_ = 0;     // chunks read (guarded by mutex_)
  uint64_t released_ = 0;   // chunks given back (guarded by mutex_)
  bool readerEnded_ = false;  // the reader will read no more (guarded by mutex_)
  bool stop_ = false;       // asked to stop (guarded by mutex_)
  uint64_t next_ = 0;       // the chunk Next hands out (guarded by mutex_; changed by the caller only)
  uint64_t taken_ = 0;      // chunks handed out by Next (guarded by mutex_)
  std::thread thread_;
};

}  // namespace korv
