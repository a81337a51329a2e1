// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/bitmap.h"

#include <bit>
#include <cstring>

namespace korv {

// Reads, changes and counts bits in a caller-owned map, one at a time or over ranges. Range
// updates and counting share ForRange, which splits a range into masked edge bytes and a run of
// whole bytes. Run searches go through RunOf, which skips uniform words and bytes before testing
// single bits. Nothing checks bounds or locks, and a bit change rewrites its whole byte, so
// threads sharing a byte must synchronise.
bool BitTest(const uint8_t* map, uint64_t i) { return (map[i >> 3] >> (i & 7)) & 1; }
void BitSet(uint8_t* map, uint64_t i) { map[i >> 3] = static_cast<uint8_t>(map[i >> 3] | (1u << (i & 7))); }
void BitClear(uint8_t* map, uint64_t i) { map[i >> 3] = static_cast<uint8_t>(map[i >> 3] & ~(1u << (i & 7))); }

namespace {

// Mask of bits [from, to) inside one byte (0 <= from < to <= 8).
inline uint8_t ByteMask(unsigned from, unsigned to) {
  // From 2 to 5 gives 0x1F & ~0x03 = 0x1C, which is bits 2, 3 and 4. A to of 8 works because the
  // shift is done in unsigned, not in 8 bits.
  return static_cast<uint8_t>(((1u << to) - 1u) & ~((1u << from) - 1u));
}

// Applies op to whole bytes and masked edge bytes of [start, start + count).
template <typename Edge, typename Whole>
void ForRange(uint64_t start, uint64_t count, Edge edge, Whole whole) {
  // An empty range has no last bit, so end - 1 below would point before start.
  if (count == 0) return;
  uint64_t end = start + count;
  // Start 5 and count 14 end at 19: byte 0 gets mask 0xE0, byte 1 is whole and byte 2 gets 0x07,
  // in total 3 + 8 + 3 bits.
  uint64_t firstByte = start >> 3, lastByte = (end - 1) >> 3;
  // A range inside one byte gets a single mask; two edge calls would touch bits outside it and
  // count some twice.
  if (firstByte == lastByte) {
    edge(firstByte, ByteMask(start & 7, static_cast<unsigned>(((end - 1) & 7) + 1)));
    return;
  }
  edge(firstByte, ByteMask(start & 7, 8));
  if (lastByte > firstByte + 1) whole(firstByte + 1, lastByte - firstByte - 1);
  edge(lastByte, ByteMask(0, static_cast<unsigned>(((end - 1) & 7) + 1)));
}

}  // namespace

bool BitsAllClear(const uint8_t* map, uint64_t start, uint64_t count) {
  // The run stops at the first set bit, so it reaches count only when none is set. An empty range
  // is therefore clear.
  return BitRunClear(map, start, count) == count;
}

void BitSetRange(uint8_t* map, uint64_t start, uint64_t count) {
  ForRange(
      start, count, [&](uint64_t b, uint8_t m) { map[b] = static_cast<uint8_t>(map[b] | m); },
      [&](uint64_t b, uint64_t n) { std::memset(map + b, 0xFF, n); });
}

void BitClearRange(uint8_t* map, uint64_t start, uint64_t count) {
  ForRange(
      start, count, [&](uint64_t b, uint8_t m) { map[b] = static_cast<uint8_t>(map[b] & ~m); },
      [&](uint64_t b, uint64_t n) { std::memset(map + b, 0, n); });
}

namespace {

// With bytes FF 0F, start 3 and count 20, the search for set bits steps singly to 8, fails the
// whole-byte test there, and stops at clear bit 12, returning 9.
uint64_t RunOf(const uint8_t* map, uint64_t start, uint64_t count, bool set) {
  uint64_t i = start, end = start + count;
  const uint8_t want = set ? 0xFF : 0x00;
  while (i < end) {
    if ((i & 63) == 0 && end - i >= 64) {
      uint64_t w;
      // memcpy avoids an unaligned load, as the map may start at any address. Byte order does not
      // matter, since only all-zero and all-one words are compared.
      std::memcpy(&w, map + (i >> 3), 8);
      if (w == (set ? ~0ull : 0ull)) {
        i += 64;
        continue;
      }
    }
    if ((i & 7) == 0 && end - i >= 8 && map[i >> 3] == want) {
      i += 8;
      continue;
    }
    if (BitTest(map, i) != set) break;
    ++i;
  }
  return i - start;
}

}  // namespace

uint64_t BitRunSet(const uint8_t* map, uint64_t start, uint64_t count) { return RunOf(map, start, count, true); }
uint64_t BitRunClear(const uint8_t* map, uint64_t start, uint64_t count) { return RunOf(map, start, count, false); }

uint64_t BitCount(const uint8_t* map, uint64_t start, uint64_t count) {
  uint64_t n = 0;
  ForRange(
      start, count, [&](uint64_t b, uint8_t m) { n += std::popcount(static_cast<unsigned>(map[b] & m)); },
      [&](uint64_t b, uint64_t len) {
        for (uint64_t k = 0; k < len; ++k) n += std::popcount(static_cast<unsigned>(map[b + k]));
      });
  return n;
}

}  // namespace korv
