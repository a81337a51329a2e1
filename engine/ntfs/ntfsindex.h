// SPDX-License-Identifier: GPL-3.0-or-later
// NTFS indexes without I/O: reading the entries of an index (root and index records) in tree
// order, and building a new index bottom-up from a list of entries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korv {

// Index entries in collation order, each in leaf form: without a child VCN, flags 0.
class IndexEntryList {
 public:
  // Appends a copy of an entry of `length` bytes (its length field is set to length).
  void Add(const uint8_t* entry, uint32_t length);
  size_t Count() const { return offsets_.size(); }
  const uint8_t* Entry(size_t i) const { return bytes_.data() + offsets_[i]; }
  uint32_t Length(size_t i) const;
  // Keeps the entries whose flag is true, in order.
  void KeepOnly(const std::vector<bool>& keep);
  void Clear();

 private:
  std::vector<uint8_t> bytes_;
  std::vector<uint32_t> offsets_;
};

// The index data of one index as read from the source.
struct IndexSourceData {
  const uint8_t* root = nullptr;    // $INDEX_ROOT value
  uint32_t rootLength = 0;
  uint8_t* allocation = nullptr;    // whole $INDEX_ALLOCATION data, may be absent
  uint64_t allocationLength = 0;    // its data size
  const uint8_t* bitmap = nullptr;  // $BITMAP value or data
  uint64_t bitmapLength = 0;
  uint32_t indexRecordSize = 4096;
  uint32_t vcnUnit = 4096;          // IndexVcnUnit of the source
};

// Number of index records of the allocation.
uint64_t IndexRecordCount(const IndexSourceData& data);
// Converts every index record marked in the bitmap (in place); false at the first record that
// fails ConvertIndexRecord or does not carry its own VCN.
bool ConvertIndexRecords(IndexSourceData& data);
// Collects the entries of the root and the records it reaches, in tree order, into `out`. False
// when an entry is damaged (length, key or child out of bounds, a child not marked, a record
// reached twice, a node without end entry).
bool CollectIndexEntries(const IndexSourceData& data, IndexEntryList& out);

// Size of the entry area of an $INDEX_ROOT value: its index header's allocated size less the
// entries offset, bounded by the value; 0 when damaged.
uint32_t IndexRootCapacity(const uint8_t* rootValue, uint32_t length);

struct BuiltIndex {
  std::vector<uint8_t> rootEntries;  // the root's entries and its end entry
  bool rootHasChildren = false;      // the root's end entry points to an index record
  uint32_t recordCount = 0;
  std::vector<uint8_t> records;      // recordCount x indexRecordSize bytes, protected
};

// Builds a B-tree over the entries bottom-up (see the .cpp). vcnUnit: IndexVcnUnit of the target.
// False when an entry is too large for an index record.
bool BuildIndex(const IndexEntryList& entries, uint32_t rootCapacity, uint32_t indexRecordSize, uint32_t vcnUnit,
                BuiltIndex& out);

// A new $INDEX_ROOT value: the source value's attribute type and collation rule, the given
// index record size and clusters-per-index-record byte, an index header at 16 with the entries
// at 32 and the large-index flag, then the entries.
std::vector<uint8_t> MakeIndexRootValue(const uint8_t* sourceValue, const BuiltIndex& index, uint32_t indexRecordSize,
                                        uint8_t clustersPerIndexRecord);

}  // namespace korv
