// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/clclonesourcedisk.h"

#include <atomic>

#include "platform/errors.h"

namespace korv {

namespace {
// One counter for the whole process, shared by every proxy. It is atomic so that another thread
// can poll it during a read; relaxed order is enough because no other data depends on it.
std::atomic<uint64_t> g_detailsBytes{0};
}  // namespace

uint64_t DetailsBytesWritten() { return g_detailsBytes.load(std::memory_order_relaxed); }

// The copies are taken once, so later changes to the selected disk do not show here. With a null
// disk the geometry stays unset and ReadSectors returns kNotPermitted.
clCloneSourceDisk::clCloneSourceDisk(clCustomDiskObject* selected) : selected_(selected) {
  g_detailsBytes.store(0, std::memory_order_relaxed);  // a new job has written no details yet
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
  // A mirror still attached at the end is closed as a success; one that was detached is no longer
  // touched.
  if (mirror_) mirror_->EndWrite(true);
}

int clCloneSourceDisk::ReadSectors(void* buffer, uint64_t lba, uint64_t count) {
  if (!selected_) return kNotPermitted;
  int r = selected_->ReadSectors(buffer, lba, count);
  // Only a successful read is mirrored, so a partly filled buffer never reaches the details image.
  if (r == 0 && mirror_) OnSectorsRead(buffer, lba, count);
  return r;
}

// Also called by clCloneSourceDrive for reads that bypass this disk. A failed mirror write does
// not fail the read; its bytes are just not counted. Eight sectors of 512 bytes add 4096.
void clCloneSourceDisk::OnSectorsRead(const void* buffer, uint64_t lba, uint64_t count) {
  if (!mirror_) return;
  // The mirror stamps nothing: it has no disk signature of its own.
  if (mirror_->WriteSectors(const_cast<void*>(buffer), lba, count) == 0)
    g_detailsBytes.fetch_add(count * bytesPerSector, std::memory_order_relaxed);
}

void clCloneSourceDisk::AttachMirror(std::unique_ptr<clCustomDiskObject> mirror) {
  g_detailsBytes.store(0, std::memory_order_relaxed);
  mirror_ = std::move(mirror);
}

// The move leaves mirror_ null, so later reads are no longer mirrored and ending the image is up
// to the caller.
std::unique_ptr<clCustomDiskObject> clCloneSourceDisk::DetachMirror() { return std::move(mirror_); }

}  // namespace korv
