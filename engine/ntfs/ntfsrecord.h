// SPDX-License-Identifier: GPL-3.0-or-later
// Record-level NTFS operations without I/O: multi-sector protection, file record checks and
// construction, the attribute walk and the $FILE_NAME and attribute-list readers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korv {

// ---- Multi-sector protection ----------------------------------------------------------------
// Checks that the last two bytes of every 512-byte block equal the update sequence number and
// restores the saved bytes. False (data unchanged) when the array does not fit the record, its
// count is not size / 512 + 1, or a block end does not match.
bool UnprotectRecord(uint8_t* record, uint32_t size);
// The checks UnprotectRecord makes, without changing the record.
bool RecordIsProtected(const uint8_t* record, uint32_t size);
// A read file record: "FILE", allocated size == size, used size <= size, first attribute at or
// after the update sequence array, and the conversion succeeds.
bool ConvertFileRecord(uint8_t* record, uint32_t size);
// A read index record: "INDX", allocated index size + 24 == size, used <= allocated, update
// sequence count == size / 512 + 1, and the conversion succeeds.
bool ConvertIndexRecord(uint8_t* record, uint32_t size);
// Saves the last two bytes of every block in the update sequence array and writes the update
// sequence number there. False when the array is invalid. Protecting a converted record gives
// back the bytes that were read.
bool ProtectRecord(uint8_t* record, uint32_t size);

// ---- File records ------------------------------------------------------------------------
// An empty record: "FILE", update sequence array at 48, first attribute at its end rounded up to
// 8, and from `source` the LSN, sequence number, link count, flags, base reference and next
// attribute id; the update sequence number is the sequence number (1 for 0 and 0xFFFF). Ends
// with EndRecord.
void NewFileRecord(uint8_t* buffer, uint32_t size, uint32_t recordNumber, const uint8_t* source);
// Writes the end marker at position; used size = position + 8.
void EndRecord(uint8_t* record, uint32_t position);

// Record number of a file reference (48 bits; records above 2^32 - 1 do not exist here).
inline uint64_t RefRecord(uint64_t reference) { return reference & 0x0000FFFFFFFFFFFFull; }

// ---- Attributes ---------------------------------------------------------------------------
// True when the attribute header at `a` is consistent with `room` bytes available from it: the
// length is at least the header, at most room, and the name, value or runs lie inside it.
bool AttributeFits(const uint8_t* a, uint32_t room);

// The validated attributes of a record, in order. The walk ends at the end marker, a zero
// length or the used size; false when an attribute breaks AttributeFits.
bool ListAttributes(const uint8_t* record, uint32_t recordSize, std::vector<uint32_t>& offsets);

uint32_t AttrType(const uint8_t* a);
uint32_t AttrLength(const uint8_t* a);
bool AttrNonResident(const uint8_t* a);
std::u16string AttrName(const uint8_t* a);
bool AttrNameIs(const uint8_t* a, std::u16string_view name);
// Value of a resident attribute (checked by AttributeFits).
const uint8_t* AttrValue(const uint8_t* a, uint32_t& length);
uint64_t AttrStartVcn(const uint8_t* a);
uint64_t AttrLastVcn(const uint8_t* a);

// Offset of the first attribute of a type and name in a record, 0 when absent or when the
// record's attributes are damaged.
uint32_t FindAttribute(const uint8_t* record, uint32_t recordSize, uint32_t type, std::u16string_view name);

// Replaces the value of the resident attribute at attrOffset, moving the attributes after it;
// the attribute's length becomes (value offset + value length) rounded up to 8. False, with the
// record unchanged, when the record would exceed recordSize.
bool ReplaceResidentValue(uint8_t* record, uint32_t recordSize, uint32_t attrOffset, const uint8_t* value,
                          uint32_t length);

// Removes the attribute at attrOffset, moving the attributes after it.
void RemoveAttribute(uint8_t* record, uint32_t attrOffset);

// ---- $FILE_NAME ---------------------------------------------------------------------------
struct FileNameInfo {
  uint64_t parent = 0;     // file reference
  uint64_t dataSize = 0;
  uint32_t flags = 0;      // file attributes
  uint8_t nameSpace = 0;
  std::u16string name;
};
// Parses a $FILE_NAME value (also an index key of "$I30"); false when it is too short.
bool ParseFileName(const uint8_t* value, uint32_t length, FileNameInfo& info);

// ---- Attribute list ---------------------------------------------------------------------------
struct AttrListItem {
  uint32_t type = 0;
  uint64_t startVcn = 0;
  uint64_t reference = 0;  // the record that holds the attribute
  uint16_t id = 0;
  std::u16string name;
  uint32_t offset = 0;     // of the entry in the list data
  uint32_t length = 0;
};
// Parses attribute list data; false when an entry is damaged.
bool ParseAttributeList(const uint8_t* data, uint64_t length, std::vector<AttrListItem>& items);

}  // namespace korv
