// SPDX-License-Identifier: GPL-3.0-or-later
// A sector copy on two threads taking turns. The calling thread copies the even chunks, a helper
// the odd ones; each thread reads its chunk while the other writes the one before, and the
// writes (with everything the copy does around them) happen one at a time, in chunk order. Reads
// happen in chunk order as well. So reading overlaps writing, and for an image target each
// thread compresses its own chunk before its turn, while every chunk stays in the cache of the
// core that read it.
//
// Each chunk is seen at its turn exactly as a copy on one thread would have seen it at that
// point: the read's result, the lines the read logged (deferred while reading, written at the
// turn, dropped for chunks that get no turn) and whether the run was cancelled right after that
// read. So the log, the progress, the bytes written and the point where a cancel or a fault stops
// the copy are those of the one-thread copy; a cancel from outside is seen at most two chunks
// later.
//
// One such copy runs at a time: the calling thread reads into the transfer buffer, the helper into
// a buffer of the process's, made on first use and kept, so that a run of copies pays its page
// faults once.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/packahead.h"
#include "platform/logfileutil.h"

namespace korv {

// Whether copies of more than one chunk run on two threads (default true). Off: every copy reads
// and writes on the calling thread, in turn.
void SetTwoThreadCopyEnabled(bool enabled);
bool TwoThreadCopyEnabled();

class TwoThreadCopy {
 public:
  struct Chunk {
    uint8_t* data = nullptr;
    uint64_t index = 0;   // 0-based chunk number
    uint64_t lba = 0;     // first source sector
    uint64_t count = 0;   // sectors
    int error = 0;        // the read's result
    bool cancelledAfterRead = false;     // the run's cancel state right after the read
    std::vector<DeferredLogLine> lines;  // what the read logged, not yet written
    PackedChunk packed;   // the chunk compressed before its turn (packed.plain == nullptr: not)
  };
  // read(buffer, lba, count) -> error reads source sectors; called in chunk order.
  using ReadFn = std::function<int(void* buffer, uint64_t lba, uint64_t count)>;
  // turn(chunk) -> true to go on: what the copy does with a chunk that was read; called in chunk
  // order, one at a time, on either thread.
  using TurnFn = std::function<bool(Chunk& chunk)>;

  // Copies `count` sectors from `firstLba` in chunks of `chunkSectors` sectors of
  // `bytesPerSector` bytes; with `pack`, each chunk is compressed after its read.
  TwoThreadCopy(ReadFn read, TurnFn turn, uint64_t firstLba, uint64_t count, uint64_t chunkSectors,
                uint32_t bytesPerSector, bool pack);
  TwoThreadCopy(const TwoThreadCopy&) = delete;
  TwoThreadCopy& operator=(const TwoThreadCopy&) = delete;

  // Runs the copy until every chunk had its turn, a turn returned false, or the run was
  // cancelled before a chunk's read (that chunk and the later ones get no turn). The transfer
  // buffer must hold kMaxTransfer bytes (AllocDataBuffer). False when it does not, or when the
  // helper's buffers or thread cannot be had: then nothing was read.
  bool Run();

 private:
  void Work(unsigned worker);

  ReadFn read_;
  TurnFn turn_;
  uint64_t firstLba_;
  uint64_t count_;
  uint64_t chunkSectors_;
  uint32_t bytesPerSector_;
  bool pack_;
  uint64_t chunks_;
  Chunk slots_[2];

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t nextRead_ = 0;   // the chunk whose read may start (guarded by mutex_)
  uint64_t nextTurn_ = 0;   // the chunk whose turn may start (guarded by mutex_)
  uint64_t limit_ = 0;      // chunks that may still be read and take a turn (guarded by mutex_)
};

}  // namespace korv
