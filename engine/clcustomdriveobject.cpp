#include "engine/clcustomdriveobject.h"

#include <algorithm>
#include <cstring>

#include "engine/clcustomdiskobject.h"
#include "engine/transferbuffer.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

uint32_t clCustomDriveObject::ReadBytes(void*, uint64_t, uint32_t, int& error) {
  error = kNotPermitted;
  return 0;
}

uint32_t clCustomDriveObject::WriteBytes(const void*, uint64_t, uint32_t, int& error) {
  error = kNotPermitted;
  return 0;
}

int clCustomDriveObject::ReadAll(void* buffer, uint64_t byteOffset, uint64_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    int error = 0;
    uint32_t n = ReadBytes(p, byteOffset, static_cast<uint32_t>(std::min<uint64_t>(length, 0x80000000u)), error);
    if (error != 0) return error;
    if (n == 0) return kHandleEof;
    p += n;
    byteOffset += n;
    length -= n;
  }
  return 0;
}

int clCustomDriveObject::WriteAll(const void* buffer, uint64_t byteOffset, uint64_t length) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    int error = 0;
    uint32_t n = WriteBytes(p, byteOffset, static_cast<uint32_t>(std::min<uint64_t>(length, 0x80000000u)), error);
    if (error != 0) return error;
    if (n == 0) return kHandleEof;
    p += n;
    byteOffset += n;
    length -= n;
  }
  return 0;
}

int clCustomDriveObject::ReadSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!canRead) return kNotPermitted;
  return ReadAll(buffer, lba * geometry.bytesPerSector, count * geometry.bytesPerSector);
}

int clCustomDriveObject::WriteSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!canWrite) return kNotPermitted;
  return WriteAll(buffer, lba * geometry.bytesPerSector, count * geometry.bytesPerSector);
}

int clCustomDriveObject::ClearSectors(uint64_t lba, uint64_t count) {
  if (!canWrite) return kNotPermitted;
  if (count == 0) return 0;
  uint32_t bps = geometry.bytesPerSector;
  uint64_t bytes = std::min<uint64_t>(count * bps, kMaxTransfer);
  if (!AllocDataBuffer(bytes)) {
    LogError("ClearSectors alloc fail");
    return kNoMemory;
  }
  uint64_t chunk = bytes / bps, done = 0;
  while (done < count) {
    uint64_t n = std::min(chunk, count - done);
    std::memset(TransferBuffer(), 0, n * bps);
    int r = WriteSectors(TransferBuffer(), lba + done, n);
    if (r != 0) return r;
    done += n;
  }
  return 0;
}

uint64_t clCustomDriveObject::GetCopySize() { return geometry.totalSectors * geometry.bytesPerSector; }
uint32_t clCustomDriveObject::GetHeads() { return 0; }
uint32_t clCustomDriveObject::GetDiskSignature() { return 0; }

}  // namespace korv
