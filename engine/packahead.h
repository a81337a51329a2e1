// SPDX-License-Identifier: GPL-3.0-or-later
// Compression done ahead of a write. A copy that reads on a second thread compresses some of its
// chunks there (LZO1X-1, as an image block stores them) and offers the result for the one write
// call that stores that chunk: an image target that stores exactly those bytes as one new block
// takes it instead of compressing them again. The result is the same either way; only the core
// that did the work differs.
#pragma once
#include <cstdint>

namespace korv {

struct PackedChunk {
  const uint8_t* plain = nullptr;  // the bytes that were compressed (nullptr: nothing offered)
  uint32_t length = 0;
  const uint8_t* packed = nullptr;  // what a block stores for them (StoredForm), packedLength bytes
  uint32_t packedLength = 0;
};

// Compresses `length` bytes (at most one image block) into `out` (kImageCompressBound bytes) with
// the dictionary `work` (LZO1X_1_MEM_COMPRESS bytes). True with packedLength when the result is
// shorter than the input; false when the bytes are better stored as they are.
bool PackChunk(const uint8_t* plain, uint32_t length, uint8_t* out, uint8_t* work, uint32_t& packedLength);

// The bytes an image block stores for `plain`: its compressed form, written to `out`, when that is
// shorter, else `plain` itself; `stored` receives their length.
const uint8_t* StoredForm(const uint8_t* plain, uint32_t length, uint8_t* out, uint8_t* work, uint32_t& stored);

// The chunk offered to write calls made on the calling thread (nullptr: none).
const PackedChunk* OfferedPack();

// Offers `chunk` to the write calls made on this thread while the scope lives.
class PackOfferScope {
 public:
  explicit PackOfferScope(const PackedChunk* chunk);
  ~PackOfferScope();
  PackOfferScope(const PackOfferScope&) = delete;
  PackOfferScope& operator=(const PackOfferScope&) = delete;

 private:
  const PackedChunk* previous_;
};

}  // namespace korv
