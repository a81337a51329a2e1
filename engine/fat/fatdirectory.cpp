// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/fat/fatdirectory.h"

#include <cstring>

#include "engine/fat/fatformat.h"
#include "platform/endian.h"

namespace korv::fat {

namespace {

// Code page 850, bytes 0x80-0xFF.
constexpr char16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
    0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
    0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// The table starts at byte 0x80, so its index is b - 0x80: byte 0x80 reads element 0 and byte 0xFF
// reads element 127.
char16_t OemChar(uint8_t b) { return b < 0x80 ? static_cast<char16_t>(b) : kCp850High[b - 0x80]; }

char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c; }

// Appends up to `count` bytes of a short-name field without its trailing spaces and NULs.
void AppendField(std::u16string& out, const uint8_t* field, size_t count, bool lower, bool first) {
  size_t n = count;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0)) --n;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = field[i];
    // The escape counts in the first byte of a base name alone. In an extension or a label the
    // caller passes first as false, and 0x05 stays an ordinary character.
    if (first && i == 0 && b == kEntryE5Escape) b = kEntryDeleted;
    char16_t c = OemChar(b);
    // Lower-casing touches A to Z only, so an accented capital keeps its stored case even when the
    // case flag is set.
    out.push_back(lower ? LowerAscii(c) : c);
  }
}

// Advances pos across the three calls that fill one entry. After the name comes one NUL unit, then
// 0xFFFF padding; a name of exactly 13 units fills its entry and gets no NUL.
void PutUnits(uint8_t* entry, size_t offset, size_t units, std::u16string_view name, size_t& pos) {
  for (size_t i = 0; i < units; ++i, ++pos) {
    uint16_t v;
    if (pos < name.size())
      v = name[pos];
    else if (pos == name.size())
      v = 0x0000;
    else
      v = 0xFFFF;
    Put16(entry + offset + 2 * i, v);
  }
}

// Returns false at the NUL so that DecodeLongName stops there and does not take the 0xFFFF padding
// for characters.
bool GetUnits(const uint8_t* entry, size_t offset, size_t units, std::u16string& out) {
  for (size_t i = 0; i < units; ++i) {
    char16_t c = Get16(entry + offset + 2 * i);
    if (c == 0) return false;
    out.push_back(c);
  }
  return true;
}

}  // namespace

bool IsFreeEntry(const uint8_t* e) { return e[kDirName] == kEntryEnd || e[kDirName] == kEntryDeleted; }

bool IsLongNameEntry(const uint8_t* e) { return e[kDirAttributes] == kDirAttrLongName; }

bool IsLabelEntry(const uint8_t* e) {
  const uint8_t a = e[kDirAttributes];
  // The long-name value 0x0F contains the volume bit 0x08, so it has to be excluded by a full
  // comparison before the bit test.
  return !IsFreeEntry(e) && a != kDirAttrLongName && (a & kDirAttrVolumeLabel) && !(a & kDirAttrDirectory);
}

bool IsDotEntry(const uint8_t* e) {
  return std::memcmp(e + kDirName, ".       ", 8) == 0 || std::memcmp(e + kDirName, "..      ", 8) == 0;
}

bool IsInUseShortEntry(const uint8_t* e) { return !IsFreeEntry(e) && !IsLongNameEntry(e) && !IsLabelEntry(e); }

// Rotates the 8-bit sum right by one, then adds the next byte modulo 256. For a name starting
// "AB", 0x41 rotates to 0xA0 and adding 0x42 gives 0xE2.
uint8_t ShortNameChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (size_t i = 0; i < kDirShortNameSize; ++i)
    sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name[i]);
  return sum;
}

uint32_t RecordLength(const uint8_t* e, uint64_t remaining) {
  // A result of 0 means that no complete record is left. A caller that walks a buffer has to stop
  // on it, as adding it would not advance.
  if (remaining < kDirEntrySize) return 0;
  // The free test must come first: the deleted mark 0xE5 also has the 0x40 bit set and could pass
  // for the start of a long name.
  if (IsFreeEntry(e) || !IsLongNameEntry(e) || !(e[kLfnOrdinal] & kLfnLastFlag)) return kDirEntrySize;
  const uint32_t n = e[kLfnOrdinal] & kLfnOrdinalMask;
  if (n == 0 || n > kLfnMaxEntries) return kDirEntrySize;
  const uint32_t length = static_cast<uint32_t>(kDirEntrySize * (n + 1));
  // Checked before the loop below reads the following entries, which keeps those reads inside the
  // buffer.
  if (length > remaining) return 0;
  const uint8_t checksum = e[kLfnChecksum];
  // With n = 3, the entry at byte 32 must carry ordinal 2 and the one at 64 ordinal 1; the short
  // entry is at 96 and the length is 128. The exact comparison also rejects a second 0x40 flag
  // inside the run.
  for (uint32_t i = 1; i < n; ++i) {
    const uint8_t* p = e + kDirEntrySize * i;
    if (!IsLongNameEntry(p) || p[kLfnOrdinal] != n - i || p[kLfnChecksum] != checksum) return kDirEntrySize;
  }
  const uint8_t* s = e + kDirEntrySize * n;
  if (!IsInUseShortEntry(s) || ShortNameChecksum(s + kDirName) != checksum) return kDirEntrySize;
  return length;
}

std::u16string DecodeShortName(const uint8_t* e) {
  std::u16string name;
  const uint8_t flags = e[kDirCaseFlags];
  AppendField(name, e + kDirName, 8, flags & kCaseLowerBase, true);
  std::u16string ext;
  AppendField(ext, e + kDirExt, 3, flags & kCaseLowerExt, false);
  if (!ext.empty()) {
    name.push_back(u'.');
    name += ext;
  }
  return name;
}

std::u16string DecodeLongName(const uint8_t* record, uint32_t length) {
  std::u16string name;
  if (length < 2 * kDirEntrySize) return name;
  const uint32_t n = length / kDirEntrySize - 1;
  for (uint32_t ordinal = 1; ordinal <= n; ++ordinal) {
    // Entries are stored in descending order, so ordinal 1 lies directly before the short entry.
    // For a length of 96, n is 2 and the offsets read are 32, then 0.
    const uint8_t* p = record + kDirEntrySize * (n - ordinal);
    if (!GetUnits(p, kLfnName1, kLfnName1Units, name)) break;
    if (!GetUnits(p, kLfnName2, kLfnName2Units, name)) break;
    if (!GetUnits(p, kLfnName3, kLfnName3Units, name)) break;
    if (p[kLfnOrdinal] & kLfnLastFlag) break;
  }
  return name;
}

std::u16string RecordName(const uint8_t* record, uint32_t length) {
  // Decides by length alone. An orphan long-name entry of 32 bytes would be decoded as a short
  // name, so callers have to classify the record first.
  if (length >= 2 * kDirEntrySize) return DecodeLongName(record, length);
  return DecodeShortName(ShortEntry(record, length));
}

std::u16string DecodeOemText(const uint8_t* bytes, size_t count) {
  std::u16string out;
  AppendField(out, bytes, count, false, false);
  return out;
}

std::vector<uint8_t> EncodeLongName(std::u16string_view name, const uint8_t* shortName) {
  std::vector<uint8_t> out;
  if (name.empty() || name.size() > 255) return out;
  // Rounds up to whole entries: 13 units need 1, 14 need 2, and 255 need 20, the format's maximum.
  const size_t n = (name.size() + kLfnUnitsPerEntry - 1) / kLfnUnitsPerEntry;
  out.assign(n * kDirEntrySize, 0);
  const uint8_t checksum = ShortNameChecksum(shortName);
  for (size_t ordinal = 1; ordinal <= n; ++ordinal) {
    uint8_t* p = out.data() + kDirEntrySize * (n - ordinal);
    p[kLfnOrdinal] = static_cast<uint8_t>(ordinal | (ordinal == n ? kLfnLastFlag : 0));
    p[kLfnAttributes] = kDirAttrLongName;
    p[kLfnType] = 0;
    p[kLfnChecksum] = checksum;
    Put16(p + kLfnClusterLow, 0);
    // Each entry starts at its own slice of the name: ordinal 2 begins at unit 13, although it is
    // stored before ordinal 1.
    size_t pos = (ordinal - 1) * kLfnUnitsPerEntry;
    PutUnits(p, kLfnName1, kLfnName1Units, name, pos);
    PutUnits(p, kLfnName2, kLfnName2Units, name, pos);
    PutUnits(p, kLfnName3, kLfnName3Units, name, pos);
  }
  return out;
}

uint8_t EntryAttributes(const uint8_t* e) { return e[kDirAttributes]; }

uint32_t EntryFirstCluster(const uint8_t* e) {
  // The high half belongs to the cluster number on FAT32 alone, so on FAT12/16 the result is the
  // cluster number only when that field is zero.
  return (static_cast<uint32_t>(Get16(e + kDirClusterHigh)) << 16) | Get16(e + kDirClusterLow);
}

uint32_t EntryFileSize(const uint8_t* e) { return Get32(e + kDirFileSize); }

void SetEntryFirstCluster(uint8_t* e, uint32_t cluster) {
  Put16(e + kDirClusterHigh, static_cast<uint16_t>(cluster >> 16));
  Put16(e + kDirClusterLow, static_cast<uint16_t>(cluster & 0xFFFF));
}

}  // namespace korv::fat
