// SPDX-License-Identifier: GPL-3.0-or-later
// The raw strategy: copies every sector of the partition.
#pragma once
#include <memory>

#include "engine/cldrivecloneprocess.h"

namespace korv {

class clUnknownDriveClone : public clCustomDriveClone {
 public:
  // None when the source has no sectors. Resets both geometries to the raw form.
  static std::unique_ptr<clCustomDriveClone> Create(clDriveCloneProcess* process);
  int Clone() override;
  void DumpDetails() override;

 private:
  explicit clUnknownDriveClone(clDriveCloneProcess* p) : clCustomDriveClone(p) {}
};

}  // namespace korv
