#include "engine/clclonetargetdisk.h"

#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

clCloneTargetDisk::clCloneTargetDisk() {
  canRead = true;
  canWrite = true;
}

clCloneTargetDisk::~clCloneTargetDisk() = default;

void clCloneTargetDisk::SetDisk(int slot, std::unique_ptr<clCustomDiskObject> disk) {
  disks_[slot] = std::move(disk);
  // Geometry of the target disk with the smaller capacity (the first on a tie).
  clCustomDiskObject* pick = nullptr;
  for (auto& d : disks_) {
    if (!d) continue;
    if (!pick || d->CapacityBytes() < pick->CapacityBytes()) pick = d.get();
  }
  if (pick) {
    heads = pick->heads;
    bytesPerSector = pick->bytesPerSector;
    totalSectors = pick->totalSectors;
  }
}

void clCloneTargetDisk::SetImage(std::unique_ptr<clCustomDiskObject> image) { image_ = std::move(image); }

int clCloneTargetDisk::ReadSectors(void* buffer, uint64_t lba, uint64_t count) {
  int last = kNoDevice;
  for (auto& d : disks_) {
    if (!d) continue;
    last = d->ReadSectors(buffer, lba, count);
    if (last == 0) return 0;
  }
  if (image_) return image_->ReadSectors(buffer, lba, count);
  return last;
}

int clCloneTargetDisk::WriteSectors(void* buffer, uint64_t lba, uint64_t count) {
  for (int i = 0; i < 2; ++i) {
    if (!disks_[i]) continue;
    int r = disks_[i]->WriteSectors(buffer, lba, count);
    if (r != 0) {
      writeFailed_ = true;
      LogErrorCode(Format("Target Disk [%i] Write fail, LBA=[%llu], Count=[%llu]", i,
                          static_cast<unsigned long long>(lba), static_cast<unsigned long long>(count)),
                   r);
      return r;
    }
  }
  if (image_) {
    int r = image_->WriteSectors(buffer, lba, count);
    if (r != 0) {
      writeFailed_ = true;
      LogErrorCode(Format("Target ImageFile Write fail, LBA=[%llu], Count=[%llu]",
                          static_cast<unsigned long long>(lba), static_cast<unsigned long long>(count)),
                   r);
      return r;
    }
  }
  return 0;
}

int clCloneTargetDisk::ClearSectors(uint64_t lba, uint64_t count) {
  for (int i = 0; i < 2; ++i) {
    if (!disks_[i]) continue;
    int r = disks_[i]->ClearSectors(lba, count);
    if (r != 0) {
      writeFailed_ = true;
      LogErrorCode(Format("Target Disk [%i] Clear fail, LBA=[%llu], Count=[%llu].", i,
                          static_cast<unsigned long long>(lba), static_cast<unsigned long long>(count)),
                   r);
      return r;
    }
  }
  if (image_) {
    int r = image_->ClearSectors(lba, count);
    if (r != 0) {
      writeFailed_ = true;
      LogErrorCode(Format("Target ImageFile Clear fail, LBA=[%llu], Count=[%llu].",
                          static_cast<unsigned long long>(lba), static_cast<unsigned long long>(count)),
                   r);
      return r;
    }
  }
  return 0;
}

template <typename Op>
int clCloneTargetDisk::ForAll(Op op) {
  int remembered = 0;
  for (auto& d : disks_) {
    if (!d) continue;
    int r = op(*d);
    if (r != 0) remembered = r;
  }
  if (image_) {
    int r = op(*image_);
    if (r != 0) return r;
  }
  return remembered;
}

int clCloneTargetDisk::DeleteLayout() {
  return ForAll([](clCustomDiskObject& d) { return d.DeleteLayout(); });
}

int clCloneTargetDisk::SetLayout(const uint8_t* entries, int entryCount, uint32_t signature) {
  if (signature != 0) diskSignature = signature;
  return ForAll([&](clCustomDiskObject& d) { return d.SetLayout(entries, entryCount, signature); });
}

int clCloneTargetDisk::EndWrite(bool success) {
  return ForAll([&](clCustomDiskObject& d) { return d.EndWrite(success); });
}

}  // namespace korv
