// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/clclonesourcedrive.h"

#include <algorithm>

#include "engine/clclonesourcedisk.h"
#include "engine/sourcevolume.h"
#include "platform/errors.h"

namespace korv {

// The volume record is not owned and outlives this view, so it is reset only when this run opened
// a snapshot device on it.
clCloneSourceDrive::~clCloneSourceDrive() {
  if (snapshotAssigned && volume) volume->ResetVolume();
}

uint32_t clCloneSourceDrive::ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error) {
  error = 0;
  if (!volume || !disk || geometry.bytesPerSector == 0) {
    error = kNoDevice;
    return 0;
  }
  // A longer request is cut to kMaxTransfer and still succeeds, so the caller must go on from the
  // returned count. A failed read returns 0 with the error set.
  length = std::min(length, kMaxTransfer);
  error = volume->DriveRead(buffer, byteOffset, length);
  return error == 0 ? length : 0;
}

int clCloneSourceDrive::ReadSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!canRead) return kNotPermitted;
  if (!disk || !volume) return kNoDevice;
  if (!volume->VolumeHandleOpen()) {
    // The proxy mirrors what it reads itself.
    return disk->ReadSectors(buffer, partitionStart + lba, count);
  }
  // The volume counts bytes from the partition start, the proxy sectors from the disk start. With
  // partitionStart 2048 and 512-byte sectors, lba 16 is volume byte 8192 and disk sector 2064.
  // This read bypasses the proxy, so it is reported to it by hand; doing so in the branch above
  // would mirror it twice.
  int r = ReadAll(buffer, lba * geometry.bytesPerSector, count * geometry.bytesPerSector);
  if (r == 0) disk->OnSectorsRead(buffer, partitionStart + lba, count);
  return r;
}

uint64_t clCloneSourceDrive::GetCopySize() {
  return volume ? volume->MinimumCopySizeWithoutSystemFiles() : clCustomDriveObject::GetCopySize();
}

uint32_t clCloneSourceDrive::GetHeads() { return disk ? disk->heads : 0; }
uint32_t clCloneSourceDrive::GetDiskSignature() { return disk ? disk->diskSignature : 0; }

// Sets two marks: readFailed for this partition and detailsWanted on the proxy for the whole run.
void clCloneSourceDrive::MarkReadFailed() {
  readFailed = true;
  if (disk) disk->detailsWanted = true;
}

}  // namespace korv
