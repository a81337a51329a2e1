// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/clcustomdriveobject.h"

#include <algorithm>
#include <cstring>

#include "engine/clcustomdiskobject.h"
#include "engine/transferbuffer.h"
#include "engine/transferloop.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

// Sector access to one partition, layered like the disk object: permission check, LBA to byte
// offset, then a loop over the virtual byte transfer. Offsets passed down are relative to the
// partition, since partitionStart is not added here; a subclass must apply it in its byte transfer
// or override the sector calls.
uint32_t clCustomDriveObject::ReadBytes(void*, uint64_t, uint32_t, int& error) {
  error = kNotPermitted;
  return 0;
}

uint32_t clCustomDriveObject::WriteBytes(const void*, uint64_t, uint32_t, int& error) {
  error = kNotPermitted;
  return 0;
}

int clCustomDriveObject::ReadAll(void* buffer, uint64_t byteOffset, uint64_t length) {
  return TransferAll(static_cast<uint8_t*>(buffer), byteOffset, length,
                     [this](uint8_t* p, uint64_t off, uint32_t len, int& error) { return ReadBytes(p, off, len, error); });
}

int clCustomDriveObject::WriteAll(const void* buffer, uint64_t byteOffset, uint64_t length) {
  return TransferAll(static_cast<const uint8_t*>(buffer), byteOffset, length,
                     [this](const uint8_t* p, uint64_t off, uint32_t len, int& error) {
                       return WriteBytes(p, off, len, error);
                     });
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
  return ClearInChunks(geometry.bytesPerSector, lba, count,
                       [this](uint8_t* p, uint64_t l, uint64_t n) { return WriteSectors(p, l, n); });
}

// Counts the whole geometry, used or free sectors alike. PlanTotals adds this figure to both the
// read and the write total, so a view whose strategy moves fewer bytes has to override it for the
// progress to add up.
uint64_t clCustomDriveObject::GetCopySize() { return geometry.totalSectors * geometry.bytesPerSector; }
// 0 means that no disk is known behind the view, as in clDiskDriveObject without a disk.
uint32_t clCustomDriveObject::GetHeads() { return 0; }
uint32_t clCustomDriveObject::GetDiskSignature() { return 0; }

}  // namespace korv
