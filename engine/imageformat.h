// SPDX-License-Identifier: GPL-3.0-or-later
// On-disk format of a disk image file (".NDM"). All integers are little-endian.
//
//   [stored blocks, from file offset 0, in the order they were written]
//   [block index: entryCount entries of kIndexEntrySize bytes, sorted by disk offset]
//   [trailer: the last kTrailerSize bytes of the file]
//
// A stored block is raw when its stored length equals its disk length, otherwise it is one
// LZO1X-1 stream that decompresses to exactly the disk length.
#pragma once
#include <cstdint>

namespace korv {

// Block index entry.
constexpr uint32_t kIdxDiskOffset = 0;     // u64: disk byte offset of the block
constexpr uint32_t kIdxFileOffset = 8;     // u64: file offset of the stored bytes
constexpr uint32_t kIdxDiskLength = 16;    // u32: bytes of the disk the block covers (1..kImageBlockMax)
constexpr uint32_t kIdxStoredLength = 20;  // u32: bytes stored in the file (<= disk length)
constexpr uint32_t kIdxReserved = 24;      // 8 bytes, zero
constexpr uint32_t kIdxReservedSize = 8;
constexpr uint32_t kIndexEntrySize = 32;

// Trailer.
constexpr uint32_t kTrlMagic = 0;            // 16 bytes, kImageMagic
constexpr uint32_t kTrlVersion = 16;         // u8, kImageVersion
constexpr uint32_t kTrlSystemDisk = 17;      // u8: isSystemDisk of the imaged disk
constexpr uint32_t kTrlReserved1 = 18;       // 2 bytes, zero
constexpr uint32_t kTrlBytesPerSector = 20;  // u32, non-zero
constexpr uint32_t kTrlTotalSectors = 24;    // u64
constexpr uint32_t kTrlIndexOffset = 32;     // u64: file offset of the block index
constexpr uint32_t kTrlIndexCount = 40;      // u32: number of index entries
constexpr uint32_t kTrlReserved2 = 44;       // 468 bytes, zero
constexpr uint32_t kTrlReserved2Size = 468;
constexpr uint32_t kTrailerSize = 512;

// "Norv Disk Image " with the final space, no terminating NUL in the file.
constexpr char kImageMagic[] = "Norv Disk Image ";
constexpr uint32_t kImageMagicSize = 16;
constexpr uint8_t kImageVersion = 1;

// Largest disk length of one block, and the LZO1X worst case for a block of that size
// (n + n / 64 + 16 + 3): the size of the compressor's output buffer.
constexpr uint32_t kImageBlockMax = 0x100000;
constexpr uint32_t kImageCompressBound = kImageBlockMax + kImageBlockMax / 64 + 16 + 3;

// The in-memory index grows by at least this many entries at a time.
constexpr uint32_t kIndexGrowth = 128;

static_assert(kIdxFileOffset == kIdxDiskOffset + 8);
static_assert(kIdxDiskLength == kIdxFileOffset + 8);
static_assert(kIdxStoredLength == kIdxDiskLength + 4);
static_assert(kIdxReserved == kIdxStoredLength + 4);
static_assert(kIdxReserved + kIdxReservedSize == kIndexEntrySize);

static_assert(sizeof(kImageMagic) - 1 == kImageMagicSize);
static_assert(kTrlVersion == kTrlMagic + kImageMagicSize);
static_assert(kTrlSystemDisk == kTrlVersion + 1);
static_assert(kTrlReserved1 == kTrlSystemDisk + 1);
static_assert(kTrlBytesPerSector == kTrlReserved1 + 2);
static_assert(kTrlTotalSectors == kTrlBytesPerSector + 4);
static_assert(kTrlIndexOffset == kTrlTotalSectors + 8);
static_assert(kTrlIndexCount == kTrlIndexOffset + 8);
static_assert(kTrlReserved2 == kTrlIndexCount + 4);
static_assert(kTrlReserved2 + kTrlReserved2Size == kTrailerSize);

static_assert(kImageCompressBound == 1064979);

}  // namespace korv
