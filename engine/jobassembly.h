// SPDX-License-Identifier: GPL-3.0-or-later
// Turns a selection (source disk, source volumes, target disks and image) into one disk clone
// process with a partition clone process per copied partition.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/cldiskcloneprocess.h"
#include "engine/leaveout.h"

namespace korv {

class clSourceVolume;

struct CloneJobInput {
  // The selected source disk with its layout loaded (not owned; must outlive the job).
  clCustomDiskObject* sourceDisk = nullptr;
  // One record per used source layout entry (not owned).
  std::vector<clSourceVolume*> volumes;
  // Up to two target disks, open for reading and writing; handed over to the job.
  std::vector<std::unique_ptr<clCustomDiskObject>> targetDisks;
  // Target image path (may be empty).
  std::string targetImagePath;
  // The run's root step (not owned).
  clStep* rootStep = nullptr;
  // Facts for the leave-out lists (system folders, result folder).
  LeaveOutContext leaveOutBase;
  // Target partition alignment in bytes (0: packed as the layout rules say).
  uint64_t alignBytes = 0;
};

// None after a logged failure ("Create Disk Process fail", "Create Source disk object fail",
// "Create Target disk object fail", "Create Drive Process fail").
std::unique_ptr<clDiskCloneProcess> CreateDiskProcess(CloneJobInput& input);

// A partition clone process of `disk` for one source volume: source view over the volume's
// sectors, target view on the disk's target (its start and size are set by the caller).
std::unique_ptr<clDriveCloneProcess> NewPartitionProcess(clDiskCloneProcess& disk, clSourceVolume& volume);

// The used entries of a layout, in layout order: (start LBA, sector count, GPT attributes).
struct UsedEntry {
  int index = 0;
  uint64_t startLba = 0;
  uint64_t sectors = 0;
  uint64_t gptAttributes = 0;
  uint8_t mbrType = 0;
};
std::vector<UsedEntry> UsedLayoutEntries(const clCustomDiskObject& disk);

}  // namespace korv
