#include "engine/clcustomdiskobject.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/transferbuffer.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

uint32_t clCustomDiskObject::ReadBytes(void*, uint64_t, uint32_t, int& error) {
  error = kNotPermitted;
  return 0;
}

uint32_t clCustomDiskObject::WriteBytes(const void*, uint64_t, uint32_t, int& error) {
  error = kNotPermitted;
  return 0;
}

int clCustomDiskObject::ReadAll(void* buffer, uint64_t byteOffset, uint64_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    int error = 0;
    uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(length, 0x80000000u));
    uint32_t n = ReadBytes(p, byteOffset, ask, error);
    if (error != 0) return error;
    if (n == 0) return kHandleEof;  // no progress: the device ended early
    p += n;
    byteOffset += n;
    length -= n;
  }
  return 0;
}

int clCustomDiskObject::WriteAll(const void* buffer, uint64_t byteOffset, uint64_t length) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    int error = 0;
    uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(length, 0x80000000u));
    uint32_t n = WriteBytes(p, byteOffset, ask, error);
    if (error != 0) return error;
    if (n == 0) return kHandleEof;
    p += n;
    byteOffset += n;
    length -= n;
  }
  return 0;
}

int clCustomDiskObject::ReadSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!canRead) return kNotPermitted;
  return ReadAll(buffer, lba * bytesPerSector, count * bytesPerSector);
}

void clCustomDiskObject::OnSectorsRead(const void*, uint64_t, uint64_t) {}

int clCustomDiskObject::WriteSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!canWrite) return kNotPermitted;
  if (lba == 0 && diskSignature != 0 && count > 0) Put32(static_cast<uint8_t*>(buffer) + 440, diskSignature);
  return WriteAll(buffer, lba * bytesPerSector, count * bytesPerSector);
}

int clCustomDiskObject::ClearSectors(uint64_t lba, uint64_t count) {
  if (!canWrite) return kNotPermitted;
  if (count == 0) return 0;
  uint64_t bytes = std::min<uint64_t>(count * bytesPerSector, kMaxTransfer);
  if (!AllocDataBuffer(bytes)) {
    LogError("ClearSectors alloc fail");
    return kNoMemory;
  }
  uint64_t chunk = bytes / bytesPerSector;
  uint64_t done = 0;
  while (done < count) {
    uint64_t n = std::min(chunk, count - done);
    // The buffer is scratch: zero it again before every write, since a signature stamp at LBA 0
    // may have changed it.
    std::memset(TransferBuffer(), 0, n * bytesPerSector);
    int r = WriteSectors(TransferBuffer(), lba + done, n);
    if (r != 0) return r;
    done += n;
  }
  return 0;
}

int clCustomDiskObject::DeleteLayout() { return kNotPermitted; }
int clCustomDiskObject::SetLayout(const uint8_t*, int, uint32_t) { return kNotPermitted; }
int clCustomDiskObject::EndWrite(bool) { return kNotPermitted; }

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
