// SPDX-License-Identifier: GPL-3.0-or-later
// The disk clone process: owns the source proxy, the target fan-out and the partition processes
// of one run, and drives the run (layout removal, strategies, copy, boot track, new layout).
#pragma once
#include <memory>
#include <vector>

#include "engine/clclonesourcedisk.h"
#include "engine/clclonetargetdisk.h"
#include "engine/cldrivecloneprocess.h"
#include "engine/clstep.h"

namespace korv {

class clCustomDiskCloneProcess {
 public:
  clCustomDiskCloneProcess() = default;
  clCustomDiskCloneProcess(const clCustomDiskCloneProcess&) = delete;
  clCustomDiskCloneProcess& operator=(const clCustomDiskCloneProcess&) = delete;
  virtual ~clCustomDiskCloneProcess();

  virtual int ReadSource(void* buffer, uint64_t lba, uint64_t count);
  virtual int WriteTarget(void* buffer, uint64_t lba, uint64_t count);
  virtual void OnCopyStart() {}
  virtual void OnCopyEnd() {}
  virtual void OnPrepare() {}

  bool copySignature = true;
  // Target partition alignment in bytes (0: packed; see MapSource::alignBytes).
  uint64_t alignBytes = 0;
  std::unique_ptr<clCloneSourceDisk> source;
  std::unique_ptr<clCloneTargetDisk> target;
  clStep* step = nullptr;  // the run's root step, not owned
  std::vector<std::unique_ptr<clDriveCloneProcess>> processes;  // entries may be empty
  std::vector<std::unique_ptr<clCustomDriveClone>> strategies;  // parallel to processes
};

class clDiskCloneProcess : public clCustomDiskCloneProcess {
 public:
  // The whole run; false when it failed (errors are in the log).
  bool Run();
  // Writes "Korvanthel.NDM" of the metadata that was read, when a strategy asked for it.
  void WriteDetailsImage(const std::string& path);
  // The same as the file `name` inside the open folder `folderFd` (the run's result folder, which
  // belongs to the user): never written through a link (clFileDiskObject::CreateAt); a refusal is
  // an error line naming `displayPath`.
  void WriteDetailsImageAt(int folderFd, const std::string& name, const std::string& displayPath);

  bool CreateCopyObjects();
  void PlanTotals();
  bool CopyAll();
  bool UpdateLoader();
  int WriteLayout(uint32_t signature);
};

}  // namespace korv
