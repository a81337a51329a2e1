// SPDX-License-Identifier: GPL-3.0-or-later
// A whole clone job on in-memory disks, assembled the way the command line assembles it: a source
// disk with an MBR of raw, FAT and NTFS partitions, up to two target disks and a target image in a
// temporary folder. Every device stays inspectable after the run; transfers of the source and
// the target disks are counted on one StepCounter (for cancels at chosen steps).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/clfundrive.h"
#include "engine/cldiskcloneprocess.h"
#include "engine/clstep.h"
#include "tests/support/faultdisk.h"
#include "tests/support/memdisk.h"

namespace korv::test {

enum class PartContent { kRaw, kFat16, kNtfs, kBlank };

struct PartSpec {
  PartContent content;
  uint64_t start;    // source LBA
  uint64_t sectors;
};

// What a partition of the rig holds, for the tests' fault points.
struct PartFacts {
  uint64_t start = 0, sectors = 0;  // source extent
  uint64_t targetStart = 0, targetSectors = 0;  // after the job assembly
  // Source LBAs (absolute) of file-system structures, for fault points (0: not applicable).
  uint64_t fatLba = 0, rootLba = 0, folderLba = 0, fileDataLba = 0;
  uint64_t mftLba = 0, indexLba = 0;
};

class JobRig {
 public:
  // A source disk of `sectors` sectors with these partitions (MBR, in this order).
  JobRig(uint64_t sectors, const std::vector<PartSpec>& parts);
  ~JobRig();

  // Target disks (MemDisks owned by the rig) and the target image path (empty: none).
  MemDisk& AddTarget(uint64_t sectors);
  void UseImage(bool use) { useImage_ = use; }
  // Assembles the job (false when the assembly failed). Call once, after the targets are added.
  bool Build();
  // Runs the job as the command line does: Run, then the details image unless cancelled.
  bool Run();

  std::string Folder() const { return dir_; }
  std::string ImagePath() const { return dir_ + "/target.NDM"; }
  std::string DetailsPath() const { return dir_ + "/Korvanthel.NDM"; }
  // Allowed target write ranges (LBA, count): the table sectors before the first partition and
  // every target partition.
  std::vector<std::pair<uint64_t, uint64_t>> AllowedWrites() const;
  // True when the target partition j holds the source partition's sectors (raw comparison).
  bool RawCopied(const MemDisk& target, size_t j) const;
  bool FirstSectorZero(const MemDisk& target, size_t j) const;

  MemDisk source;
  StepCounter steps;
  std::unique_ptr<DiskRef> sourceRef;
  std::vector<std::unique_ptr<clFunDrive>> drives;
  std::vector<std::unique_ptr<MemDisk>> targets;
  std::vector<DiskRef*> targetRefs;  // owned by the job once built
  // Further target disks of any kind (after the MemDisks), handed to the job by Build.
  std::vector<std::unique_ptr<clCustomDiskObject>> otherTargets;
  std::vector<PartFacts> parts;
  clStep root;
  std::unique_ptr<clDiskCloneProcess> job;
  bool runResult = false;

 private:
  std::string dir_;
  bool useImage_ = false;
};

bool FileExists(const std::string& path);

}  // namespace korv::test
