// SPDX-License-Identifier: GPL-3.0-or-later
// A file allocation table held in memory (FAT12, FAT16 or FAT32 coding), and the conversion of
// its chains into cluster lists.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/clusterlist.h"
#include "engine/fat/fatgeometry.h"
#include "engine/transferbuffer.h"

namespace korv::fat {

class FatTable {
 public:
  FatTable() = default;
  FatTable(const FatTable&) = delete;
  FatTable& operator=(const FatTable&) = delete;

  // A zeroed table of `bytes` bytes; false when it cannot be allocated.
  bool Allocate(FatVariant variant, uint64_t bytes);
  void Free();
  bool Empty() const { return !data_; }

  uint8_t* Data() { return data_.get(); }
  const uint8_t* Data() const { return data_.get(); }
  uint64_t Size() const { return size_; }
  FatVariant Variant() const { return variant_; }
  // Number of entries the table holds.
  uint64_t EntryCount() const { return entries_; }

  // Entry n (n < EntryCount; others read as 0 and are not written).
  uint32_t Get(uint64_t n) const;
  void Set(uint64_t n, uint32_t value);

  // True for a value that ends a chain (end-of-chain marks and the bad-cluster mark).
  bool EndsChain(uint32_t value) const;
  // The end-of-chain value the clone writes.
  uint32_t EndOfChain() const;
  // True when entries 0 and 1 carry the media F8 and clean marks of a fixed disk.
  bool HasValidHeader() const;
  // Writes those first entries (F8 FF FF; 0xFFF8, 0xFFFF; 0x0FFFFFF8, 0xFFFFFFFF).
  void SetHeader();
  // Number of entries equal to 0 among clusters 2 .. lastCluster.
  uint64_t CountFree(uint64_t lastCluster) const;

 private:
  LazyZeroedBuffer data_;
  uint64_t size_ = 0;
  uint64_t entries_ = 0;
  FatVariant variant_ = FatVariant::kFat16;
};

// Turns the chain that starts at firstCluster into a cluster list. Fails (false) on a value <= 1
// (free, reserved), above lastCluster, or a chain longer than the volume's clusters (a cycle);
// end-of-chain and bad-cluster marks end it. Consecutive clusters form one run. byteSize is the
// file size; the list is refused when ceil(byteSize / bytesPerCluster) exceeds the chain. A
// byteSize of 0 gives no list (false). out.byteSize = byteSize.
bool ChainToClusterList(const FatTable& fat, uint32_t firstCluster, uint32_t lastCluster, uint64_t byteSize,
                        uint32_t bytesPerCluster, ClusterList& out);

// The whole chain of a directory; out.byteSize = clusterCount x bytesPerCluster.
bool DirectoryClusterList(const FatTable& fat, uint32_t firstCluster, uint32_t lastCluster, uint32_t bytesPerCluster,
                          ClusterList& out);

}  // namespace korv::fat
