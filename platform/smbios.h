// SPDX-License-Identifier: GPL-3.0-or-later
// The firmware's SMBIOS table: read from "${ROOT}/sys/firmware/dmi/tables" and walked with every
// length bounded (nothing is read past a structure or the table), giving the structures the
// system report needs.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korv {

struct SmbiosTable {
  uint8_t major = 0;
  uint8_t minor = 0;
  std::vector<uint8_t> data;  // the structures
};

// Parses an entry point ("_SM_" 2.x or "_SM3_" 3.x) for the version and the table's length
// (2.x: exact length; 3.x: maximum size). False when it is neither or too short.
bool ParseSmbiosEntryPoint(std::span<const uint8_t> entry, uint8_t& major, uint8_t& minor, uint32_t& tableLength);

// Reads smbios_entry_point and DMI: the table is cut to the entry point's length. 0; 2 when the
// files are absent; 1 when the entry point is damaged; else a mapped errno.
int ReadSmbiosTable(SmbiosTable& table);

// One structure: a view into the table bytes.
struct SmbiosStructure {
  uint8_t type = 0;
  uint16_t handle = 0;
  std::span<const uint8_t> formatted;   // the formatted part, header included (length >= 4)
  std::vector<std::string> strings;     // the string set, in order (string n is strings[n - 1])

  // Field readers bounded by the formatted part: 0 / empty when the field lies beyond it.
  uint8_t Byte(size_t offset) const;
  uint16_t Word(size_t offset) const;
  uint32_t Dword(size_t offset) const;
  // The string whose number is stored at offset (0 or past the set: empty), without leading and
  // trailing spaces (firmware pads many strings).
  std::string String(size_t offset) const;
};

// Walks the structures: stops at type 127, at a length below 4, when fewer than 5 bytes remain,
// or at a structure whose formatted part or string set runs past the end.
std::vector<SmbiosStructure> WalkSmbios(std::span<const uint8_t> table);
// Offset of the first structure of a type, -1 when none.
long SmbiosFindFirstOfType(std::span<const uint8_t> table, uint8_t type);

struct SmbiosBios {
  std::string vendor, version, releaseDate;
};
struct SmbiosSystem {
  std::string manufacturer, productName, version, serialNumber, uuid;  // uuid as dmidecode prints it (lower-case hex)
};
struct SmbiosBoard {
  std::string manufacturer, productName, version, serialNumber;
};
struct SmbiosProcessor {
  std::string socket, manufacturer, version;
  uint16_t maxSpeedMhz = 0, currentSpeedMhz = 0;
  uint16_t cores = 0, threads = 0;  // 0 when not given
};
struct SmbiosMemoryDevice {
  std::string locator, bankLocator, manufacturer, serialNumber, partNumber;
  uint64_t sizeMiB = 0;  // 0: no module installed or unknown
  uint32_t speedMts = 0;
};
struct SmbiosFacts {
  uint8_t major = 0, minor = 0;
  std::optional<SmbiosBios> bios;
  std::optional<SmbiosSystem> system;
  std::optional<SmbiosBoard> board;
  std::vector<SmbiosProcessor> processors;
  std::vector<SmbiosMemoryDevice> memory;
};

SmbiosFacts ParseSmbios(const SmbiosTable& table);

}  // namespace korv
