// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/ntfs/ntfsboot.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/ntfs/ntfsformat.h"
#include "platform/endian.h"

namespace korv {

using namespace ntfs;

// Converts between the packed fields of an NTFS boot sector and plain byte sizes. ReadNtfsBoot
// checks and decodes a source sector, NtfsTargetGeometry derives the target's sizes from that
// result, and RewriteNtfsBoot encodes the target's values into a copy of the sector. Record sizes
// share one signed byte: with 4096-byte clusters, 1 means 4096 bytes and 0xF6 (-10) means 2^10 =
// 1024 bytes. The decoder returns 0 for a size it rejects, which ReadNtfsBoot turns into a
// failure.
uint32_t DecodeRecordSizeByte(uint8_t value, uint32_t bytesPerCluster) {
  const int8_t v = static_cast<int8_t>(value);
  uint64_t size = 0;
  if (v > 0)
    size = static_cast<uint64_t>(v) * bytesPerCluster;
  else if (-v <= 31)
    size = uint64_t{1} << (-v);
  if (size < 256 || size > 0x10000 || !std::has_single_bit(size)) return 0;
  return static_cast<uint32_t>(size);
}

uint8_t EncodeRecordSizeByte(uint32_t size, uint32_t bytesPerCluster) {
  if (size >= bytesPerCluster) return static_cast<uint8_t>(size / bytesPerCluster);
  // The size must be a power of two, because only its trailing zero bits are counted: 1024 gives
  // -10, stored as 0xF6.
  return static_cast<uint8_t>(-static_cast<int>(std::countr_zero(size)));
}

bool ReadNtfsBoot(const uint8_t* b, NtfsBootInfo& info) {
  info = NtfsBootInfo();
  if (std::memcmp(b + kBootOem, "NTFS    ", 8) != 0) return false;
  const uint32_t bps = Get16(b + kBootBytesPerSector);
  if (bps < 512 || bps > 4096 || !std::has_single_bit(bps)) return false;
  const uint8_t spcByte = b[kBootSectorsPerCluster];
  uint64_t spc = 0;
  if (spcByte == 0) return false;
  // 0xF8 is 248, and 256 - 248 = 8 gives 2^8 = 256 sectors. Bytes from 0x81 to 0xEB leave spc at 0
  // and fail the next check.
  if (spcByte <= 0x80)
    spc = spcByte;
  else if (256 - spcByte <= 20)
    spc = uint64_t{1} << (256 - spcByte);
  if (spc == 0 || !std::has_single_bit(spc)) return false;
  const uint64_t bpc = spc * bps;
  if (bpc > 0x200000) return false;
  info.bytesPerSector = bps;
  info.bytesPerCluster = static_cast<uint32_t>(bpc);
  info.fileRecordSize = DecodeRecordSizeByte(b[kBootFileRecordSize], info.bytesPerCluster);
  info.indexRecordSize = DecodeRecordSizeByte(b[kBootIndexRecordSize], info.bytesPerCluster);
  if (info.fileRecordSize < 512 || info.indexRecordSize < 512) return false;
  info.totalSectors = Get64(b + kBootTotalSectors);
  // The limit is 2^52 - 1, so the multiplication by at most 4096 bytes per sector below cannot
  // overflow 64 bits.
  if (info.totalSectors == 0 || info.totalSectors > (~0ull >> 12)) return false;
  info.clusters = info.totalSectors * bps / bpc;
  if (info.clusters == 0) return false;
  info.mftCluster = Get64(b + kBootMftCluster);
  info.mftMirrorCluster = Get64(b + kBootMftMirrorCluster);
  return true;
}

void NtfsTargetGeometry(const NtfsBootInfo& source, uint32_t bps, FsGeometry& t) {
  t.bytesPerSector = bps;
  t.bytesPerCluster = source.bytesPerCluster;
  t.reservedSectors = 0;
  t.rootDirBytes = 0;
  t.fatBytes = 0;
  t.fat1Sector = t.fat2Sector = t.rootSector = 0;
  t.dataSector = 0;
  t.firstCluster = 0;
  t.fileRecordSize = std::max({1024u, bps, source.fileRecordSize});
  t.indexRecordSize = std::max(4096u, bps);
}

uint32_t IndexVcnUnit(uint32_t indexRecordSize, uint32_t bytesPerCluster, uint32_t bytesPerSector) {
  return bytesPerCluster <= indexRecordSize ? bytesPerCluster : bytesPerSector;
}

void RewriteNtfsBoot(uint8_t* b, const NtfsBootTarget& t) {
  if (t.heads != 0) Put16(b + kBootHeads, static_cast<uint16_t>(std::min<uint32_t>(t.heads, 0xFFFF)));
  // The field has 32 bits, so a larger partition start is stored as all ones instead of being
  // truncated.
  Put32(b + kBootHiddenSectors, static_cast<uint32_t>(std::min<uint64_t>(t.partitionStart, 0xFFFFFFFFull)));
  Put16(b + kBootBytesPerSector, static_cast<uint16_t>(t.bytesPerSector));
  const uint32_t spc = t.bytesPerCluster / t.bytesPerSector;
  // 256 sectors have 8 trailing zero bits and are stored as 248 (0xF8), the form ReadNtfsBoot
  // decodes.
  b[kBootSectorsPerCluster] =
      spc <= 0x80 ? static_cast<uint8_t>(spc) : static_cast<uint8_t>(256 - std::countr_zero(spc));
  Put64(b + kBootTotalSectors, t.partitionSectors ? t.partitionSectors - 1 : 0);
  Put64(b + kBootMftCluster, t.mftCluster);
  Put64(b + kBootMftMirrorCluster, t.mftMirrorCluster);
  b[kBootFileRecordSize] = EncodeRecordSizeByte(t.fileRecordSize, t.bytesPerCluster);
  b[kBootIndexRecordSize] = EncodeRecordSizeByte(t.indexRecordSize, t.bytesPerCluster);
}

}  // namespace korv
