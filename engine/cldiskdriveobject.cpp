// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/cldiskdriveobject.h"

#include "engine/clcustomdiskobject.h"
#include "platform/errors.h"

namespace korv {

// Adds partitionStart to partition-relative sectors and passes each call on to the disk object. A
// missing permission flag or a null disk gives kNotPermitted before anything else is looked at;
// writes and clears must then also pass Inside, or they give kBeyondEnd.
int clDiskDriveObject::ReadSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!canRead || !disk) return kNotPermitted;
  return disk->ReadSectors(buffer, partitionStart + lba, count);
}

// A write must stay inside the partition: no strategy may touch a neighbour.
bool clDiskDriveObject::Inside(uint64_t lba, uint64_t count) const {
  // The count is compared with what is left after lba, because lba + count could overflow. With
  // 1000 sectors, lba 990 accepts a count of 10 and refuses 11. A total of 0 means no size is set.
  return geometry.totalSectors == 0 || (lba <= geometry.totalSectors && count <= geometry.totalSectors - lba);
}

int clDiskDriveObject::WriteSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!canWrite || !disk) return kNotPermitted;
  if (!Inside(lba, count)) return kBeyondEnd;
  return disk->WriteSectors(buffer, partitionStart + lba, count);
}

int clDiskDriveObject::TryWriteSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!canWrite || !disk) return kNotPermitted;
  if (!Inside(lba, count)) return kBeyondEnd;
  return disk->TryWriteSectors(buffer, partitionStart + lba, count);
}

int clDiskDriveObject::ClearSectors(uint64_t lba, uint64_t count) {
  if (!canWrite || !disk) return kNotPermitted;
  if (!Inside(lba, count)) return kBeyondEnd;
  return disk->ClearSectors(partitionStart + lba, count);
}

uint32_t clDiskDriveObject::GetHeads() { return disk ? disk->heads : 0; }
uint32_t clDiskDriveObject::GetDiskSignature() { return disk ? disk->diskSignature : 0; }

}  // namespace korv
