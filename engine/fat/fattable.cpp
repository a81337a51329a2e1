// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/fat/fattable.h"

#include "engine/fat/fatformat.h"
#include "engine/transferbuffer.h"
#include "platform/endian.h"
#include "platform/formatutil.h"

namespace korv::fat {

// Holds one file allocation table in memory and turns its chains into cluster lists. The variant
// and entry count fixed by Allocate steer the rest: Get and Set code 12, 16 or 32 bits behind one
// bounds check, and free counting and chain walking read through Get. Allocate drops the old table
// first, even when it then fails. Until the new one is filled, its entries read as 0, which counts
// as free and makes a walk fail.
bool FatTable::Allocate(FatVariant variant, uint64_t bytes) {
  Free();
  if (bytes == 0) return false;
  data_ = NewLazyZeroedBuffer(bytes);
  if (!data_) return false;
  size_ = bytes;
  variant_ = variant;
  // For 512 bytes of FAT12 this gives (2 * 510 + 1) / 3 + 1 = 341 entries: entry 340 uses bytes
  // 510 and 511, entry 341 would need byte 512.
  switch (variant) {
    // Entry n of FAT12 is the 16-bit word at byte 3n/2: both of its bytes must be inside.
    case FatVariant::kFat12: entries_ = bytes >= 2 ? (2 * (bytes - 2) + 1) / 3 + 1 : 0; break;
    case FatVariant::kFat16: entries_ = bytes / 2; break;
    case FatVariant::kFat32: entries_ = bytes / 4; break;
  }
  return true;
}

void FatTable::Free() {
  data_.reset();
  size_ = 0;
  entries_ = 0;
}

uint32_t FatTable::Get(uint64_t n) const {
  if (n >= entries_) return 0;
  const uint8_t* d = data_.get();
  switch (variant_) {
    case FatVariant::kFat12: {
      // Two entries share three bytes: entry 2 is the low 12 bits of the word at byte 3, entry 3
      // the high 12 bits of the word at byte 4.
      uint16_t w = Get16(d + n * 3 / 2);
      return (n & 1) ? static_cast<uint32_t>(w >> 4) : static_cast<uint32_t>(w & 0xFFF);
    }
    case FatVariant::kFat16: return Get16(d + n * 2);
    case FatVariant::kFat32: return Get32(d + n * 4);
  }
  return 0;
}

void FatTable::Set(uint64_t n, uint32_t value) {
  if (n >= entries_) return;
  uint8_t* d = data_.get();
  switch (variant_) {
    case FatVariant::kFat12: {
      uint8_t* p = d + n * 3 / 2;
      // Read first, because four bits of this word belong to the neighbouring entry and must
      // survive the write.
      uint16_t w = Get16(p);
      if (n & 1)
        w = static_cast<uint16_t>((w & 0x000F) | ((value & 0xFFF) << 4));
      else
        w = static_cast<uint16_t>((w & 0xF000) | (value & 0xFFF));
      Put16(p, w);
      break;
    }
    case FatVariant::kFat16: Put16(d + n * 2, static_cast<uint16_t>(value)); break;
    case FatVariant::kFat32: Put32(d + n * 4, value); break;
  }
}

bool FatTable::EndsChain(uint32_t value) const {
  switch (variant_) {
    case FatVariant::kFat12: return value >= kFat12BadCluster;
    case FatVariant::kFat16: return value >= kFat16BadCluster;
    // The whole 32-bit value is compared: an entry with its top bits set ends the chain too.
    case FatVariant::kFat32: return value >= kFat32BadCluster;
  }
  return true;
}

uint32_t FatTable::EndOfChain() const {
  switch (variant_) {
    case FatVariant::kFat12: return kFat12EndOfChain;
    case FatVariant::kFat16: return kFat16EndOfChain;
    case FatVariant::kFat32: return kFat32EndOfChain;
  }
  return 0;
}

bool FatTable::HasValidHeader() const {
  if (entries_ < 2) return false;
  const uint8_t* d = data_.get();
  switch (variant_) {
    case FatVariant::kFat12: return size_ >= 3 && d[0] == 0xF8 && d[1] == 0xFF && d[2] == 0xFF;
    case FatVariant::kFat16: return Get(0) == kFat16Entry0 && Get(1) == kFat16Entry1;
    case FatVariant::kFat32:
      return (Get(0) & kFat32Entry0Mask) == kFat32Entry0Mask && (Get(1) & kFat32Entry1Mask) == kFat32Entry1Mask;
  }
  return false;
}

void FatTable::SetHeader() {
  switch (variant_) {
    case FatVariant::kFat12:
      if (size_ >= 3) {
        data_[0] = 0xF8;
        data_[1] = 0xFF;
        data_[2] = 0xFF;
      }
      break;
    case FatVariant::kFat16:
      Set(0, kFat16Entry0);
      Set(1, kFat16Entry1);
      break;
    case FatVariant::kFat32:
      Set(0, kFat32Entry0);
      Set(1, kFat32Entry1);
      break;
  }
}

uint64_t FatTable::CountFree(uint64_t lastCluster) const {
  // Get returns 0 past the table, which would count as free, hence the cap: with lastCluster 10
  // and 8 entries, clusters 2 to 7 are examined.
  uint64_t end = lastCluster + 1 < entries_ ? lastCluster + 1 : entries_;
  uint64_t n = 0;
  for (uint64_t c = kFirstDataCluster; c < end; ++c)
    if (Get(c) == 0) ++n;
  return n;
}

namespace {

// Walks a chain into `out`; false on a free/reserved or out-of-range value or a cycle.
bool WalkChain(const FatTable& fat, uint32_t firstCluster, uint32_t lastCluster, ClusterList& out) {
  out.Clear();
  if (firstCluster < kFirstDataCluster || firstCluster > lastCluster) return false;
  // A chain cannot hold more clusters than the volume: a longer one loops.
  const uint64_t maxSteps = static_cast<uint64_t>(lastCluster) - 1;
  uint64_t steps = 0;
  uint32_t cluster = firstCluster;
  for (;;) {
    if (++steps > maxSteps) return false;
    out.Append(cluster, 1);
    uint32_t next = fat.Get(cluster);
    // Tested before the range, since end marks lie above lastCluster and would be refused there. A
    // cluster beyond the table reads as 0 and fails the next check.
    if (fat.EndsChain(next)) return true;
    if (next < kFirstDataCluster || next > lastCluster) return false;
    cluster = next;
  }
}

}  // namespace

bool ChainToClusterList(const FatTable& fat, uint32_t firstCluster, uint32_t lastCluster, uint64_t byteSize,
                        uint32_t bytesPerCluster, ClusterList& out) {
  out.Clear();
  if (byteSize == 0 || bytesPerCluster == 0) return false;
  if (!WalkChain(fat, firstCluster, lastCluster, out)) {
    out.Clear();
    return false;
  }
  // 10000 bytes in 4096-byte clusters need 3: a chain of 2 is refused, one of 5 is accepted and
  // stays whole in the list.
  if (CeilDiv(byteSize, bytesPerCluster) > out.ClusterCount()) {
    out.Clear();
    return false;
  }
  out.byteSize = byteSize;
  return true;
}

bool DirectoryClusterList(const FatTable& fat, uint32_t firstCluster, uint32_t lastCluster, uint32_t bytesPerCluster,
                          ClusterList& out) {
  if (!WalkChain(fat, firstCluster, lastCluster, out)) {
    out.Clear();
    return false;
  }
  // A FAT directory entry records no length for a folder, so the size comes from the chain.
  out.byteSize = out.ClusterCount() * bytesPerCluster;
  return true;
}

}  // namespace korv::fat
