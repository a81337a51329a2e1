// SPDX-License-Identifier: GPL-3.0-or-later
// A partition on a disk object: the target side of every partition clone. Writes and clears
// beyond geometry.totalSectors (when set) are refused with 27.
#pragma once
#include "engine/clcustomdriveobject.h"

namespace korv {

class clCustomDiskObject;

class clDiskDriveObject : public clCustomDriveObject {
 public:
  clDiskDriveObject() = default;
  explicit clDiskDriveObject(clCustomDiskObject* d) : disk(d) {}

  int ReadSectors(void* buffer, uint64_t lba, uint64_t count) override;
  int WriteSectors(void* buffer, uint64_t lba, uint64_t count) override;
  int TryWriteSectors(void* buffer, uint64_t lba, uint64_t count) override;
  int ClearSectors(uint64_t lba, uint64_t count) override;
  uint32_t GetHeads() override;
  uint32_t GetDiskSignature() override;

  clCustomDiskObject* disk = nullptr;  // not owned

 private:
  bool Inside(uint64_t lba, uint64_t count) const;
};

}  // namespace korv
