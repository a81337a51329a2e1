// SPDX-License-Identifier: GPL-3.0-or-later
// SMBIOS tables from the firmware: the entry point (its first bytes) and the structure walk with
// the report's fields. Input: two bytes of version (major, minor), then the table.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same bytes as an entry point, copied to an exact-size buffer so that overreads are caught.
  std::vector<uint8_t> entry(data, data + (size < 0x20 ? size : 0x20));
  uint8_t major = 0, minor = 0;
  uint32_t length = 0;
  korv::ParseSmbiosEntryPoint(entry, major, minor, length);
  if (size < 2) return 0;
  korv::SmbiosTable table;
  table.major = data[0];
  table.minor = data[1];
  table.data.assign(data + 2, data + size);
  korv::SmbiosFacts facts = korv::ParseSmbios(table);
  size_t total = facts.processors.size() + facts.memory.size();
  for (const korv::SmbiosStructure& s : korv::WalkSmbios(table.data))
    for (size_t off = 0; off < 0x60; ++off) total += s.String(off).size() + s.Dword(off);
  korv::SmbiosFindFirstOfType(table.data, 17);
  return total == SIZE_MAX ? 1 : 0;
}
