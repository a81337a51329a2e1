// SPDX-License-Identifier: GPL-3.0-or-later
// FAT directory records: a run of long-name entries followed by its short entry, or a short entry
// alone. Classification, names (8.3 and long names, both directions) and the short entry's fields.
// Pure functions over entry bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korv::fat {

// First byte 0x00 or 0xE5.
bool IsFreeEntry(const uint8_t* entry);
bool IsLongNameEntry(const uint8_t* entry);
// A volume-label entry: not free, volume bit set, not a long-name entry, no directory bit.
bool IsLabelEntry(const uint8_t* entry);
// Short name field "." or "..".
bool IsDotEntry(const uint8_t* entry);
// A short entry that names a file or folder: not free, not a label, not a long-name entry.
bool IsInUseShortEntry(const uint8_t* entry);

// Length in bytes of the record that starts at `entry`, with `remaining` bytes left in the
// directory buffer:
// - a long-name entry carrying the 0x40 flag and count n (1..20) starts a record of 32 x (n + 1)
//   bytes; 0 when those bytes would run past the buffer;
// - such a record counts only when its entries carry the ordinals n-1 .. 1 and one checksum, and
//   end in a short entry in use with that checksum; otherwise the long-name entry is an orphan,
//   a record of 32 bytes of its own (never copied), and the short entry after it is read alone;
// - any other entry is a record of 32 bytes.
uint32_t RecordLength(const uint8_t* entry, uint64_t remaining);

// The short entry of a record of `length` bytes.
inline const uint8_t* ShortEntry(const uint8_t* record, uint32_t length) { return record + length - 32; }
inline uint8_t* ShortEntry(uint8_t* record, uint32_t length) { return record + length - 32; }

// Checksum of an 11-byte short name, stored in each of its long-name entries.
uint8_t ShortNameChecksum(const uint8_t* shortName);

// The 8.3 name of a short entry: base name without trailing spaces, lower-cased when byte 12 has
// 0x08, then "." and the extension (lower-cased with 0x10) when there is one. A first byte 0x05
// stands for 0xE5. Bytes above 0x7F are code page 850 characters.
std::u16string DecodeShortName(const uint8_t* entry);

// The long name of a record of `length` bytes (13 units per entry, from the entry before the
// short entry backwards, ending at a NUL unit or after the entry with the 0x40 flag). Empty when
// the record has no long-name entries.
std::u16string DecodeLongName(const uint8_t* record, uint32_t length);

// The record's name: its long name, or the 8.3 name without long-name entries.
std::u16string RecordName(const uint8_t* record, uint32_t length);

// Text of a code page 850 byte string with trailing spaces removed (volume labels).
std::u16string DecodeOemText(const uint8_t* bytes, size_t count);

// Long-name entries for `name` (1..255 units) belonging to an 11-byte short name, in stored order
// (the entry with the 0x40 flag first). Empty when the name is empty or too long.
std::vector<uint8_t> EncodeLongName(std::u16string_view name, const uint8_t* shortName);

// Short entry fields.
uint8_t EntryAttributes(const uint8_t* entry);
uint32_t EntryFirstCluster(const uint8_t* entry);  // (u16 at 20) << 16 | u16 at 26
uint32_t EntryFileSize(const uint8_t* entry);
void SetEntryFirstCluster(uint8_t* entry, uint32_t cluster);

}  // namespace korv::fat
