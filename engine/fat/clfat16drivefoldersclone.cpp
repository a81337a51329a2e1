// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/fat/clfat16drivefoldersclone.h"

namespace korv {

// Runs the shared tree walk with 16-bit table entries; root copying and boot sector patching go to
// the base class's fixed-root routines, so the root takes no data clusters.
clFat16DriveFoldersClone::clFat16DriveFoldersClone(clDriveCloneProcess* p, const fat::FatVolumeFacts& facts,
                                                     uint64_t targetClusters)
    : clCustomFatDriveFoldersClone(p, fat::FatVariant::kFat16, facts, targetClusters) {}

int clFat16DriveFoldersClone::CloneRoot() { return CloneFixedRoot(); }

void clFat16DriveFoldersClone::PatchBootSector(uint8_t* reserved) { PatchFixedRootBootSector(reserved); }

}  // namespace korv
