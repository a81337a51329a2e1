// SPDX-License-Identifier: GPL-3.0-or-later
// NTFS records alone. The first byte picks a file record or an index, and the record size; the
// second the cluster size. A file record goes through its update sequence, the attribute walk,
// $FILE_NAME and attribute-list parsing, data-run decoding and the size fix-up; an index (root
// value and index records) through conversion, entry collection and a rebuild.
// Properties checked: a conversion that fails leaves the bytes as they were, protecting a
// converted record gives back the bytes read, decoded runs encode and decode to the same runs,
// and the entries of a rebuilt index read back as the entries it was built from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/clusterlist.h"
#include "engine/ntfs/ntfsfilerecords.h"
#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsindex.h"
#include "engine/ntfs/ntfsrecord.h"
#include "engine/ntfs/ntfsruns.h"
#include "platform/endian.h"

using namespace korv;

namespace {

// Runs as (first cluster, length) with neighbours that continue each other merged.
std::vector<ClusterRun> Normal(const ClusterList& list) {
  std::vector<ClusterRun> out;
  for (const ClusterRun& r : list.Runs()) {
    if (r.length == 0) continue;
    if (!out.empty()) {
      ClusterRun& b = out.back();
      const bool sparse = r.first == kSparseCluster, backSparse = b.first == kSparseCluster;
      if ((sparse && backSparse) || (!sparse && !backSparse && b.first + b.length == r.first)) {
        b.length += r.length;
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

bool SameRuns(const ClusterList& a, const ClusterList& b) {
  std::vector<ClusterRun> x = Normal(a), y = Normal(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i].first != y[i].first || x[i].length != y[i].length) return false;
  return true;
}

void FileRecord(std::vector<uint8_t>& rec, uint32_t size, uint32_t bytesPerCluster) {
  const std::vector<uint8_t> read = rec;
  if (!ConvertFileRecord(rec.data(), size)) {
    if (rec != read) __builtin_trap();  // a refused record is left as it was
    return;
  }
  std::vector<uint8_t> again = rec;
  if (!ProtectRecord(again.data(), size) || again != read) __builtin_trap();

  std::vector<uint32_t> offsets;
  ListAttributes(rec.data(), size, offsets);
  for (uint32_t off : offsets) {
    const uint8_t* a = rec.data() + off;
    AttrName(a);
    AttrStartVcn(a);
    AttrLastVcn(a);
    if (!AttrNonResident(a)) {
      uint32_t length = 0;
      const uint8_t* value = AttrValue(a, length);
      if (!value) continue;
      if (AttrType(a) == ntfs::kAttrFileName) {
        FileNameInfo info;
        ParseFileName(value, length, info);
      } else if (AttrType(a) == ntfs::kAttrAttributeList) {
        std::vector<AttrListItem> items;
        if (ParseAttributeList(value, length, items)) ExtensionRecordNumbers(items, 7);
      }
      continue;
    }
    ClusterList list;
    if (DecodeRuns(a, size - off, list, 0) != RunsError::kNone) continue;
    // Encoded again into a copy with room to spare, the runs decode to the same list.
    const uint32_t room = AttrLength(a) + EncodedRunsSize(list) + 64;
    std::vector<uint8_t> copy(room, 0);
    std::memcpy(copy.data(), a, AttrLength(a));
    if (!EncodeRuns(list, copy.data(), room)) continue;
    ClusterList back;
    if (DecodeRuns(copy.data(), room, back, 0) != RunsError::kNone || !SameRuns(list, back)) __builtin_trap();
  }

  NtfsFileRecords records;
  records.recordSize = size;
  records.Add(7, rec.data());
  ClusterList merged;
  std::vector<AttrLocation> data = FindAttributes(records, ntfs::kAttrData, u"");
  if (!data.empty()) MergedRuns(records, data, merged, 1u << 20);
  std::vector<AttrLocation> list = FindAttributes(records, ntfs::kAttrAttributeList, u"");
  std::vector<uint8_t> filtered;
  if (!list.empty()) {
    uint32_t length = 0;
    const uint8_t* a = records.Record(list[0].record) + list[0].offset;
    if (!AttrNonResident(a))
      if (const uint8_t* value = AttrValue(a, length))
        FilterAttributeList(std::vector<uint8_t>(value, value + length), {{7, records.Record(0)}}, size, filtered);
  }
  std::vector<uint8_t> target(size);
  NewFileRecord(target.data(), size, 7, rec.data());
  FixAllocatedSizes({rec.data()}, size, bytesPerCluster);
}

// An index of the given parts (an empty allocation as absent).
IndexSourceData IndexOf(const std::vector<uint8_t>& root, std::vector<uint8_t>& allocation,
                        const std::vector<uint8_t>& bitmap, uint32_t indexRecordSize, uint32_t vcnUnit) {
  IndexSourceData source;
  source.root = root.data();
  source.rootLength = static_cast<uint32_t>(root.size());
  source.allocation = allocation.empty() ? nullptr : allocation.data();
  source.allocationLength = allocation.size();
  source.bitmap = bitmap.data();
  source.bitmapLength = bitmap.size();
  source.indexRecordSize = indexRecordSize;
  source.vcnUnit = vcnUnit;
  return source;
}

void Index(const uint8_t* data, size_t size, uint32_t indexRecordSize, uint32_t vcnUnit) {
  if (size < 2) return;
  const uint32_t rootLength = std::min<uint32_t>(Get16(data), static_cast<uint32_t>(size - 2));
  std::vector<uint8_t> root(data + 2, data + 2 + rootLength);
  std::vector<uint8_t> allocation(data + 2 + rootLength, data + size);
  const uint64_t records = allocation.size() / indexRecordSize;
  std::vector<uint8_t> bitmap((records + 7) / 8 + 1, 0xFF);
  IndexSourceData source = IndexOf(root, allocation, bitmap, indexRecordSize, vcnUnit);
  IndexRecordCount(source);
  if (!ConvertIndexRecords(source)) return;
  IndexEntryList entries;
  if (!CollectIndexEntries(source, entries)) return;
  const uint32_t capacity = IndexRootCapacity(root.data(), rootLength);
  if (capacity == 0) return;

  // Rebuilt, the index holds the same entries in the same order.
  BuiltIndex built;
  if (!BuildIndex(entries, capacity, indexRecordSize, vcnUnit, built)) return;
  std::vector<uint8_t> newRoot = MakeIndexRootValue(root.data(), built, indexRecordSize, 1);
  std::vector<uint8_t> newAllocation = built.records;
  std::vector<uint8_t> newBitmap((built.recordCount + 7) / 8 + 1, 0);
  for (uint32_t i = 0; i < built.recordCount; ++i) newBitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  IndexSourceData rebuilt = IndexOf(newRoot, newAllocation, newBitmap, indexRecordSize, vcnUnit);
  IndexEntryList back;
  if (!ConvertIndexRecords(rebuilt) || !CollectIndexEntries(rebuilt, back)) __builtin_trap();
  if (back.Count() != entries.Count()) __builtin_trap();
  for (size_t i = 0; i < entries.Count(); ++i)
    if (back.Length(i) != entries.Length(i) || std::memcmp(back.Entry(i), entries.Entry(i), entries.Length(i)) != 0)
      __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kSizes[4] = {1024, 4096, 2048, 512};
  const uint32_t recordSize = kSizes[(data[0] >> 1) & 3];
  const uint32_t bytesPerCluster = 512u << (data[1] % 8);
  if (data[0] & 1) {
    Index(data + 2, size - 2, recordSize, (data[0] & 8) ? bytesPerCluster : 512);
    return 0;
  }
  std::vector<uint8_t> rec(recordSize, 0);
  std::memcpy(rec.data(), data + 2, std::min<size_t>(size - 2, recordSize));
  FileRecord(rec, recordSize, bytesPerCluster);
  return 0;
}
