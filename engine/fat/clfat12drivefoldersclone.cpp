// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/fat/clfat12drivefoldersclone.h"

namespace korv {

// Selects the 12-bit table format for the shared tree walk and forwards both variant hooks to the
// base class's fixed-root routines, because this root lies outside the cluster chains.
clFat12DriveFoldersClone::clFat12DriveFoldersClone(clDriveCloneProcess* p, const fat::FatVolumeFacts& facts,
                                                     uint64_t targetClusters)
    : clCustomFatDriveFoldersClone(p, fat::FatVariant::kFat12, facts, targetClusters) {}

int clFat12DriveFoldersClone::CloneRoot() { return CloneFixedRoot(); }

void clFat12DriveFoldersClone::PatchBootSector(uint8_t* reserved) { PatchFixedRootBootSector(reserved); }

}  // namespace korv
