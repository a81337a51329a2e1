// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/ntfs/ntfsrecord.h"

#include <cstring>

#include "engine/ntfs/ntfsformat.h"
#include "platform/endian.h"

namespace korv {

using namespace ntfs;

namespace {

inline uint32_t RoundUp8(uint32_t v) { return (v + 7u) & ~7u; }

// The update sequence array of a record of `size` bytes: offset and entry count when valid.
bool UsaOf(const uint8_t* record, uint32_t size, uint32_t& offset, uint32_t& count) {
  if (size < kProtectBlock || size % kProtectBlock != 0) return false;
  offset = Get16(record + kRecUsaOffset);
  count = Get16(record + kRecUsaCount);
  // One entry for the sequence number and one for each 512-byte block: 3 for a record of 1024
  // bytes, 9 for 4096.
  if (count != size / kProtectBlock + 1) return false;
  if (offset < kRecLsn || (offset & 1) != 0) return false;
  // The array lies inside the first block, before its protected last two bytes.
  return offset + 2ull * count <= kProtectBlock - 2;
}

std::u16string ReadUtf16(const uint8_t* p, size_t units) {
  std::u16string s(units, u'\0');
  for (size_t i = 0; i < units; ++i) s[i] = static_cast<char16_t>(Get16(p + 2 * i));
  return s;
}

}  // namespace

// Entry 0 of the array is the sequence number that the last two bytes of each block must repeat,
// at 510 and 1022 in a 1024-byte record. A mismatch points to blocks that were not all written
// together.
bool RecordIsProtected(const uint8_t* record, uint32_t size) {
  uint32_t offset = 0, count = 0;
  if (!UsaOf(record, size, offset, count)) return false;
  const uint16_t usn = Get16(record + offset);
  for (uint32_t i = 1; i < count; ++i)
    if (Get16(record + i * kProtectBlock - 2) != usn) return false;
  return true;
}

// Puts the real bytes, kept in entries 1 and up, back at the block ends. The check comes first, so
// a record that fails it stays unchanged.
bool UnprotectRecord(uint8_t* record, uint32_t size) {
  if (!RecordIsProtected(record, size)) return false;
  const uint32_t offset = Get16(record + kRecUsaOffset);
  const uint32_t count = Get16(record + kRecUsaCount);
  const uint8_t* usa = record + offset;
  for (uint32_t i = 1; i < count; ++i) std::memcpy(record + i * kProtectBlock - 2, usa + 2 * i, 2);
  return true;
}

// The inverse of UnprotectRecord, using the sequence number already in the array. It must run
// once, after the last change to a converted record: a second run would save the stamps over the
// real bytes.
bool ProtectRecord(uint8_t* record, uint32_t size) {
  uint32_t offset = 0, count = 0;
  if (!UsaOf(record, size, offset, count)) return false;
  uint8_t* usa = record + offset;
  const uint16_t usn = Get16(usa);
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t* end = record + i * kProtectBlock - 2;
    std::memcpy(usa + 2 * i, end, 2);
    Put16(end, usn);
  }
  return true;
}

bool ConvertFileRecord(uint8_t* record, uint32_t size) {
  if (size < kProtectBlock || std::memcmp(record, "FILE", 4) != 0) return false;
  if (Get32(record + kFrBytesAllocated) != size) return false;
  if (Get32(record + kFrBytesInUse) > size) return false;
  // The first attribute may not overlap the update sequence array: with the array at 48 and 3
  // entries it must start at 54 or later.
  uint32_t usaEnd = Get16(record + kRecUsaOffset) + 2u * Get16(record + kRecUsaCount);
  if (Get16(record + kFrFirstAttribute) < usaEnd) return false;
  return UnprotectRecord(record, size);
}

bool ConvertIndexRecord(uint8_t* record, uint32_t size) {
  if (size < kProtectBlock || std::memcmp(record, "INDX", 4) != 0) return false;
  const uint8_t* h = record + kIxHeader;
  uint64_t allocated = Get32(h + kIhAllocatedSize);
  // The allocated size counts from the index header at 24, so a 4096-byte record must say 4072.
  if (allocated + kIxHeader != size) return false;
  if (Get32(h + kIhIndexLength) > allocated) return false;
  if (Get16(record + kRecUsaCount) != size / kProtectBlock + 1) return false;
  return UnprotectRecord(record, size);
}

void EndRecord(uint8_t* record, uint32_t position) {
  Put32(record + position, kAttrEnd);
  Put32(record + position + 4, 0);
  Put32(record + kFrBytesInUse, position + kFrEndMarkerBytes);
}

// Gives an empty converted record: the end marker sits where the first attribute goes, and the
// array's entries after the sequence number stay zero until ProtectRecord fills them.
void NewFileRecord(uint8_t* buffer, uint32_t size, uint32_t recordNumber, const uint8_t* source) {
  std::memset(buffer, 0, size);
  std::memcpy(buffer, "FILE", 4);
  const uint32_t count = size / kProtectBlock + 1;
  Put16(buffer + kRecUsaOffset, static_cast<uint16_t>(kFrUsa));
  Put16(buffer + kRecUsaCount, static_cast<uint16_t>(count));
  std::memcpy(buffer + kRecLsn, source + kRecLsn, 8);
  std::memcpy(buffer + kFrSequence, source + kFrSequence, 2);
  std::memcpy(buffer + kFrLinkCount, source + kFrLinkCount, 2);
  std::memcpy(buffer + kFrFlags, source + kFrFlags, 2);
  std::memcpy(buffer + kFrBaseRecord, source + kFrBaseRecord, 8);
  std::memcpy(buffer + kFrNextAttributeId, source + kFrNextAttributeId, 2);
  Put32(buffer + kFrBytesAllocated, size);
  // For 1024 bytes the array ends at 48 + 6 = 54 and the first attribute goes to 56; for 4096
  // bytes these are 66 and 72.
  const uint32_t first = RoundUp8(static_cast<uint32_t>(kFrUsa) + 2 * count);
  Put16(buffer + kFrFirstAttribute, static_cast<uint16_t>(first));
  Put32(buffer + kFrRecordNumber, recordNumber);
  // The update sequence number is the record's sequence number (0 and 0xFFFF are not used).
  uint16_t usn = Get16(source + kFrSequence);
  if (usn == 0 || usn == 0xFFFF) usn = 1;
  Put16(buffer + kFrUsa, usn);
  EndRecord(buffer, first);
}

// The room is what the record has left from the attribute on. The length is checked against it
// before the name and value are checked against the length, with 64-bit sums so that a value
// length near 2^32 cannot wrap round to a small end.
bool AttributeFits(const uint8_t* a, uint32_t room) {
  if (room < kAtResidentHeader) return false;
  const uint32_t length = Get32(a + kAtLength);
  if (length > room) return false;
  const bool nonResident = a[kAtNonResident] != 0;
  if (length < (nonResident ? kAtNonResidentHeader : kAtResidentHeader)) return false;
  const uint32_t nameLength = a[kAtNameLength];
  if (nameLength != 0 && Get16(a + kAtNameOffset) + 2ull * nameLength > length) return false;
  if (!nonResident) {
    if (static_cast<uint64_t>(Get16(a + kAtValueOffset)) + Get32(a + kAtValueLength) > length) return false;
  }
  return true;
}

bool ListAttributes(const uint8_t* record, uint32_t recordSize, std::vector<uint32_t>& offsets) {
  offsets.clear();
  uint32_t used = Get32(record + kFrBytesInUse);
  if (used > recordSize) used = recordSize;
  uint32_t pos = Get16(record + kFrFirstAttribute);
  while (pos + 4 <= used) {
    const uint8_t* a = record + pos;
    if (Get32(a + kAtType) == kAttrEnd) break;
    if (pos + 8 > used) return false;
    // A length of zero ends the walk like the end marker; stepping by it would loop forever.
    if (Get32(a + kAtLength) == 0) break;
    if (!AttributeFits(a, used - pos)) return false;
    offsets.push_back(pos);
    pos += Get32(a + kAtLength);
  }
  return true;
}

uint32_t AttrType(const uint8_t* a) { return Get32(a + kAtType); }
uint32_t AttrLength(const uint8_t* a) { return Get32(a + kAtLength); }
bool AttrNonResident(const uint8_t* a) { return a[kAtNonResident] != 0; }
// Only for non-resident attributes: the resident form keeps its value length at the same offset.
uint64_t AttrStartVcn(const uint8_t* a) { return Get64(a + kAtStartVcn); }
uint64_t AttrLastVcn(const uint8_t* a) { return Get64(a + kAtLastVcn); }

std::u16string AttrName(const uint8_t* a) {
  return ReadUtf16(a + Get16(a + kAtNameOffset), a[kAtNameLength]);
}

bool AttrNameIs(const uint8_t* a, std::u16string_view name) {
  if (a[kAtNameLength] != name.size()) return false;
  const uint8_t* p = a + Get16(a + kAtNameOffset);
  for (size_t i = 0; i < name.size(); ++i)
    if (Get16(p + 2 * i) != name[i]) return false;
  return true;
}

// Only for resident attributes. The pointer leads into the record, so moving attributes with
// ReplaceResidentValue or RemoveAttribute can make it stale.
const uint8_t* AttrValue(const uint8_t* a, uint32_t& length) {
  length = Get32(a + kAtValueLength);
  return a + Get16(a + kAtValueOffset);
}

uint32_t FindAttribute(const uint8_t* record, uint32_t recordSize, uint32_t type, std::u16string_view name) {
  std::vector<uint32_t> offsets;
  if (!ListAttributes(record, recordSize, offsets)) return 0;
  for (uint32_t off : offsets)
    if (AttrType(record + off) == type && AttrNameIs(record + off, name)) return off;
  return 0;
}

// The attribute must be resident, and the value must not point into this record, whose bytes are
// moved and cleared before the copy. Attributes behind it shift when the length changes, so
// offsets listed earlier are then stale.
bool ReplaceResidentValue(uint8_t* record, uint32_t recordSize, uint32_t attrOffset, const uint8_t* value,
                          uint32_t length) {
  uint8_t* a = record + attrOffset;
  const uint32_t oldLength = Get32(a + kAtLength);
  const uint32_t valueOffset = Get16(a + kAtValueOffset);
  // A value of 10 bytes at offset 24 ends at 34 and makes the attribute 40 bytes long; the 6 bytes
  // of padding are zeroed below.
  const uint32_t newLength = RoundUp8(valueOffset + length);
  const uint32_t used = Get32(record + kFrBytesInUse);
  const uint32_t tail = used - (attrOffset + oldLength);  // the attributes after it and the end marker
  // Checked before the first write, so a value that does not fit leaves the record as it was.
  if (static_cast<uint64_t>(attrOffset) + newLength + tail > recordSize) return false;
  std::memmove(a + newLength, a + oldLength, tail);
  std::memset(a + valueOffset, 0, newLength - valueOffset);
  std::memcpy(a + valueOffset, value, length);
  Put32(a + kAtLength, newLength);
  Put32(a + kAtValueLength, length);
  Put32(record + kFrBytesInUse, attrOffset + newLength + tail);
  return true;
}

// Later attributes move down by the removed length, so offsets listed before must be lowered or
// listed again. The freed bytes at the end are zeroed.
void RemoveAttribute(uint8_t* record, uint32_t attrOffset) {
  uint8_t* a = record + attrOffset;
  const uint32_t length = Get32(a + kAtLength);
  const uint32_t used = Get32(record + kFrBytesInUse);
  std::memmove(a, a + length, used - attrOffset - length);
  std::memset(record + used - length, 0, length);
  Put32(record + kFrBytesInUse, used - length);
}

bool ParseFileName(const uint8_t* value, uint32_t length, FileNameInfo& info) {
  if (length < kFnName) return false;
  const uint32_t units = value[kFnNameLength];
  if (kFnName + 2ull * units > length) return false;
  info.parent = Get64(value + kFnParent);
  info.dataSize = Get64(value + kFnDataSize);
  info.flags = Get32(value + kFnFlags);
  info.nameSpace = value[kFnNamespace];
  info.name = ReadUtf16(value + kFnName, units);
  return true;
}

bool ParseAttributeList(const uint8_t* data, uint64_t length, std::vector<AttrListItem>& items) {
  items.clear();
  uint64_t pos = 0;
  // Fewer than 26 bytes left at the end are ignored. On false, the items hold the entries before
  // the damaged one.
  while (pos + kAlHeaderBytes <= length) {
    const uint8_t* e = data + pos;
    const uint32_t entryLength = Get16(e + kAlLength);
    // The lower bound keeps the header fields inside the entry and makes the position advance.
    if (entryLength < kAlHeaderBytes || pos + entryLength > length) return false;
    const uint32_t nameLength = e[kAlNameLength];
    if (nameLength != 0 && e[kAlNameOffset] + 2ull * nameLength > entryLength) return false;
    AttrListItem item;
    item.type = Get32(e + kAlType);
    item.startVcn = Get64(e + kAlStartVcn);
    item.reference = Get64(e + kAlReference);
    item.id = Get16(e + kAlId);
    item.name = ReadUtf16(e + e[kAlNameOffset], nameLength);
    item.offset = static_cast<uint32_t>(pos);
    item.length = entryLength;
    items.push_back(std::move(item));
    pos += entryLength;
  }
  return true;
}

}  // namespace korv
