// SPDX-License-Identifier: GPL-3.0-or-later
// A source partition of a run: read through its volume device when one is open, else through
// the source disk proxy. Every successful read is reported to the proxy (for the details image).
#pragma once
#include "engine/clcustomdriveobject.h"

namespace korv {

class clCloneSourceDisk;
class clSourceVolume;

class clCloneSourceDrive : public clCustomDriveObject {
 public:
  clCloneSourceDrive() = default;
  ~clCloneSourceDrive() override;

  // A DriveRead of at most 1 MiB at a byte offset inside the partition.
  uint32_t ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error) override;
  int ReadSectors(void* buffer, uint64_t lba, uint64_t count) override;
  uint64_t GetCopySize() override;
  uint32_t GetHeads() override;
  uint32_t GetDiskSignature() override;

  clCloneSourceDisk* disk = nullptr;  // the run's source proxy, not owned
  clSourceVolume* volume = nullptr;   // the device layer's record, not owned
  int snapshotIndex = -1;
  bool readFailed = false;
  bool snapshotAssigned = false;  // a snapshot device was opened for this run

  // Marks a metadata read or conversion failure: the run then writes a details image.
  void MarkReadFailed();
};

}  // namespace korv
