// SPDX-License-Identifier: GPL-3.0-or-later
// Per-run fan-out device: up to two target disks plus an optional target image, written in one
// pass. The geometry is the smaller target disk's (or set by the creator for an image only). A GPT
// is written to every target with the smaller disk's geometry; when the layout is set, a larger
// disk gets its own headers: the same entries, its backup array and header at its own last
// sectors, AlternateLBA and LastUsableLBA of its own size, CRCs computed for it.
#pragma once
#include <memory>

#include "engine/clcustomdiskobject.h"

namespace korv {

class clCloneTargetDisk : public clCustomDiskObject {
 public:
  clCloneTargetDisk();
  ~clCloneTargetDisk() override;

  // Slot 0 or 1; the disk must be open for writing. Recomputes the geometry.
  void SetDisk(int slot, std::unique_ptr<clCustomDiskObject> disk);
  void SetImage(std::unique_ptr<clCustomDiskObject> image);
  clCustomDiskObject* Disk(int slot) const { return disks_[slot].get(); }
  clCustomDiskObject* Image() const { return image_.get(); }
  bool HasAnyDisk() const { return disks_[0] || disks_[1]; }
  // True once a write or clear of any target failed during the run.
  bool WriteFailed() const { return writeFailed_; }

  int ReadSectors(void* buffer, uint64_t lba, uint64_t count) override;
  int WriteSectors(void* buffer, uint64_t lba, uint64_t count) override;
  // Each target in turn as WriteSectors, stopping at the first failure, which is neither logged
  // nor counted as a failed write: the caller writes the pieces again one by one through
  // WriteSectors, which reports the piece that fails.
  int TryWriteSectors(void* buffer, uint64_t lba, uint64_t count) override;
  int ClearSectors(uint64_t lba, uint64_t count) override;
  int DeleteLayout() override;
  int SetLayout(const uint8_t* entries, int entryCount, uint32_t signature) override;
  int EndWrite(bool success) override;
  bool StoresPackedBlocks() const override { return image_ && image_->StoresPackedBlocks(); }

 private:
  // Runs op on each target disk, then the image, and stops at the first failure: its result,
  // and in `failed` the disk slot that failed or kImageSlot.
  static constexpr int kImageSlot = 2;
  template <typename Op>
  int FirstFailure(Op op, int& failed);
  // FirstFailure whose failure is logged as "<device> <action>, LBA=[..], Count=[..]<end>" and
  // marks the write failed.
  template <typename Op>
  int InTurn(Op op, const char* action, const char* end, uint64_t lba, uint64_t count);
  template <typename Op>
  int ForAll(Op op);
  // Rewrites the GPT of target disk `slot` (larger than the fan-out's geometry) for its own size:
  // the backup header and array at its end, the primary header pointing there, and the backup
  // written for the smaller size cleared.
  int FinishDiskGpt(int slot);
  std::unique_ptr<clCustomDiskObject> disks_[2];
  std::unique_ptr<clCustomDiskObject> image_;
  bool writeFailed_ = false;
};

}  // namespace korv
