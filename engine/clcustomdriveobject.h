// SPDX-License-Identifier: GPL-3.0-or-later
// A view on one partition: sectors are addressed relative to the partition start, and the view
// carries the partition's file-system geometry.
#pragma once
#include <cstdint>

#include "engine/fsgeometry.h"

namespace korv {

class clCustomDriveObject {
 public:
  clCustomDriveObject() = default;
  clCustomDriveObject(const clCustomDriveObject&) = delete;
  clCustomDriveObject& operator=(const clCustomDriveObject&) = delete;
  virtual ~clCustomDriveObject() = default;

  virtual uint32_t ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error);
  virtual int ReadAll(void* buffer, uint64_t byteOffset, uint64_t length);
  virtual uint32_t WriteBytes(const void* buffer, uint64_t byteOffset, uint32_t length, int& error);
  virtual int WriteAll(const void* buffer, uint64_t byteOffset, uint64_t length);
  // -1 unless canRead; else ReadAll at lba x bytesPerSector.
  virtual int ReadSectors(void* buffer, uint64_t lba, uint64_t count);
  // -1 unless canWrite; else WriteAll.
  virtual int WriteSectors(void* buffer, uint64_t lba, uint64_t count);
  // WriteSectors whose failure the caller reports itself (see clCustomDiskObject).
  virtual int TryWriteSectors(void* buffer, uint64_t lba, uint64_t count) { return WriteSectors(buffer, lba, count); }
  // Zero-fills in chunks of at most 1 MiB ("ClearSectors alloc fail" on allocation failure).
  virtual int ClearSectors(uint64_t lba, uint64_t count);
  // Bytes this partition contributes to the progress totals.
  virtual uint64_t GetCopySize();
  virtual uint32_t GetHeads();
  virtual uint32_t GetDiskSignature();

  bool canRead = false;
  bool canWrite = false;
  FsGeometry geometry;
  uint64_t partitionStart = 0;
  char driveLetter = 0;  // 0 = none
  FsKind fsKind = kFsNone;
  uint32_t lastCluster = 0;  // highest cluster number the source FAT can hold (FAT strategies)
  uint8_t biosDrive = 0x80;
};

}  // namespace korv
