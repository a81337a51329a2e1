// SPDX-License-Identifier: GPL-3.0-or-later
// The loops shared by disk and partition objects: a whole transfer made of device-sized pieces,
// and zero-filling in chunks of at most 1 MiB through the transfer buffer.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/clcustomdiskobject.h"
#include "engine/transferbuffer.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

// Calls step(pointer, offset, length, error) -> bytes moved until length is done; returns the
// first non-zero error, or 38 when a step makes no progress (the device ended early).
template <typename Byte, typename Step>
int TransferAll(Byte* buffer, uint64_t byteOffset, uint64_t length, Step step) {
  while (length > 0) {
    int error = 0;
    uint32_t n = step(buffer, byteOffset, static_cast<uint32_t>(std::min<uint64_t>(length, 0x80000000u)), error);
    if (error != 0) return error;
    if (n == 0) return kHandleEof;
    buffer += n;
    byteOffset += n;
    length -= n;
  }
  return 0;
}

// Writes count zero sectors from lba with write(buffer, lba, sectors) -> error. The buffer is
// zeroed before every write, since a write of sector 0 may stamp a disk signature into it.
template <typename Write>
int ClearInChunks(uint32_t bytesPerSector, uint64_t lba, uint64_t count, Write write) {
  if (count == 0) return 0;
  const uint64_t bytes = std::min<uint64_t>(count * bytesPerSector, kMaxTransfer);
  if (!AllocDataBuffer(bytes)) {
    LogError("ClearSectors alloc fail");
    return kNoMemory;
  }
  const uint64_t chunk = bytes / bytesPerSector;
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(chunk, count - done);
    std::memset(TransferBuffer(), 0, n * bytesPerSector);
    int r = write(TransferBuffer(), lba + done, n);
    if (r != 0) return r;
    done += n;
  }
  return 0;
}

}  // namespace korv
