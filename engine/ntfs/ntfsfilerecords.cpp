// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/ntfs/ntfsfilerecords.h"

#include <algorithm>

#include "engine/ntfs/ntfsformat.h"
#include "platform/endian.h"

namespace korv {

using namespace ntfs;

// Keeps the records of one file back to back in a single buffer and answers lookups over their
// attributes. FindAttributes yields locations (record index and offset) in the form MergedRuns
// takes, and MergedRuns joins the extents they point at into one cluster list.
// ExtensionRecordNumbers and FilterAttributeList work on the attribute list instead. Adding a
// record can move the buffer, so pointers obtained from Record must not be kept across Add.
void NtfsFileRecords::Add(uint64_t number, const uint8_t* record) {
  numbers.push_back(number);
  data.insert(data.end(), record, record + recordSize);
}

std::vector<AttrLocation> FindAttributes(const NtfsFileRecords& r, uint32_t type, std::u16string_view name) {
  std::vector<AttrLocation> found;
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < r.Count(); ++i) {
    const uint8_t* rec = r.Record(i);
    if (!ListAttributes(rec, r.recordSize, offsets)) continue;
    for (uint32_t off : offsets)
      if (AttrType(rec + off) == type && AttrNameIs(rec + off, name))
        found.push_back({static_cast<uint32_t>(i), off});
  }
  return found;
}

std::vector<uint64_t> ExtensionRecordNumbers(const std::vector<AttrListItem>& items, uint64_t base) {
  std::vector<uint64_t> numbers;
  for (const AttrListItem& it : items) {
    const uint64_t n = RefRecord(it.reference);
    if (n == base || std::find(numbers.begin(), numbers.end(), n) != numbers.end()) continue;
    numbers.push_back(n);
  }
  return numbers;
}

RunsError MergedRuns(const NtfsFileRecords& r, const std::vector<AttrLocation>& extents, ClusterList& list,
                     uint64_t clusterLimit) {
  list.Clear();
  std::vector<const uint8_t*> attrs;
  for (const AttrLocation& e : extents) {
    const uint8_t* a = r.Record(e.record) + e.offset;
    if (AttrNonResident(a)) attrs.push_back(a);
  }
  // Extents arrive in record order, which need not be VCN order, and the gap check below relies on
  // ascending start VCNs.
  std::stable_sort(attrs.begin(), attrs.end(),
                   [](const uint8_t* x, const uint8_t* y) { return AttrStartVcn(x) < AttrStartVcn(y); });
  if (attrs.empty() || AttrStartVcn(attrs[0]) != 0) return RunsError::kDamaged;
  uint64_t next = 0;
  ClusterList piece;
  for (size_t i = 0; i < attrs.size(); ++i) {
    const uint8_t* a = attrs[i];
    // With extents 0..99 and 100..149, next is 100 when the second one is checked. A start of 90
    // (overlap) or 110 (gap) is refused. The list may already hold earlier extents by then.
    if (AttrStartVcn(a) != next) return RunsError::kDamaged;
    RunsError e = DecodeRuns(a, AttrLength(a), piece, clusterLimit);
    if (e != RunsError::kNone) return e;
    if (i == 0) list.byteSize = piece.byteSize;
    for (const ClusterRun& run : piece.Runs()) list.Append(run.first, run.length);
    // Adding 1 to all ones would wrap next to 0, so the loop ends here.
    if (AttrLastVcn(a) == ~0ull) break;  // an empty attribute
    next = AttrLastVcn(a) + 1;
  }
  return RunsError::kNone;
}

bool FilterAttributeList(const std::vector<uint8_t>& list, const std::vector<std::pair<uint64_t, const uint8_t*>>& records,
                         uint32_t recordSize, std::vector<uint8_t>& out) {
  std::vector<AttrListItem> items;
  // False also covers a list that cannot be parsed, and out then keeps its previous content.
  if (!ParseAttributeList(list.data(), list.size(), items)) return false;
  out.clear();
  bool dropped = false;
  std::vector<uint32_t> offsets;
  for (const AttrListItem& it : items) {
    bool present = false;
    for (const auto& [number, rec] : records) {
      if (number != RefRecord(it.reference) || !ListAttributes(rec, recordSize, offsets)) continue;
      for (uint32_t off : offsets) {
        const uint8_t* a = rec + off;
        // The id is compared as well, since one record can hold several attributes with equal type
        // and name.
        if (AttrType(a) == it.type && Get16(a + kAtId) == it.id && AttrNameIs(a, it.name)) present = true;
      }
    }
    if (present)
      out.insert(out.end(), list.begin() + it.offset, list.begin() + it.offset + it.length);
    else
      dropped = true;
  }
  return dropped;
}

}  // namespace korv
