// SPDX-License-Identifier: GPL-3.0-or-later
// Checks an image file (.NDM) without trusting it: the trailer, the block index (order, overlaps,
// bounds against the disk and the stored area) and, unless quick, every stored block read and
// decompressed to exactly its disk length. The image format holds no checksum of block data: a
// change inside a raw block, or one that still decompresses to the right length, is not seen.
#pragma once
#include <cstdint>
#include <string>

namespace korv {

struct ImageCheckResult {
  uint64_t blocks = 0;
  uint64_t compressedBlocks = 0;
  uint64_t blocksRead = 0;     // blocks read and decompressed
  uint64_t diskBytes = 0;      // disk bytes the blocks cover
  uint64_t totalSectors = 0;
  uint32_t bytesPerSector = 0;
  // The first problem: empty when the image is sound.
  std::string problem;
  // For a damaged block: its index position and the disk range it covers.
  bool blockDamage = false;
  uint64_t blockNumber = 0;
  uint64_t damagedDiskOffset = 0;
  uint64_t damagedDiskLength = 0;
};

// 0 when the image is sound, 1 when damaged (result.problem says where), else an OS error of
// opening or reading the file, or 1450.
int CheckImageFile(const std::string& path, bool quick, ImageCheckResult& result);

}  // namespace korv
