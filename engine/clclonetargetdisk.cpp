#include "engine/clclonetargetdisk.h"

#include <string>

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

template <typename Op>
int clCloneTargetDisk::InTurn(Op op, const char* action, const char* end, uint64_t lba, uint64_t count) {
  const auto fail = [&](const std::string& device, int r) {
    writeFailed_ = true;
    LogErrorCode(Format("%s %s, LBA=[%llu], Count=[%llu]%s", device.c_str(), action,
                        static_cast<unsigned long long>(lba), static_cast<unsigned long long>(count), end),
                 r);
    return r;
  };
  for (int i = 0; i < 2; ++i) {
    if (!disks_[i]) continue;
    if (int r = op(*disks_[i]); r != 0) return fail(Format("Target Disk [%i]", i), r);
  }
  if (image_) {
    if (int r = op(*image_); r != 0) return fail("Target ImageFile", r);
  }
  return 0;
}

int clCloneTargetDisk::WriteSectors(void* buffer, uint64_t lba, uint64_t count) {
  return InTurn([&](clCustomDiskObject& d) { return d.WriteSectors(buffer, lba, count); }, "Write fail", "", lba, count);
}

int clCloneTargetDisk::ClearSectors(uint64_t lba, uint64_t count) {
  return InTurn([&](clCustomDiskObject& d) { return d.ClearSectors(lba, count); }, "Clear fail", ".", lba, count);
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
