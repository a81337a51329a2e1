// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/unit/ntfs_testvolume.h"

#include <algorithm>
#include <cstring>

#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsindex.h"
#include "engine/ntfs/ntfsrecord.h"
#include "engine/ntfs/ntfsruns.h"
#include "platform/bitmap.h"
#include "platform/endian.h"
#include "platform/utf16.h"

namespace korv::test {

using namespace korv::ntfs;

namespace {

// Assembles an NTFS volume in memory. The calls that add folders, files, links and streams only
// fill nodes_, where the index of a node is its MFT record number. Write turns the nodes into
// bytes: it reserves clusters through Allocate, stores the file data, builds the indexes from the
// names, and then writes the records that point at all of these. The volume bitmap and boot
// sectors come last, because they depend on allocations made along the way.
constexpr uint32_t kFrs = 1024;
constexpr uint32_t kIrs = 4096;
// Data of exactly 600 bytes still stays in the record. Names, streams and index root share the
// same 1024 bytes and Write does not check the space, so a test has to keep them small together.
constexpr uint32_t kResidentLimit = 600;
// Records below this are the system files and unused slots; their number doubles as the sequence
// number in references, while later records use 1.
constexpr uint32_t kFirstTestRecord = 24;

inline uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
inline uint32_t R8(uint32_t v) { return (v + 7u) & ~7u; }

// Writes no terminator; the caller stores the length separately and provides two bytes per unit.
void PutName(uint8_t* p, const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) Put16(p + 2 * i, name[i]);
}

// A resident attribute.
std::vector<uint8_t> Resident(uint32_t type, const std::u16string& name, const std::vector<uint8_t>& value,
                              uint16_t id, bool indexed = false) {
  // The value starts on an 8-byte boundary after the name: four units such as $I30 give 24 + 8 =
  // 32.
  const uint32_t valueOffset = R8(24 + 2 * static_cast<uint32_t>(name.size()));
  // The total is rounded too, so that the attribute added next starts aligned.
  std::vector<uint8_t> a(R8(valueOffset + static_cast<uint32_t>(value.size())), 0);
  Put32(a.data() + kAtType, type);
  Put32(a.data() + kAtLength, static_cast<uint32_t>(a.size()));
  a[kAtNameLength] = static_cast<uint8_t>(name.size());
  Put16(a.data() + kAtNameOffset, 24);
  Put16(a.data() + kAtId, id);
  Put32(a.data() + kAtValueLength, static_cast<uint32_t>(value.size()));
  Put16(a.data() + kAtValueOffset, static_cast<uint16_t>(valueOffset));
  a[22] = indexed ? 1 : 0;
  PutName(a.data() + 24, name);
  if (!value.empty()) std::memcpy(a.data() + valueOffset, value.data(), value.size());
  return a;
}

// A non-resident attribute over (lcn or all ones, clusters) runs.
std::vector<uint8_t> NonResident(uint32_t type, const std::u16string& name,
                                 const std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t dataSize,
                                 uint32_t bpc, uint16_t id, bool sparse) {
  // The sparse header is 8 bytes longer because it has the extra size field at kAtCompressedSize.
  const uint32_t header = sparse ? 72 : 64;
  const uint32_t runsOffset = R8(header + 2 * static_cast<uint32_t>(name.size()));
  ClusterList list;
  uint64_t clusters = 0, allocated = 0;
  for (auto [lcn, n] : runs) {
    list.Append(lcn, n);
    clusters += n;
    // Holes count towards the VCN range but take no space, so the two sums differ for sparse data.
    if (lcn != ~0ull) allocated += n;
  }
  std::vector<uint8_t> a(1024, 0);
  Put32(a.data() + kAtType, type);
  a[kAtNonResident] = 1;
  a[kAtNameLength] = static_cast<uint8_t>(name.size());
  Put16(a.data() + kAtNameOffset, static_cast<uint16_t>(header));
  Put16(a.data() + kAtFlags, sparse ? kAtFlagSparse : 0);
  Put16(a.data() + kAtId, id);
  Put64(a.data() + kAtStartVcn, 0);
  // The runs have to cover at least one cluster, or this wraps around to all ones.
  Put64(a.data() + kAtLastVcn, clusters - 1);
  Put16(a.data() + kAtRunsOffset, static_cast<uint16_t>(runsOffset));
  // Holes are included here, and the sparse-only field below leaves them out: 10 clusters of 4096
  // bytes with 2 written give 40960 here and 8192 there.
  Put64(a.data() + kAtAllocatedSize, clusters * bpc);
  Put64(a.data() + kAtDataSize, dataSize);
  Put64(a.data() + kAtInitializedSize, dataSize);
  if (sparse) Put64(a.data() + kAtCompressedSize, allocated * bpc);
  PutName(a.data() + header, name);
  // EncodeRuns gets just the list, the attribute and the limit, so the runs offset has to be in
  // the header by now. The attribute length is not set in this function; the resize takes it from
  // what EncodeRuns left.
  EncodeRuns(list, a.data(), 1024);
  a.resize(Get32(a.data() + kAtLength));
  return a;
}

}  // namespace

NtfsTestVolume::NtfsTestVolume(uint64_t sectors, uint32_t bytesPerCluster) : sectors_(sectors), bpc_(bytesPerCluster) {
  // The last sector is kept out of the clusters for the copy of the boot sector: 16384 sectors
  // with 4096-byte clusters give 16383 / 8 = 2047.
  clusters_ = (sectors - 1) / (bpc_ / 512);
  // Reserves the numbers below 24, so the first NewRecord returns 24. Slots without a system file
  // stay not in use.
  nodes_.resize(kFirstTestRecord);
  static const char16_t* const kNames[] = {u"$MFT",   u"$MFTMirr", u"$LogFile", u"$Volume", u"$AttrDef", u".",
                                           u"$Bitmap", u"$Boot",    u"$BadClus", u"$Secure", u"$UpCase",  u"$Extend"};
  for (uint32_t n = 0; n <= kExtend; ++n) {
    Node& node = nodes_[n];
    node.inUse = true;
    node.fileAttributes = 0x06;
    // The root has itself as parent, so its index later gets an entry for its own name.
    node.names.push_back({kRoot, kNames[n], 3});
  }
  nodes_[kRoot].folder = true;
  nodes_[kExtend].folder = true;
}

// Callers hold the number and not a reference, since growing nodes_ can move the nodes.
uint32_t NtfsTestVolume::NewRecord() {
  nodes_.emplace_back();
  nodes_.back().inUse = true;
  return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t NtfsTestVolume::Folder(uint32_t parent, const std::u16string& name) {
  const uint32_t n = NewRecord();
  nodes_[n].folder = true;
  nodes_[n].fileAttributes = 0;
  nodes_[n].names.push_back({parent, name, 1});
  return n;
}

uint32_t NtfsTestVolume::File(uint32_t parent, const std::u16string& name, const std::vector<uint8_t>& data,
                              int pieces) {
  const uint32_t n = NewRecord();
  nodes_[n].names.push_back({parent, name, 1});
  Data d;
  d.bytes = data;
  d.size = data.size();
  // A wish for that many runs, which Place follows only when the data is too large to be resident.
  d.pieces = pieces;
  nodes_[n].streams.push_back(std::move(d));
  return n;
}

// Each pair in allocated is a cluster number within the file and the bytes of that one cluster;
// the clusters not listed become holes. The numbers have to be distinct.
uint32_t NtfsTestVolume::SparseFile(uint32_t parent, const std::u16string& name, uint64_t size,
                                    const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& allocated) {
  const uint32_t n = NewRecord();
  nodes_[n].names.push_back({parent, name, 1});
  nodes_[n].fileAttributes = 0x220;
  Data d;
  d.sparse = true;
  d.size = size;
  d.allocated = allocated;
  nodes_[n].streams.push_back(std::move(d));
  return n;
}

// A further name means another file name attribute, another entry in the parent's index and one
// more in the link count.
void NtfsTestVolume::Link(uint32_t record, uint32_t parent, const std::u16string& name) {
  nodes_[record].names.push_back({parent, name, 1});
}

void NtfsTestVolume::DosName(uint32_t record, const std::u16string& name) {
  // The short name goes into the folder of the first name, so the record needs to have one
  // already.
  nodes_[record].names.push_back({nodes_[record].names[0].parent, name, 2});
}

void NtfsTestVolume::Stream(uint32_t record, const std::u16string& name, const std::vector<uint8_t>& data) {
  Data d;
  d.name = name;
  d.bytes = data;
  d.size = data.size();
  nodes_[record].streams.push_back(std::move(d));
}

void NtfsTestVolume::ForceLargeIndex(uint32_t folder) { nodes_[folder].largeIndex = true; }

void NtfsTestVolume::ObjectIds(const std::vector<uint32_t>& records) { objIds_ = records; }
void NtfsTestVolume::ReparsePoints(const std::vector<uint32_t>& records) { reparse_ = records; }

// Hands out clusters in ascending order and has no check against the end of the volume, which must
// be large enough. From cursor 10, two clusters give 10 and 11, and the next allocation starts at
// 13.
uint64_t NtfsTestVolume::Allocate(uint64_t clusters) {
  const uint64_t first = cursor_;
  BitSetRange(bitmap_.data(), first, clusters);
  used_ += clusters;
  cursor_ += clusters + 1;  // a gap after every allocation: the source is fragmented
  return first;
}

void NtfsTestVolume::Place(Data& d) {
  d.runs.clear();
  if (d.sparse) {
    const uint64_t clusters = CeilDiv(d.size, bpc_);
    uint64_t vcn = 0;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sorted = d.allocated;
    // The walk below only moves forward, so the clusters have to come in ascending order.
    std::sort(sorted.begin(), sorted.end());
    for (auto& [cluster, bytes] : sorted) {
      // A file of 10 clusters with 2 and 3 written becomes a hole of 2, two runs of 1 and a
      // closing hole of 6. The written ones do not merge, because Allocate leaves a gap between
      // them.
      if (cluster > vcn) d.runs.emplace_back(~0ull, cluster - vcn);
      d.runs.emplace_back(Allocate(1), 1);
      vcn = cluster + 1;
    }
    if (clusters > vcn) d.runs.emplace_back(~0ull, clusters - vcn);
    return;
  }
  // Leaving runs empty is the sign by which Write later stores this data inside the record.
  if (d.bytes.size() <= kResidentLimit) return;
  const uint64_t clusters = CeilDiv(d.bytes.size(), bpc_);
  // At least one piece, and no more than there are clusters, so that no run is empty.
  const uint64_t pieces = std::min<uint64_t>(std::max(d.pieces, 1), clusters);
  uint64_t done = 0;
  for (uint64_t p = 0; p < pieces; ++p) {
    // The last piece takes the remainder: 10 clusters in 3 pieces become 3, 3 and 4.
    const uint64_t n = p + 1 == pieces ? clusters - done : clusters / pieces;
    d.runs.emplace_back(Allocate(n), n);
    done += n;
  }
}

std::vector<uint8_t> NtfsTestVolume::FileNameValue(uint32_t record, const Name& n) const {
  const Node& node = nodes_[record];
  std::vector<uint8_t> v(kFnName + 2 * n.name.size(), 0);
  // A file reference has the record number in the low 48 bits and the sequence number above:
  // parent 5 gives 5 << 48 | 5, parent 30 gives 1 << 48 | 30.
  Put64(v.data() + kFnParent, n.parent | (uint64_t{n.parent < kFirstTestRecord ? n.parent : 1} << 48));
  // Only the unnamed stream counts, so folders and files with just named streams show size 0.
  uint64_t size = 0;
  for (const Data& d : node.streams)
    if (d.name.empty()) size = d.size;
  Put64(v.data() + kFnAllocatedSize, CeilDiv(size, bpc_) * bpc_);
  Put64(v.data() + kFnDataSize, size);
  Put32(v.data() + kFnFlags, node.fileAttributes | (node.folder ? kFnFlagDirectory : 0));
  v[kFnNameLength] = static_cast<uint8_t>(n.name.size());
  v[kFnNamespace] = n.nameSpace;
  PutName(v.data() + kFnName, n.name);
  return v;
}

// Counted in bytes from the start of the partition. It has a meaning only after Write, and only
// for a folder whose index needed index records.
uint64_t NtfsTestVolume::IndexAllocationOffset(uint32_t folder) const { return nodes_[folder].indexLcn * bpc_; }

void NtfsTestVolume::Write(MemDisk& disk, uint64_t partitionStart) {
  const uint64_t base = partitionStart * 512;
  auto put = [&](uint64_t byteOffset, const uint8_t* p, size_t n) {
    std::memcpy(disk.data.data() + base + byteOffset, p, n);
  };
  // Rounded up to whole 8-byte units, so there can be bits beyond the last cluster; they are set
  // at the end.
  bitmap_.assign(CeilDiv(CeilDiv(clusters_, 8), 8) * 8, 0);
  cursor_ = 0;
  used_ = 0;

  // System areas.
  const uint64_t bootClusters = CeilDiv(8192, bpc_);
  // Has to be the first allocation: the boot file's run and the boot sector both assume cluster 0.
  Allocate(bootClusters);
  // The two extra index files become nodes before the record count is taken and before the
  // per-node vectors are sized.
  if (!objIds_.empty()) {
    const uint32_t n = NewRecord();
    nodes_[n].names.push_back({kExtend, u"$ObjId", 3});
    nodes_[n].fileAttributes = 0x06;
  }
  if (!reparse_.empty()) {
    const uint32_t n = NewRecord();
    nodes_[n].names.push_back({kExtend, u"$Reparse", 3});
    nodes_[n].fileAttributes = 0x06;
  }
  // Whole groups of 64 records, one group at the least: 70 nodes give 128 records.
  const uint64_t records = std::max<uint64_t>(64, CeilDiv(nodes_.size(), 64) * 64);
  const uint64_t mftClusters = CeilDiv(records * kFrs, bpc_);
  cursor_ += 3;
  mftCluster_ = Allocate(mftClusters);
  // One cluster limits the table to 8 * bpc_ records, 4096 with 512-byte clusters.
  const uint64_t mftBitmapCluster = Allocate(1);
  mirrorCluster_ = Allocate(CeilDiv(std::max<uint32_t>(4 * kFrs, bpc_), bpc_));
  if (log_.empty()) log_.assign(65536, 0xFF);
  const uint64_t logBytes = log_.size();
  const uint64_t logCluster = Allocate(CeilDiv(logBytes, bpc_));
  const uint64_t bitmapBytes = bitmap_.size();
  // Only the place is reserved here. The contents are written after the last allocation, since
  // file data and indexes still set bits.
  const uint64_t bitmapCluster = Allocate(CeilDiv(bitmapBytes, bpc_));
  put(logCluster * bpc_, log_.data(), log_.size());

  // File data.
  for (uint32_t n = kFirstTestRecord; n < nodes_.size(); ++n)
    for (Data& d : nodes_[n].streams) {
      Place(d);
      if (d.sparse) {
        uint64_t vcn = 0;
        // Place gives a written cluster a run of its own, so comparing the run's first VCN finds
        // its bytes.
        for (auto [lcn, count] : d.runs) {
          if (lcn != ~0ull)
            for (auto& [cluster, bytes] : d.allocated)
              if (cluster == vcn) put(lcn * bpc_, bytes.data(), std::min<size_t>(bytes.size(), bpc_));
          vcn += count;
        }
      } else if (!d.runs.empty()) {
        uint64_t at = 0;
        for (auto [lcn, count] : d.runs) {
          // The last run can reach past the end of the data, so the copy stops at the bytes left.
          const uint64_t n2 = std::min<uint64_t>(count * bpc_, d.bytes.size() - at);
          put(lcn * bpc_, d.bytes.data() + at, n2);
          at += n2;
        }
      }
    }

  // Indexes, bottom-up so that every folder's entries exist.
  std::vector<std::vector<uint8_t>> rootValues(nodes_.size());
  std::vector<BuiltIndex> built(nodes_.size());
  auto buildIndex = [&](uint32_t folder, IndexEntryList& entries, uint32_t type, uint32_t collation) {
    BuiltIndex& b = built[folder];
    // The index counts its VCNs in clusters, or in 512-byte units where a cluster is larger than
    // an index record.
    BuildIndex(entries, nodes_[folder].largeIndex ? 0 : 400, kIrs, bpc_ <= kIrs ? bpc_ : 512, b);
    std::vector<uint8_t> templ(16, 0);
    Put32(templ.data() + kIrAttributeType, type);
    Put32(templ.data() + kIrCollation, collation);
    // The size of one index record in the same unit: 4 with 1024-byte clusters, 8 with 8192-byte
    // clusters.
    rootValues[folder] = MakeIndexRootValue(templ.data(), b, kIrs, static_cast<uint8_t>(bpc_ <= kIrs ? kIrs / bpc_ : kIrs / 512));
    // An index that fits in its root gets no clusters; the record loop tests the same count before
    // it adds the allocation and its bitmap.
    if (b.recordCount) {
      const uint64_t clusters = CeilDiv(uint64_t{b.recordCount} * kIrs, bpc_);
      nodes_[folder].indexLcn = Allocate(clusters);
      put(nodes_[folder].indexLcn * bpc_, b.records.data(), b.records.size());
    }
  };
  // Folders go in record order. Their entries are computed from nodes_, so no folder waits for
  // another's index.
  for (uint32_t folder = 0; folder < nodes_.size(); ++folder) {
    if (!nodes_[folder].folder || !nodes_[folder].inUse) continue;
    struct Item {
      std::u16string name;
      std::vector<uint8_t> entry;
    };
    std::vector<Item> items;
    // The search goes by name and not by file, so a file with two names in one folder gets two
    // entries there.
    for (uint32_t n = 0; n < nodes_.size(); ++n)
      for (const Name& nm : nodes_[n].names) {
        if (nm.parent != folder || !nodes_[n].inUse) continue;
        std::vector<uint8_t> key = FileNameValue(n, nm);
        std::vector<uint8_t> e(R8(16 + static_cast<uint32_t>(key.size())), 0);
        Put64(e.data(), n | (uint64_t{n < kFirstTestRecord ? n : 1} << 48));
        Put16(e.data() + kIeLength, static_cast<uint16_t>(e.size()));
        // The exact length of the key, without the padding that the entry length includes.
        Put16(e.data() + kIeKeyLength, static_cast<uint16_t>(key.size()));
        std::memcpy(e.data() + 16, key.data(), key.size());
        items.push_back({nm.name, std::move(e)});
      }
    // A lookup relies on the entries being in collation order. Names that compare equal keep the
    // order of their records.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return CollateCompare(a.name, b.name) < 0; });
    IndexEntryList entries;
    for (const Item& it : items) entries.Add(it.entry.data(), static_cast<uint32_t>(it.entry.size()));
    buildIndex(folder, entries, kAttrFileName, 1);
  }
  // 0 can mean that there is no such file, because the search starts at record 24.
  uint32_t objIdRecord = 0, reparseRecord = 0;
  for (uint32_t n = kFirstTestRecord; n < nodes_.size(); ++n)
    if (!nodes_[n].names.empty() && nodes_[n].names[0].parent == kExtend) {
      if (nodes_[n].names[0].name == u"$ObjId") objIdRecord = n;
      if (nodes_[n].names[0].name == u"$Reparse") reparseRecord = n;
    }
  if (objIdRecord) {
    std::vector<uint32_t> sorted = objIds_;
    std::sort(sorted.begin(), sorted.end());
    IndexEntryList entries;
    for (uint32_t r : sorted) {
      // 16 bytes of header and a 16-byte key put the data at 32, and its 56 bytes end at 88.
      std::vector<uint8_t> e(88, 0);
      Put16(e.data() + kIeDataOffset, 32);
      Put16(e.data() + kIeDataLength, 56);
      Put16(e.data() + kIeLength, 88);
      Put16(e.data() + kIeKeyLength, 16);
      // The id repeats the low byte of the record number, so sorting by record gives key order
      // only for numbers below 256. The object id attribute in the record is filled the same way.
      std::memset(e.data() + 16, static_cast<int>(r), 16);  // the object id (sorted as the records)
      Put64(e.data() + 32, r | (uint64_t{1} << 48));
      entries.Add(e.data(), 88);
    }
    buildIndex(objIdRecord, entries, 0, 0x13);
  }
  if (reparseRecord) {
    std::vector<uint32_t> sorted = reparse_;
    std::sort(sorted.begin(), sorted.end());
    IndexEntryList entries;
    for (uint32_t r : sorted) {
      // The key is the 4-byte tag and the 8-byte file reference; it ends at 28, and the entry is
      // padded to 32.
      std::vector<uint8_t> e(32, 0);
      Put16(e.data() + kIeDataOffset, 28);
      Put16(e.data() + kIeLength, 32);
      Put16(e.data() + kIeKeyLength, 12);
      // With the same tag in each entry, the order of the keys follows from the record numbers.
      Put32(e.data() + 16, 0xA000000C);
      Put64(e.data() + 20, r | (uint64_t{1} << 48));
      entries.Add(e.data(), 32);
    }
    buildIndex(reparseRecord, entries, 0, 0x10);
  }

  // Records.
  std::vector<uint8_t> mft(mftClusters * bpc_, 0);
  std::vector<uint8_t> mftBitmap(bpc_, 0);
  // Slots that are not in use get a header and an end as well, so the whole table consists of
  // well-formed records.
  for (uint32_t n = 0; n < records; ++n) {
    uint8_t* rec = mft.data() + uint64_t{n} * kFrs;
    std::memcpy(rec, "FILE", 4);
    Put16(rec + kRecUsaOffset, 48);
    // One sequence number and a word for each of the two 512-byte blocks. From 48 these end at 54,
    // so the first attribute starts at 56.
    Put16(rec + kRecUsaCount, 3);
    // Record 0 gets 1, because a sequence number of 0 means none.
    Put16(rec + kFrSequence, static_cast<uint16_t>(n < kFirstTestRecord ? (n ? n : 1) : 1));
    Put16(rec + kFrFirstAttribute, 56);
    Put32(rec + kFrBytesAllocated, kFrs);
    Put32(rec + kFrRecordNumber, n);
    Put16(rec + kFrUsa, 1);
    uint32_t pos = 56;
    const bool inUse = n < nodes_.size() && nodes_[n].inUse;
    if (inUse) {
      const Node& node = nodes_[n];
      BitSet(mftBitmap.data(), n);
      // Short names count as links too.
      Put16(rec + kFrLinkCount, static_cast<uint16_t>(node.names.size()));
      Put16(rec + kFrFlags, kFrFlagInUse | (node.folder ? kFrFlagDirectory : 0));
      uint16_t id = 0;
      auto add = [&](const std::vector<uint8_t>& a) {
        std::memcpy(rec + pos, a.data(), a.size());
        pos += static_cast<uint32_t>(a.size());
      };
      std::vector<uint8_t> si(72, 0);
      Put32(si.data() + 32, node.fileAttributes);
      // Attributes have to stand in ascending order of type, and the calls from here to the
      // reparse point keep it. A new attribute belongs at its place in that order.
      add(Resident(kAttrStandardInformation, u"", si, id++));
      for (const Name& nm : node.names) add(Resident(kAttrFileName, u"", FileNameValue(n, nm), id++, true));
      if (std::find(objIds_.begin(), objIds_.end(), n) != objIds_.end())
        add(Resident(kAttrObjectId, u"", std::vector<uint8_t>(16, static_cast<uint8_t>(n)), id++));
      if (n == 3) {
        std::vector<uint8_t> name(label_.size() * 2);
        PutName(name.data(), label_);
        add(Resident(kAttrVolumeName, u"", name, id++));
        std::vector<uint8_t> info(12, 0);
        info[8] = 3;
        info[9] = 1;
        Put16(info.data() + kViFlags, dirty_ ? 1 : 0);
        add(Resident(kAttrVolumeInformation, u"", info, id++));
      }
      if (n == 0) {
        add(NonResident(kAttrData, u"", {{mftCluster_, mftClusters}}, records * kFrs, bpc_, id++, false));
        // The bitmap's size goes in steps of 8 bytes: 64 records give 8, 128 give 16.
        add(NonResident(kAttrBitmap, u"", {{mftBitmapCluster, 1}}, 8 * CeilDiv(records, 64), bpc_, id++, false));
      } else if (n == 1) {
        add(NonResident(kAttrData, u"", {{mirrorCluster_, CeilDiv(std::max<uint32_t>(4 * kFrs, bpc_), bpc_)}},
                        4 * kFrs, bpc_, id++, false));
      } else if (n == 2) {
        add(NonResident(kAttrData, u"", {{logCluster, CeilDiv(logBytes, bpc_)}}, logBytes, bpc_, id++, false));
      } else if (n == 6) {
        add(NonResident(kAttrData, u"", {{bitmapCluster, CeilDiv(bitmapBytes, bpc_)}}, bitmapBytes, bpc_, id++,
                        false));
      } else if (n == 7) {
        add(NonResident(kAttrData, u"", {{0, bootClusters}}, 8192, bpc_, id++, false));
      } else if (n == 8) {
        add(Resident(kAttrData, u"", {}, id++));
        // A single hole across the whole volume, which says that no cluster is bad.
        add(NonResident(kAttrData, u"$Bad", {{~0ull, clusters_}}, clusters_ * bpc_, bpc_, id++, true));
      } else if (n == 4 || n == 9 || n == 10) {
        // Filler made of the record number, not real contents for these files.
        add(Resident(kAttrData, u"", std::vector<uint8_t>(64, static_cast<uint8_t>(n)), id++));
      }
      std::vector<const Data*> streams;
      for (const Data& d : node.streams) streams.push_back(&d);
      // An empty name sorts first, so the unnamed data comes before the named streams.
      std::stable_sort(streams.begin(), streams.end(), [](const Data* a, const Data* b) { return a->name < b->name; });
      for (const Data* d : streams) {
        if (d->runs.empty() && !d->sparse)
          add(Resident(kAttrData, d->name, d->bytes, id++));
        else
          add(NonResident(kAttrData, d->name, d->runs, d->size, bpc_, id++, d->sparse));
      }
      if (node.folder || n == objIdRecord || n == reparseRecord) {
        const std::u16string name = node.folder ? u"$I30" : (n == objIdRecord ? u"$O" : u"$R");
        const BuiltIndex& b = built[n];
        add(Resident(kAttrIndexRoot, name, rootValues[n], id++));
        if (b.recordCount) {
          add(NonResident(kAttrIndexAllocation, name,
                          {{node.indexLcn, CeilDiv(uint64_t{b.recordCount} * kIrs, bpc_)}},
                          uint64_t{b.recordCount} * kIrs, bpc_, id++, false));
          // 8 bytes cover 64 index records, which is the most an index here can have.
          std::vector<uint8_t> bits(8, 0);
          BitSetRange(bits.data(), 0, b.recordCount);
          add(Resident(kAttrBitmap, name, bits, id++));
        }
      }
      if (std::find(reparse_.begin(), reparse_.end(), n) != reparse_.end()) {
        std::vector<uint8_t> rp(8 + 4, 0);
        Put32(rp.data(), 0xA000000C);
        // The length of the data after the 8-byte header. The tag above has to match the one in
        // the index entry.
        Put16(rp.data() + 4, 4);
        add(Resident(kAttrReparsePoint, u"", rp, id++));
      }
      Put16(rec + kFrNextAttributeId, id);
    }
    EndRecord(rec, pos);
    // Comes after the record is complete, since it replaces the last word of each 512-byte block.
    ProtectRecord(rec, kFrs);
  }
  put(mftCluster_ * bpc_, mft.data(), mft.size());
  put(mftBitmapCluster * bpc_, mftBitmap.data(), mftBitmap.size());
  std::vector<uint8_t> mirror(CeilDiv(std::max<uint32_t>(4 * kFrs, bpc_), bpc_) * bpc_, 0);
  // Taken from the protected records, so the mirror matches the start of the table byte for byte.
  // Clusters above 4096 bytes make it hold more than four records.
  std::memcpy(mirror.data(), mft.data(), std::min(mirror.size(), mft.size()));
  put(mirrorCluster_ * bpc_, mirror.data(), mirror.size());

  // Volume bitmap and boot sectors.
  BitSetRange(bitmap_.data(), clusters_, bitmap_.size() * 8 - clusters_);
  put(bitmapCluster * bpc_, bitmap_.data(), bitmap_.size());
  std::vector<uint8_t> boot(512, 0);
  boot[0] = 0xEB;
  boot[1] = 0x52;
  boot[2] = 0x90;
  std::memcpy(boot.data() + kBootOem, "NTFS    ", 8);
  Put16(boot.data() + kBootBytesPerSector, 512);
  boot[kBootSectorsPerCluster] = static_cast<uint8_t>(bpc_ / 512);
  boot[21] = 0xF8;
  Put16(boot.data() + kBootSectorsPerTrack, 63);
  Put16(boot.data() + kBootHeads, 16);
  Put32(boot.data() + kBootHiddenSectors, static_cast<uint32_t>(partitionStart));
  // The sector with the boot copy is not part of the count.
  Put64(boot.data() + kBootTotalSectors, sectors_ - 1);
  Put64(boot.data() + kBootMftCluster, mftCluster_);
  Put64(boot.data() + kBootMftMirrorCluster, mirrorCluster_);
  // A negative value is a power of two in bytes: 0xF6 is -10, so 1024. Below, 0xF4 is -12, so
  // 4096, needed where a cluster is larger than an index record.
  boot[kBootFileRecordSize] = 0xF6;
  boot[kBootIndexRecordSize] = bpc_ <= kIrs ? static_cast<uint8_t>(kIrs / bpc_) : 0xF4;
  Put64(boot.data() + kBootSerial, 0x1122334455667788ull);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  put(0, boot.data(), 512);
  put((sectors_ - 1) * 512, boot.data(), 512);
}

}  // namespace korv::test
