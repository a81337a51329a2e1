// SPDX-License-Identifier: GPL-3.0-or-later
// The FAT16 file-level strategy: a fixed root directory area and 16-bit allocation entries.
#pragma once
#include "engine/fat/clcustomfatdrivefoldersclone.h"

namespace korv {

class clFat16DriveFoldersClone : public clCustomFatDriveFoldersClone {
 public:
  clFat16DriveFoldersClone(clDriveCloneProcess* p, const fat::FatVolumeFacts& facts, uint64_t targetClusters);

 protected:
  int CloneRoot() override;
  void PatchBootSector(uint8_t* reserved) override;
};

}  // namespace korv
