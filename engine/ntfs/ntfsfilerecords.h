// SPDX-License-Identifier: GPL-3.0-or-later
// The file records of one NTFS file (its base record and the extension records its attribute
// list names) and the lookups over them, without I/O.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/clusterlist.h"
#include "engine/ntfs/ntfsrecord.h"
#include "engine/ntfs/ntfsruns.h"

namespace korv {

// Records are held converted, one after the other; numbers[0] is the base record.
struct NtfsFileRecords {
  uint32_t recordSize = 0;
  std::vector<uint64_t> numbers;
  std::vector<uint8_t> data;
  std::vector<uint8_t> attributeList;  // the attribute list's data when the file has one

  size_t Count() const { return numbers.size(); }
  uint8_t* Record(size_t i) { return data.data() + i * recordSize; }
  const uint8_t* Record(size_t i) const { return data.data() + i * recordSize; }
  void Clear() {
    numbers.clear();
    data.clear();
    attributeList.clear();
  }
  // Appends a record (recordSize bytes).
  void Add(uint64_t number, const uint8_t* record);
};

struct AttrLocation {
  uint32_t record = 0;  // index into the records
  uint32_t offset = 0;  // of the attribute in its record
};

// Every attribute of a type and name in the records, in record order. Records whose attribute
// walk fails are skipped (the callers check the records first).
std::vector<AttrLocation> FindAttributes(const NtfsFileRecords& records, uint32_t type, std::u16string_view name);

// The distinct extension record numbers that an attribute list names, in order of appearance,
// without the base record.
std::vector<uint64_t> ExtensionRecordNumbers(const std::vector<AttrListItem>& items, uint64_t baseRecord);

// The non-resident extents of one attribute merged into one cluster list: the extent with
// StartingVCN 0 first, then each extent that starts right after the previous one. byteSize is the
// first extent's data size. kDamaged when there is no VCN-0 extent or an extent leaves a gap.
RunsError MergedRuns(const NtfsFileRecords& records, const std::vector<AttrLocation>& extents, ClusterList& list,
                     uint64_t clusterLimit);

// The attribute list entries whose attribute still exists in the records that hold them (same
// type, name and attribute id). records: (record number, record) pairs of the file. Returns true
// when entries were left out; `out` then holds the remaining entries.
bool FilterAttributeList(const std::vector<uint8_t>& list, const std::vector<std::pair<uint64_t, const uint8_t*>>& records,
                         uint32_t recordSize, std::vector<uint8_t>& out);

}  // namespace korv
