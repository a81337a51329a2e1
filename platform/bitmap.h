// SPDX-License-Identifier: GPL-3.0-or-later
// Bit maps of the engine: bit i is bit (i mod 8) of byte i / 8, least significant first.
// Bit indexes are 64-bit. The caller owns the storage and guarantees it covers every index used.
#pragma once
#include <cstdint>

namespace korv {

bool BitTest(const uint8_t* map, uint64_t i);
void BitSet(uint8_t* map, uint64_t i);
void BitClear(uint8_t* map, uint64_t i);
// True when every bit of [start, start + count) is clear.
bool BitsAllClear(const uint8_t* map, uint64_t start, uint64_t count);
void BitSetRange(uint8_t* map, uint64_t start, uint64_t count);
void BitClearRange(uint8_t* map, uint64_t start, uint64_t count);
// Length of the run of set (clear) bits beginning at start, at most count.
uint64_t BitRunSet(const uint8_t* map, uint64_t start, uint64_t count);
uint64_t BitRunClear(const uint8_t* map, uint64_t start, uint64_t count);
// Number of set bits in [start, start + count).
uint64_t BitCount(const uint8_t* map, uint64_t start, uint64_t count);

}  // namespace korv
