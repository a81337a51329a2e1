// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/clclonesourcedisk.h"

#include "platform/errors.h"

namespace korv {

clCloneSourceDisk::clCloneSourceDisk(clCustomDiskObject* selected) : selected_(selected) {
  canRead = true;
  canWrite = false;
  if (!selected) return;
  layout = selected->layout;
  layoutKind = selected->layoutKind;
  entryCount = selected->entryCount;
  diskSignature = selected->diskSignature;
  heads = selected->heads;
  bytesPerSector = selected->bytesPerSector;
  totalSectors = selected->totalSectors;
  isSystemDisk = selected->isSystemDisk;
}

clCloneSourceDisk::~clCloneSourceDisk() {
  if (mirror_) mirror_->EndWrite(true);
}

int clCloneSourceDisk::ReadSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!selected_) return kNotPermitted;
  int r = selected_->ReadSectors(buffer, lba, count);
  if (r == 0 && mirror_) OnSectorsRead(buffer, lba, count);
  return r;
}

void clCloneSourceDisk::OnSectorsRead(const void* buffer, uint64_t lba, uint64_t count) {
  if (!mirror_) return;
  // The mirror stamps nothing: it has no disk signature of its own.
  mirror_->WriteSectors(const_cast<void*>(buffer), lba, count);
}

void clCloneSourceDisk::AttachMirror(std::unique_ptr<clCustomDiskObject> mirror) { mirror_ = std::move(mirror); }

std::unique_ptr<clCustomDiskObject> clCloneSourceDisk::DetachMirror() { return std::move(mirror_); }

}  // namespace korv
