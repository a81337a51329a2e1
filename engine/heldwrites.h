// SPDX-License-Identifier: GPL-3.0-or-later
// Small target writes held back and written together: the data of consecutive small files lies
// in consecutive target sectors, so up to 1 MiB of it goes out in one write instead of one write
// a file. This is the container: where the next piece's data goes, which pieces it holds and
// what each one's failure must report. The partition clone process does the reading and writing.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace korv {

// The file a held piece belongs to, as its strategy describes it. report logs what the failed
// write of a piece of record `record` means above the copy that held it (the lines its callers
// would have logged had the write failed at once). A copy stops at its file's first failure, so
// once a piece failed, the file's later pieces are not written either.
struct HeldFile {
  std::function<void(int error, size_t record)> report;
  bool failed = false;
};

// On by default; off, every copy writes at once (tests and benchmarks compare the two).
void SetHeldWritesEnabled(bool enabled);
bool HeldWritesEnabled();

class HeldWrites {
 public:
  struct Piece {
    uint64_t lba = 0;
    uint64_t count = 0;
    std::shared_ptr<HeldFile> file;
    size_t record = 0;
  };

  HeldWrites();
  ~HeldWrites();
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  // Where count sectors for target lba go: right after the held ones when they follow them and
  // fit, or at the start when nothing is held. nullptr when the held pieces must be written
  // first, or when the buffer cannot be made.
  uint8_t* Place(uint64_t lba, uint64_t count, uint32_t bytesPerSector);
  // Takes the piece that Place gave room for and whose data is now in place (never allocates).
  void Keep(uint64_t lba, uint64_t count, std::shared_ptr<HeldFile> file, size_t record);
  // Forgets everything held (the caller wrote it, or drops it).
  void Clear();

  bool Empty() const { return count_ == 0; }
  uint64_t Lba() const { return lba_; }
  uint64_t Count() const { return count_; }
  uint8_t* Data() const { return data_; }
  const std::vector<Piece>& Pieces() const { return pieces_; }
  // Offset of a held piece's data from Data().
  uint64_t OffsetOf(const Piece& p, uint32_t bytesPerSector) const { return (p.lba - lba_) * bytesPerSector; }

  // The most held at once: one transfer.
  static constexpr uint64_t kCapacity = 1u << 20;
  static constexpr uint32_t kMinSector = 512;

 private:
  uint8_t* data_ = nullptr;
  uint64_t lba_ = 0;
  uint64_t count_ = 0;
  std::vector<Piece> pieces_;
};

}  // namespace korv
