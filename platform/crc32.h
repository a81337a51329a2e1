// SPDX-License-Identifier: GPL-3.0-or-later
// The common reflected CRC-32 (polynomial 0x04C11DB7, initial value all ones, final complement).
#pragma once
#include <cstddef>
#include <cstdint>

namespace korv {

uint32_t Crc32(const void* data, size_t count);
// Continues a CRC: Crc32Update(Crc32Update(0, a), b) == Crc32(a + b).
uint32_t Crc32Update(uint32_t crc, const void* data, size_t count);

}  // namespace korv
