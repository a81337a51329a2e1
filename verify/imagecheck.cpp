// SPDX-License-Identifier: GPL-3.0-or-later
#include "verify/imagecheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <lzo/lzo1x.h>

#include "engine/imageformat.h"
#include "platform/endian.h"
#include "platform/errors.h"

namespace korv {

namespace {

// Validates a disk image file without writing to it. CheckImageFile works from the end of the file
// forwards: the trailer gives the place of the index, the index gives the place of each block, and
// each stage is checked before its numbers are used for a read or an allocation. ReadAt delivers
// an exact byte count or an error, with an early end of file counted as damage. Damaged and
// BlockDamaged record the first problem in the result and supply the return code, while system
// errors leave the problem text empty.
int ReadAt(int fd, uint8_t* buffer, uint64_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastErrorCode();
    if (n == 0) return kDamaged;
    buffer += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return 0;
}

// Closes the descriptor on each return path of the check. Error codes are fetched before the
// destructor runs, so close cannot overwrite errno too early.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int Damaged(ImageCheckResult& result, std::string problem) {
  result.problem = std::move(problem);
  return kDamaged;
}

int BlockDamaged(ImageCheckResult& result, uint64_t number, uint64_t diskOffset, uint64_t diskLength,
                 const std::string& why) {
  // The range is stored as numbers besides the text, so a caller need not parse the message. The
  // end in the message is exclusive: offset 1048576 with length 65536 reads as 1048576 to 1114112.
  result.blockDamage = true;
  result.blockNumber = number;
  result.damagedDiskOffset = diskOffset;
  result.damagedDiskLength = diskLength;
  return Damaged(result, "block " + std::to_string(number) + " (disk bytes " + std::to_string(diskOffset) + " to " +
                             std::to_string(diskOffset + diskLength) + "): " + why);
}

}  // namespace

int CheckImageFile(const std::string& path, bool quick, ImageCheckResult& result) {
  // Clears what an earlier check left, so one result object can be used again.
  result = ImageCheckResult();
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return LastErrorCode();
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return LastErrorCode();
  // The size from fstat is the base of all later bounds, and it is only dependable for a regular
  // file.
  if (!S_ISREG(st.st_mode)) return Damaged(result, "not a regular file");
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  // Without this test the subtraction for the trailer's offset would wrap around.
  if (fileSize < kTrailerSize) return Damaged(result, "trailer: the file is shorter than a trailer");
  uint8_t trailer[kTrailerSize];
  int r = ReadAt(f.fd, trailer, kTrailerSize, fileSize - kTrailerSize);
  if (r != 0) return r == kDamaged ? Damaged(result, "trailer unreadable") : r;
  // Magic and version come before the other fields, because their offsets have a meaning only in
  // this format version.
  if (std::memcmp(trailer + kTrlMagic, kImageMagic, kImageMagicSize) != 0)
    return Damaged(result, "trailer: image magic missing");
  if (trailer[kTrlVersion] != kImageVersion)
    return Damaged(result, "trailer: format version " + std::to_string(trailer[kTrlVersion]) + " is not " +
                               std::to_string(kImageVersion));
  result.bytesPerSector = Get32(trailer + kTrlBytesPerSector);
  result.totalSectors = Get64(trailer + kTrlTotalSectors);
  const uint64_t indexOffset = Get64(trailer + kTrlIndexOffset);
  const uint64_t count = Get32(trailer + kTrlIndexCount);
  // The sector size must be a power of two from 512 to 65536. The lower bound also rules out the
  // zero that would break the division in the next check.
  if (result.bytesPerSector < 512 || result.bytesPerSector > 0x10000 || !std::has_single_bit(result.bytesPerSector))
    return Damaged(result, "trailer: sector size " + std::to_string(result.bytesPerSector) + " invalid");
  // Tests by division, so the product below cannot overflow. With 512-byte sectors the largest
  // accepted count is 2^55 - 1.
  if (result.totalSectors > UINT64_MAX / result.bytesPerSector) return Damaged(result, "trailer: disk size invalid");
  const uint64_t diskSize = result.totalSectors * result.bytesPerSector;
  if (trailer[kTrlSystemDisk] > 1) return Damaged(result, "trailer: system-disk flag invalid");
  for (uint32_t i = 0; i < 2; ++i)
    if (trailer[kTrlReserved1 + i] != 0) return Damaged(result, "trailer: reserved bytes not zero");
  for (uint32_t i = 0; i < kTrlReserved2Size; ++i)
    if (trailer[kTrlReserved2 + i] != 0) return Damaged(result, "trailer: reserved bytes not zero");
  // The index must fill the space between its offset and the trailer exactly. The first half of
  // the test keeps the subtraction in the second from wrapping. A match also bounds the index
  // allocation by the file's size, whatever count the trailer claims.
  if (indexOffset > fileSize - kTrailerSize || count * kIndexEntrySize != fileSize - kTrailerSize - indexOffset)
    return Damaged(result, "trailer: the index place (offset " + std::to_string(indexOffset) + ", " +
                               std::to_string(count) + " entries) does not fit the file");
  result.blocks = count;
  std::vector<uint8_t> index;
  std::unique_ptr<uint8_t[]> in, out;
  try {
    index.resize(count * kIndexEntrySize);
    if (!quick) {
      // Both buffers have the largest block size, and the index pass rejects longer blocks before
      // either buffer is used. A quick check needs neither.
      in.reset(new uint8_t[kImageBlockMax]);
      out.reset(new uint8_t[kImageBlockMax]);
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  // An image without blocks has an empty index, for which ReadAt returns 0 at once.
  r = ReadAt(f.fd, index.data(), index.size(), indexOffset);
  if (r != 0) return r == kDamaged ? Damaged(result, "index unreadable") : r;
  static const uint8_t kZero[kIdxReservedSize] = {};
  uint64_t prevEnd = 0;
  // Structures first: the first damaged block in disk order is the one reported.
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = index.data() + i * kIndexEntrySize;
    // The offsets are 64-bit values from the file, so the bounds below subtract from the limit and
    // do not add to the offset, which could wrap.
    const uint64_t disk = Get64(e + kIdxDiskOffset), file = Get64(e + kIdxFileOffset);
    const uint32_t diskLength = Get32(e + kIdxDiskLength), stored = Get32(e + kIdxStoredLength);
    std::string why;
    // The checks build on each other: once the lengths are valid, a block lies within the disk,
    // starts no earlier than the end of the one before, and has its stored bytes ahead of the
    // index. Gaps between blocks are allowed.
    if (diskLength == 0 || diskLength > kImageBlockMax)
      why = "disk length " + std::to_string(diskLength) + " invalid";
    else if (stored == 0 || stored > diskLength)
      why = "stored length " + std::to_string(stored) + " invalid";
    else if (disk > diskSize || diskLength > diskSize - disk)
      why = "beyond the end of the disk";
    else if (i > 0 && disk < prevEnd)
      why = "overlaps or precedes the block before it in the index";
    else if (file > indexOffset || stored > indexOffset - file)
      why = "stored bytes beyond the stored area";
    else if (std::memcmp(e + kIdxReserved, kZero, kIdxReservedSize) != 0)
      why = "index entry reserved bytes not zero";
    if (!why.empty()) return BlockDamaged(result, i, disk, diskLength, "index entry: " + why);
    prevEnd = disk + diskLength;
    result.diskBytes += diskLength;
    // A stored length below the disk length is the only mark of compression. Equal lengths mean
    // the block is stored raw.
    if (stored < diskLength) ++result.compressedBlocks;
  }
  if (quick) return 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = index.data() + i * kIndexEntrySize;
    const uint64_t disk = Get64(e + kIdxDiskOffset), file = Get64(e + kIdxFileOffset);
    const uint32_t diskLength = Get32(e + kIdxDiskLength), stored = Get32(e + kIdxStoredLength);
    r = ReadAt(f.fd, in.get(), stored, file);
    // The index pass has placed this range inside the file, so running out of data here means the
    // file became shorter during the check.
    if (r != 0) return r == kDamaged ? BlockDamaged(result, i, disk, diskLength, "stored bytes unreadable") : r;
    if (stored < diskLength) {
      // In and out value: the room in the buffer before the call, the bytes produced after it. A
      // block that decompresses without error but to fewer bytes is still damaged.
      lzo_uint outLength = diskLength;
      const int z = lzo1x_decompress_safe(in.get(), stored, out.get(), &outLength, nullptr);
      if (z != LZO_E_OK || outLength != diskLength)
        return BlockDamaged(result, i, disk, diskLength,
                            "does not decompress (LZO " + std::to_string(z) + ", " + std::to_string(outLength) +
                                " of " + std::to_string(diskLength) + " bytes)");
    }
    // Raw blocks count too, although only their readability was tested.
    ++result.blocksRead;
  }
  return 0;
}

}  // namespace korv
