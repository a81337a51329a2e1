// SPDX-License-Identifier: GPL-3.0-or-later
// The FAT32 file-level strategy: the root directory is a cluster chain (always the first
// allocation, cluster 2, on the target), 32-bit allocation entries, FSInfo and a backup boot
// sector in the reserved area.
#pragma once
#include "engine/fat/clcustomfatdrivefoldersclone.h"

namespace korv {

class clFat32DriveFoldersClone : public clCustomFatDriveFoldersClone {
 public:
  clFat32DriveFoldersClone(clDriveCloneProcess* p, const fat::FatVolumeFacts& facts, uint64_t targetClusters);

  uint32_t FirstCluster(const uint8_t* shortEntry) const override;

 protected:
  int CloneRoot() override;
  void PatchBootSector(uint8_t* reserved) override;
};

}  // namespace korv
