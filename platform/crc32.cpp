// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/crc32.h"

#include <array>

namespace korv {

namespace {

// Slicing-by-8 tables, built once at static initialisation (so every caller sees them ready).
struct Tables {
  // t[s][i] is what byte i contributes to the CRC after s further zero bytes have passed through.
  std::array<std::array<uint32_t, 256>, 8> t{};
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One step per bit, lowest first: 0x80 shifts down to 1 in seven steps, and the eighth
      // leaves 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* data, size_t count) {
  const auto& t = GetTables().t;
  const auto* p = static_cast<const uint8_t*>(data);
  // Undoes the final complement of the previous call, which lets calls be chained; a crc of 0
  // becomes the all-ones start value.
  uint32_t c = ~crc;
  while (count >= 8) {
    uint32_t lo = c ^ (static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
    // The first byte has seven more after it in the block, so it uses t[7], and the last uses
    // t[0].
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    count -= 8;
  }
  while (count--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t Crc32(const void* data, size_t count) { return Crc32Update(0, data, count); }

}  // namespace korv
