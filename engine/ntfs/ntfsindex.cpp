// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/ntfs/ntfsindex.h"

#include <cstring>

#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsrecord.h"
#include "platform/bitmap.h"
#include "platform/endian.h"

namespace korv {

using namespace ntfs;

// ---- IndexEntryList ---------------------------------------------------------------------------

void IndexEntryList::Add(const uint8_t* entry, uint32_t length) {
  // The offset is taken before the insert, because the bytes may move when the vector grows.
  const size_t at = bytes_.size();
  offsets_.push_back(static_cast<uint32_t>(at));
  bytes_.insert(bytes_.end(), entry, entry + length);
  // The caller may pass a length shorter than the one stored in the entry: CollectIndexEntries
  // cuts off the child VCN, so a 104-byte entry is kept as 96. Length reads this field back, so it
  // has to match the bytes actually held.
  Put16(bytes_.data() + at + kIeLength, static_cast<uint16_t>(length));
}

uint32_t IndexEntryList::Length(size_t i) const { return Get16(Entry(i) + kIeLength); }

// Compacts the list in place and keeps the order. With three 96-byte entries and keep = {true,
// false, true}, the third moves from offset 192 to 96 and the list ends at 192 bytes. Entries
// beyond the end of keep are dropped.
void IndexEntryList::KeepOnly(const std::vector<bool>& keep) {
  size_t out = 0, write = 0;
  for (size_t i = 0; i < offsets_.size(); ++i) {
    if (i >= keep.size() || !keep[i]) continue;
    // Read before the move, which can overwrite the entry's own header when the entry is longer
    // than the gap before it.
    const uint32_t len = Length(i);
    if (write != offsets_[i]) std::memmove(bytes_.data() + write, bytes_.data() + offsets_[i], len);
    offsets_[out++] = static_cast<uint32_t>(write);
    write += len;
  }
  offsets_.resize(out);
  bytes_.resize(write);
}

void IndexEntryList::Clear() {
  bytes_.clear();
  offsets_.clear();
}

// ---- Reading ------------------------------------------------------------------------------

uint64_t IndexRecordCount(const IndexSourceData& d) {
  if (!d.allocation || d.indexRecordSize == 0) return 0;
  // A partial record at the end of the allocation is not counted.
  return d.allocationLength / d.indexRecordSize;
}

bool ConvertIndexRecords(IndexSourceData& d) {
  const uint64_t count = IndexRecordCount(d);
  if (count == 0) return true;
  if (d.vcnUnit == 0 || d.indexRecordSize % d.vcnUnit != 0) return false;
  const uint64_t vcnPerRecord = d.indexRecordSize / d.vcnUnit;
  for (uint64_t i = 0; i < count; ++i) {
    // Records that are marked free, or that the bitmap does not reach, are left unconverted and
    // unchecked.
    if (i / 8 >= d.bitmapLength || !BitTest(d.bitmap, i)) continue;
    uint8_t* r = d.allocation + i * d.indexRecordSize;
    if (!ConvertIndexRecord(r, d.indexRecordSize)) return false;
    // A record must carry the VCN of its own position: 4096-byte records with a 512-byte unit
    // advance by 8, so record 3 must say 24.
    if (Get64(r + kIxVcn) != i * vcnPerRecord) return false;
  }
  return true;
}

// The bytes a root value offers for entries, including the end entry. The stored allocated size is
// capped by the real value length: for a 200-byte value with entries at 16, at most 200 - 16 - 16
// = 168 bytes remain.
uint32_t IndexRootCapacity(const uint8_t* v, uint32_t length) {
  if (length < kIrHeader + kIhBytes) return 0;
  const uint8_t* h = v + kIrHeader;
  const uint64_t entries = Get32(h + kIhEntriesOffset);
  uint64_t allocated = Get32(h + kIhAllocatedSize);
  if (allocated > length - kIrHeader) allocated = length - kIrHeader;
  if (entries > allocated) return 0;
  return static_cast<uint32_t>(allocated - entries);
}

namespace {

// The entry area of a node: the index header at h of a node whose header may use `room` bytes.
bool NodeEntries(const uint8_t* h, uint64_t room, const uint8_t*& entries, uint32_t& length) {
  if (room < kIhBytes) return false;
  const uint32_t offset = Get32(h + kIhEntriesOffset);
  const uint32_t used = Get32(h + kIhIndexLength);
  // Both fields count from the index header, so the entries cannot start inside the header or run
  // past the room given.
  if (offset < kIhBytes || offset > used || used > room) return false;
  entries = h + offset;
  length = used - offset;
  return true;
}

}  // namespace

// Walks the tree in key order with an explicit stack and flattens it into out, without child VCNs
// or end entries. Each entry with a child is met twice: first to descend, then, with childDone
// set, to be copied after the whole subtree. On failure out may hold the entries collected so far.
bool CollectIndexEntries(const IndexSourceData& d, IndexEntryList& out) {
  out.Clear();
  struct Frame {
    const uint8_t* entries;
    uint32_t length;
    uint32_t pos;
    bool childDone;
  };
  std::vector<Frame> stack;
  const uint8_t* rootEntries = nullptr;
  uint32_t rootLength = 0;
  if (!d.root || d.rootLength < kIrHeader) return false;
  if (!NodeEntries(d.root + kIrHeader, d.rootLength - kIrHeader, rootEntries, rootLength)) return false;
  stack.push_back({rootEntries, rootLength, 0, false});

  const uint64_t count = IndexRecordCount(d);
  // Each record may be entered once. This refuses cycles and shared children, and so bounds both
  // the walk and the stack depth.
  std::vector<bool> visited(count, false);
  const uint64_t vcnPerRecord = d.vcnUnit ? d.indexRecordSize / d.vcnUnit : 0;

  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.pos + kIeHeaderBytes > f.length) return false;  // no end entry
    const uint8_t* e = f.entries + f.pos;
    const uint32_t len = Get16(e + kIeLength);
    const uint16_t flags = Get16(e + kIeFlags);
    const uint32_t keyLength = Get16(e + kIeKeyLength);
    const bool hasChild = (flags & kIeFlagHasChild) != 0;
    // This wraps when len is below 8, but the next check rejects such an entry before base is
    // used.
    const uint32_t base = hasChild ? len - 8 : len;
    if (len < kIeHeaderBytes + (hasChild ? 8u : 0u) || (len & 7) != 0 || f.pos + len > f.length) return false;
    if (kIeKey + keyLength > base) return false;
    if (hasChild && !f.childDone) {
      const uint64_t vcn = Get64(e + len - 8);
      if (vcnPerRecord == 0 || vcn % vcnPerRecord != 0) return false;
      const uint64_t index = vcn / vcnPerRecord;
      if (index >= count || index / 8 >= d.bitmapLength || !BitTest(d.bitmap, index) || visited[index]) return false;
      visited[index] = true;
      // Must be set before the push below, which may reallocate the stack and leave f dangling.
      // The loop then fetches the new top frame afresh.
      f.childDone = true;
      const uint8_t* r = d.allocation + index * d.indexRecordSize;
      const uint8_t* entries = nullptr;
      uint32_t length = 0;
      if (!NodeEntries(r + kIxHeader, d.indexRecordSize - kIxHeader, entries, length)) return false;
      stack.push_back({entries, length, 0, false});
      continue;
    }
    f.childDone = false;
    // An end entry holds no key, so nothing is copied. Its child, if it has one, was already
    // walked, and popping returns to the parent entry that led here.
    if (flags & kIeFlagLast) {
      stack.pop_back();
      continue;
    }
    const size_t at = out.Count();
    out.Add(e, base);
    uint8_t* copy = const_cast<uint8_t*>(out.Entry(at));
    // The copy has lost its child VCN, so the flag announcing one must go too. WriteNodeEntries
    // sets it again where the new tree needs it.
    Put16(copy + kIeFlags, 0);
    f.pos += len;
  }
  return true;
}

// ---- Building -------------------------------------------------------------------------------

namespace {

struct Node {
  struct Item {
    uint32_t entry;  // index into the entry list
    int32_t child;   // node id or -1
  };
  std::vector<Item> items;
  int32_t endChild = -1;
  // Entry bytes counted while the node is filled, without the end entry. Moving separators
  // afterwards does not update it, so NodeBytes computes the final size from the items.
  uint32_t used = 0;
};

inline uint32_t RoundUp8(uint32_t v) { return (v + 7u) & ~7u; }

// Writes the entries of a node (with child VCNs) and its end entry at p; returns the bytes.
uint32_t WriteNodeEntries(uint8_t* p, const Node& n, const IndexEntryList& entries, uint64_t vcnPerRecord) {
  uint32_t pos = 0;
  for (const Node::Item& it : n.items) {
    const uint32_t len = entries.Length(it.entry);
    std::memcpy(p + pos, entries.Entry(it.entry), len);
    if (it.child >= 0) {
      // The list's length excludes the child VCN, so the written entry grows by 8 bytes. Node 3
      // with 8 VCNs per record is stored as VCN 24.
      Put16(p + pos + kIeLength, static_cast<uint16_t>(len + 8));
      Put16(p + pos + kIeFlags, kIeFlagHasChild);
      Put64(p + pos + len, static_cast<uint64_t>(it.child) * vcnPerRecord);
      pos += len + 8;
    } else {
      Put16(p + pos + kIeFlags, 0);
      pos += len;
    }
  }
  uint8_t* end = p + pos;
  std::memset(end, 0, kIeHeaderBytes);
  if (n.endChild >= 0) {
    Put16(end + kIeLength, kIeHeaderBytes + 8);
    Put16(end + kIeFlags, kIeFlagLast | kIeFlagHasChild);
    Put64(end + kIeHeaderBytes, static_cast<uint64_t>(n.endChild) * vcnPerRecord);
    pos += kIeHeaderBytes + 8;
  } else {
    Put16(end + kIeLength, kIeHeaderBytes);
    Put16(end + kIeFlags, kIeFlagLast);
    pos += kIeHeaderBytes;
  }
  return pos;
}

// Must count exactly what WriteNodeEntries writes, because the root's buffer is allocated with
// this size.
uint32_t NodeBytes(const Node& n, const IndexEntryList& entries) {
  uint32_t bytes = 0;
  for (const Node::Item& it : n.items) bytes += entries.Length(it.entry) + (it.child >= 0 ? 8 : 0);
  return bytes + kIeHeaderBytes + (n.endChild >= 0 ? 8 : 0);
}

}  // namespace

// A bottom-up B-tree: leaves are filled in order while the entry and an end entry fit; the entry
// that does not fit becomes a separator one level up. Upper levels are filled the same way with
// the separators (each 8 bytes larger for its child VCN). A last node left without entries takes
// the separator before it, and the previous node's last entry becomes that separator. The top
// node moves into the root when its entries fit there; otherwise the root holds only an end entry
// pointing to it. Nodes are numbered in creation order; node i starts at VCN i x record/unit.
bool BuildIndex(const IndexEntryList& entries, uint32_t rootCapacity, uint32_t indexRecordSize, uint32_t vcnUnit,
                BuiltIndex& out) {
  out = BuiltIndex();
  if (vcnUnit == 0 || indexRecordSize < kProtectBlock || indexRecordSize % vcnUnit != 0) return false;
  const uint64_t vcnPerRecord = indexRecordSize / vcnUnit;
  // The update sequence array has one slot for the sequence number and one per 512-byte block. A
  // 4096-byte record gives 40 + 2 * 9 = 58, rounded up to 64, which leaves a capacity of 4032
  // bytes.
  const uint32_t entriesAt = RoundUp8(static_cast<uint32_t>(kIxUsa) + 2 * (indexRecordSize / kProtectBlock + 1));
  const uint32_t capacity = indexRecordSize - entriesAt;

  std::vector<Node> nodes;
  std::vector<int32_t> level;
  std::vector<uint32_t> separators;  // separators[i] lies between level[i] and level[i + 1]

  // Leaves.
  nodes.emplace_back();
  for (uint32_t i = 0; i < entries.Count(); ++i) {
    const uint32_t len = entries.Length(i);
    // The same bound as for an empty upper node, so any entry can become a separator and every new
    // upper node takes at least one.
    if (len + 8 + 32 > capacity) return false;
    Node& cur = nodes.back();
    if (cur.used + len + kIeHeaderBytes <= capacity) {
      cur.items.push_back({i, -1});
      cur.used += len;
    } else {
      level.push_back(static_cast<int32_t>(nodes.size() - 1));
      // The separator itself is in no leaf. With a capacity of 4032 and 96-byte entries, a leaf
      // takes entries 0 to 40 (3936 bytes), and entry 41 separates it from the next leaf.
      separators.push_back(i);
      nodes.emplace_back();
    }
  }
  level.push_back(static_cast<int32_t>(nodes.size() - 1));
  // Needed when the last entry became a separator and nothing followed it. With 42 entries as
  // above, entry 41 moves down into the empty leaf and entry 40 takes its place as separator.
  auto rotateIntoEmptyLast = [&](std::vector<int32_t>& lv, std::vector<uint32_t>& seps) {
    Node& last = nodes[lv.back()];
    if (!last.items.empty() || seps.empty()) return;
    Node& previous = nodes[lv[lv.size() - 2]];
    if (previous.items.empty()) return;
    const Node::Item moved = previous.items.back();
    previous.items.pop_back();
    // The previous node's end child holds the keys just below the old separator, so it moves along
    // as that separator's left child. It must be read before the next line replaces it with the
    // moved entry's child.
    last.items.push_back({seps.back(), previous.endChild});  // leaves: both -1
    previous.endChild = moved.child;
    seps.back() = moved.entry;
  };
  rotateIntoEmptyLast(level, separators);

  // Upper levels.
  while (level.size() > 1) {
    std::vector<int32_t> upper;
    std::vector<uint32_t> upperSeps;
    nodes.emplace_back();
    // The node to the left of the next separator, which still needs a parent slot.
    int32_t pending = level[0];
    for (size_t k = 0; k < separators.size(); ++k) {
      const uint32_t s = separators[k];
      const uint32_t len = entries.Length(s) + 8;
      Node& cur = nodes.back();
      if (cur.used + len + 32 <= capacity) {
        cur.items.push_back({s, pending});
        cur.used += len;
      } else {
        // The separator goes one level up, so the subtree before it becomes the end child of the
        // node being closed. This has to precede emplace_back, which can invalidate cur.
        cur.endChild = pending;
        upper.push_back(static_cast<int32_t>(nodes.size() - 1));
        upperSeps.push_back(s);
        nodes.emplace_back();
      }
      pending = level[k + 1];
    }
    nodes.back().endChild = pending;
    upper.push_back(static_cast<int32_t>(nodes.size() - 1));
    rotateIntoEmptyLast(upper, upperSeps);
    level.swap(upper);
    separators.swap(upperSeps);
  }

  // Root.
  const int32_t top = level[0];
  const uint32_t topBytes = NodeBytes(nodes[top], entries);
  uint32_t recordCount = static_cast<uint32_t>(nodes.size());
  // An empty list also arrives here with one empty leaf of 16 bytes. If that fits, the index has
  // no records at all.
  if (topBytes <= rootCapacity) {
    out.rootEntries.assign(topBytes, 0);
    WriteNodeEntries(out.rootEntries.data(), nodes[top], entries, vcnPerRecord);
    out.rootHasChildren = nodes[top].endChild >= 0;
    // Dropping the highest number leaves the others unchanged, so the child VCNs already derived
    // from node numbers stay valid.
    recordCount -= 1;  // the top node is the last one created
  } else {
    Node end;
    end.endChild = top;
    out.rootEntries.assign(kIeHeaderBytes + 8, 0);
    WriteNodeEntries(out.rootEntries.data(), end, entries, vcnPerRecord);
    out.rootHasChildren = true;
  }

  // Index records.
  out.recordCount = recordCount;
  out.records.assign(static_cast<size_t>(recordCount) * indexRecordSize, 0);
  for (uint32_t i = 0; i < recordCount; ++i) {
    uint8_t* r = out.records.data() + static_cast<size_t>(i) * indexRecordSize;
    std::memcpy(r, "INDX", 4);
    Put16(r + kRecUsaOffset, static_cast<uint16_t>(kIxUsa));
    Put16(r + kRecUsaCount, static_cast<uint16_t>(indexRecordSize / kProtectBlock + 1));
    Put64(r + kIxVcn, i * vcnPerRecord);
    const uint32_t bytes = WriteNodeEntries(r + entriesAt, nodes[i], entries, vcnPerRecord);
    uint8_t* h = r + kIxHeader;
    // Offsets count from the index header at 24: entries at byte 64 are stored as 40, and the
    // allocated size of a 4096-byte record is 4072.
    Put32(h + kIhEntriesOffset, entriesAt - static_cast<uint32_t>(kIxHeader));
    Put32(h + kIhIndexLength, entriesAt - static_cast<uint32_t>(kIxHeader) + bytes);
    Put32(h + kIhAllocatedSize, indexRecordSize - static_cast<uint32_t>(kIxHeader));
    h[kIhFlags] = nodes[i].endChild >= 0 ? kIhFlagLargeIndex : 0;
    Put16(r + kIxUsa, 1);
    // Protection comes last because it works on the finished record, starting from the sequence
    // number 1 set just before.
    ProtectRecord(r, indexRecordSize);
  }
  return true;
}

// Builds a complete root value around the entries from BuildIndex. Only the attribute type and
// collation come from the source value, so the sort order of the entries still applies.
std::vector<uint8_t> MakeIndexRootValue(const uint8_t* sourceValue, const BuiltIndex& index, uint32_t indexRecordSize,
                                        uint8_t clustersPerIndexRecord) {
  std::vector<uint8_t> v(kIrHeader + kIhBytes + index.rootEntries.size(), 0);
  std::memcpy(v.data() + kIrAttributeType, sourceValue + kIrAttributeType, 4);
  std::memcpy(v.data() + kIrCollation, sourceValue + kIrCollation, 4);
  Put32(v.data() + kIrIndexRecordSize, indexRecordSize);
  v[kIrClustersPerIndexRecord] = clustersPerIndexRecord;
  uint8_t* h = v.data() + kIrHeader;
  const uint32_t length = static_cast<uint32_t>(kIhBytes + index.rootEntries.size());
  Put32(h + kIhEntriesOffset, kIhBytes);
  Put32(h + kIhIndexLength, length);
  // Used and allocated size are equal, so the value has no slack: 24 bytes of entries give a
  // length of 40 in a 56-byte value.
  Put32(h + kIhAllocatedSize, length);
  h[kIhFlags] = index.rootHasChildren ? kIhFlagLargeIndex : 0;
  std::memcpy(h + kIhBytes, index.rootEntries.data(), index.rootEntries.size());
  return v;
}

}  // namespace korv
