// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/smbios.h"

#include <cstdio>
#include <cstring>

#include "platform/atomicfile.h"
#include "platform/rootprefix.h"

namespace korv {

namespace {

// Turns the firmware's SMBIOS bytes into the facts the report prints. ReadSmbiosTable loads the
// entry point and the table, WalkSmbios splits the table into structures, and ParseSmbios picks
// out the types it knows by their field offsets. The structures hold views into the table bytes,
// so the table must outlive them, while the facts own their strings. Every field goes through the
// bounded readers or a size check, since older firmware writes shorter structures.
constexpr size_t kMaxTable = 16u << 20;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return static_cast<uint32_t>(Le16(p)) | static_cast<uint32_t>(Le16(p + 2)) << 16; }

// A string made of spaces alone becomes empty.
std::string Trimmed(std::string s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// The UUID takes the 16 bytes from offset 8, so the formatted part must reach 0x18 (24) bytes.
// Bytes 33 22 11 00 at its start print as "00112233" from version 2.6 on and as "33221100" before.
std::string UuidText(const SmbiosStructure& s, uint8_t major, uint8_t minor) {
  if (s.formatted.size() < 0x18) return std::string();
  const uint8_t* u = s.formatted.data() + 8;
  bool allFF = true;
  bool allZero = true;
  for (int i = 0; i < 16; ++i) {
    allFF = allFF && u[i] == 0xFF;
    allZero = allZero && u[i] == 0;
  }
  // All FF or all zero means no usable UUID is set, which is reported as empty text.
  if (allFF || allZero) return std::string();
  char buf[40];
  // From version 2.6 on, the first three fields are little-endian.
  if (major > 2 || (major == 2 && minor >= 6))
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-", u[3], u[2], u[1], u[0], u[5], u[4], u[7], u[6]);
  else
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-", u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7]);
  std::string out = buf;
  std::snprintf(buf, sizeof buf, "%02x%02x-%02x%02x%02x%02x%02x%02x", u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return out + buf;
}

}  // namespace

uint8_t SmbiosStructure::Byte(size_t offset) const { return offset < formatted.size() ? formatted[offset] : 0; }
uint16_t SmbiosStructure::Word(size_t offset) const {
  return offset + 2 <= formatted.size() ? Le16(formatted.data() + offset) : 0;
}
uint32_t SmbiosStructure::Dword(size_t offset) const {
  return offset + 4 <= formatted.size() ? Le32(formatted.data() + offset) : 0;
}
// The field holds a number counted from 1, not the text: a value of 2 gives strings[1].
std::string SmbiosStructure::String(size_t offset) const {
  uint8_t n = Byte(offset);
  if (n == 0 || n > strings.size()) return std::string();
  return Trimmed(strings[n - 1]);
}

bool ParseSmbiosEntryPoint(std::span<const uint8_t> e, uint8_t& major, uint8_t& minor, uint32_t& tableLength) {
  if (e.size() >= 0x18 && std::memcmp(e.data(), "_SM3_", 5) == 0) {
    major = e[7];
    minor = e[8];
    tableLength = Le32(e.data() + 0x0C);
    return true;
  }
  if (e.size() >= 0x1F && std::memcmp(e.data(), "_SM_", 4) == 0) {
    major = e[6];
    minor = e[7];
    tableLength = Le16(e.data() + 0x16);
    return true;
  }
  return false;
}

int ReadSmbiosTable(SmbiosTable& table) {
  table = SmbiosTable();
  std::string entry;
  // On failure the caller is left with an empty table, because it was reset above.
  int r = ReadWholeFileNoFollow(UnderRoot("/sys/firmware/dmi/tables/smbios_entry_point"), entry, 4096);
  if (r != 0) return r;
  uint32_t length = 0;
  if (!ParseSmbiosEntryPoint(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(entry.data()), entry.size()),
                             table.major, table.minor, length))
    return 1;
  std::string dmi;
  r = ReadWholeFileNoFollow(UnderRoot("/sys/firmware/dmi/tables/DMI"), dmi, kMaxTable);
  if (r != 0) return r;
  // The file may be longer than the announced length; a shorter one is kept as it is.
  if (dmi.size() > length) dmi.resize(length);
  table.data.assign(dmi.begin(), dmi.end());
  return 0;
}

std::vector<SmbiosStructure> WalkSmbios(std::span<const uint8_t> t) {
  std::vector<SmbiosStructure> out;
  size_t pos = 0;
  // pos never passes the table's end, so the unsigned subtraction cannot wrap.
  while (t.size() - pos >= 5) {
    uint8_t type = t[pos];
    uint8_t length = t[pos + 1];
    if (type == 127 || length < 4 || length > t.size() - pos) break;
    SmbiosStructure s;
    s.type = type;
    s.handle = Le16(t.data() + pos + 2);
    s.formatted = t.subspan(pos, length);
    // The string set: NUL-terminated strings ended by an extra NUL (two NULs when empty).
    size_t p = pos + length;
    // Stays false when the bytes run out before the closing NUL; the structure is then dropped.
    bool ended = false;
    if (p + 1 < t.size() && t[p] == 0 && t[p + 1] == 0) {
      p += 2;
      ended = true;
    } else {
      while (p < t.size()) {
        // The search is limited to the bytes left, so an unterminated string cannot lead past the
        // table.
        const void* nul = std::memchr(t.data() + p, 0, t.size() - p);
        if (!nul) break;
        size_t end = static_cast<size_t>(static_cast<const uint8_t*>(nul) - t.data());
        s.strings.emplace_back(reinterpret_cast<const char*>(t.data() + p), end - p);
        p = end + 1;
        // After "A\0" a second NUL closes the set; another byte starts the next string.
        if (p < t.size() && t[p] == 0) {
          ++p;
          ended = true;
          break;
        }
      }
    }
    if (!ended) break;
    out.push_back(std::move(s));
    // The next structure begins right after the string set, since the length byte covers the
    // formatted part alone.
    pos = p;
  }
  return out;
}

// The result is the distance of the structure's view from the table's start, which works because
// views are not copies.
long SmbiosFindFirstOfType(std::span<const uint8_t> table, uint8_t type) {
  for (const SmbiosStructure& s : WalkSmbios(table))
    if (s.type == type) return static_cast<long>(s.formatted.data() - table.data());
  return -1;
}

SmbiosFacts ParseSmbios(const SmbiosTable& table) {
  SmbiosFacts f;
  f.major = table.major;
  f.minor = table.minor;
  for (const SmbiosStructure& s : WalkSmbios(table.data)) {
    switch (s.type) {
      case 0:
        // The first structure of this type wins; later ones are ignored, as with system and board.
        // Processors and memory devices are collected in table order.
        if (!f.bios) f.bios = SmbiosBios{s.String(0x04), s.String(0x05), s.String(0x08)};
        break;
      case 1:
        if (!f.system)
          f.system = SmbiosSystem{s.String(0x04), s.String(0x05), s.String(0x06), s.String(0x07),
                                  UuidText(s, table.major, table.minor)};
        break;
      case 2:
        if (!f.board) f.board = SmbiosBoard{s.String(0x04), s.String(0x05), s.String(0x06), s.String(0x07)};
        break;
      case 4: {
        SmbiosProcessor p;
        p.socket = s.String(0x04);
        p.manufacturer = s.String(0x07);
        p.version = s.String(0x10);
        p.maxSpeedMhz = s.Word(0x14);
        p.currentSpeedMhz = s.Word(0x16);
        p.cores = s.Byte(0x23);
        p.threads = s.Byte(0x25);
        // 0xFF means the count is in the 16-bit field of version 3.0.
        if (p.cores == 0xFF && s.formatted.size() >= 0x2C) p.cores = s.Word(0x2A);
        // The size check keeps 0xFF as the count when the structure ends before the wide field.
        if (p.threads == 0xFF && s.formatted.size() >= 0x30) p.threads = s.Word(0x2E);
        f.processors.push_back(std::move(p));
        break;
      }
      case 17: {
        SmbiosMemoryDevice m;
        m.locator = s.String(0x10);
        m.bankLocator = s.String(0x11);
        m.manufacturer = s.String(0x17);
        m.serialNumber = s.String(0x18);
        m.partNumber = s.String(0x1A);
        // With bit 15 set the rest counts KiB, so 0x8400 is 1024 KiB and gives 1 MiB. 0x7FFF sends
        // the reader to the 32-bit field, and 0xFFFF leaves the size at 0.
        uint16_t size = s.Word(0x0C);
        if (size == 0x7FFF && s.formatted.size() >= 0x20)
          m.sizeMiB = s.Dword(0x1C) & 0x7FFFFFFFu;
        else if (size != 0xFFFF)
          m.sizeMiB = (size & 0x8000) ? (size & 0x7FFFu) / 1024 : size;  // bit 15: size in KiB
        m.speedMts = s.Word(0x15);
        // 0xFFFF points to the 32-bit speed, read when the structure is long enough to hold it.
        if (m.speedMts == 0xFFFF && s.formatted.size() >= 0x58) m.speedMts = s.Dword(0x54);
        f.memory.push_back(std::move(m));
        break;
      }
      default:
        break;
    }
  }
  return f;
}

}  // namespace korv
