// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/clcustomdiskobject.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/transferbuffer.h"
#include "engine/transferloop.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

// Sector access to a whole disk, built on two byte-transfer primitives. The sector calls check
// canRead or canWrite, turn an LBA into a byte offset with bytesPerSector and pass the range to
// ReadAll or WriteAll, which loop over the virtual ReadBytes or WriteBytes. Operations that need a
// real device answer kNotPermitted here, so a subclass has to supply the byte transfer and the
// layout calls.
uint32_t clCustomDiskObject::ReadBytes(void*, uint64_t, uint32_t, int& error) {
  error = kNotPermitted;
  return 0;
}

uint32_t clCustomDiskObject::WriteBytes(const void*, uint64_t, uint32_t, int& error) {
  error = kNotPermitted;
  return 0;
}

int clCustomDiskObject::ReadAll(void* buffer, uint64_t byteOffset, uint64_t length) {
  return TransferAll(static_cast<uint8_t*>(buffer), byteOffset, length,
                     [this](uint8_t* p, uint64_t off, uint32_t len, int& error) { return ReadBytes(p, off, len, error); });
}

int clCustomDiskObject::WriteAll(const void* buffer, uint64_t byteOffset, uint64_t length) {
  return TransferAll(static_cast<const uint8_t*>(buffer), byteOffset, length,
                     [this](const uint8_t* p, uint64_t off, uint32_t len, int& error) {
                       return WriteBytes(p, off, len, error);
                     });
}

int clCustomDiskObject::ReadSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!canRead) return kNotPermitted;
  return ReadAll(buffer, lba * bytesPerSector, count * bytesPerSector);
}

void clCustomDiskObject::OnSectorsRead(const void*, uint64_t, uint64_t) {}

int clCustomDiskObject::WriteSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!canWrite) return kNotPermitted;
  // The count test keeps an empty write at LBA 0 from touching a buffer that may hold no sector at
  // all.
  if (lba == 0 && diskSignature != 0 && count > 0) Put32(static_cast<uint8_t*>(buffer) + 440, diskSignature);
  return WriteAll(buffer, lba * bytesPerSector, count * bytesPerSector);
}

int clCustomDiskObject::ClearSectors(uint64_t lba, uint64_t count) {
  if (!canWrite) return kNotPermitted;
  // Each chunk goes through the virtual WriteSectors, so an override of it also handles the zeroed
  // sectors.
  return ClearInChunks(bytesPerSector, lba, count,
                       [this](uint8_t* p, uint64_t l, uint64_t n) { return WriteSectors(p, l, n); });
}

int clCustomDiskObject::DeleteLayout() { return kNotPermitted; }
int clCustomDiskObject::SetLayout(const uint8_t*, int, uint32_t) { return kNotPermitted; }
int clCustomDiskObject::EndWrite(bool) { return kNotPermitted; }

// A result of 0 can mean a failure or a disk that has no signature; only the log tells the two
// apart.
uint32_t ReadDiskSignature(clCustomDiskObject& disk) {
  std::unique_ptr<uint8_t[]> sector(new (std::nothrow) uint8_t[disk.bytesPerSector ? disk.bytesPerSector : 512]);
  if (!sector) {
    LogErrorCode("ReadDiskSignature alloc fail", kNoMemory);
    return 0;
  }
  int r = disk.ReadSectors(sector.get(), 0, 1);
  if (r != 0) {
    LogErrorCode("ReadDiskSignature read fail", r);
    return 0;
  }
  return Get32(sector.get() + 440);
}

}  // namespace korv
