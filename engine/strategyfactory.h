// Maps a file-system kind to its copy strategy.
#pragma once
#include <memory>

#include "engine/fsgeometry.h"

namespace korv {

class clCustomDriveClone;
class clDriveCloneProcess;

// FAT12/16/32 and NTFS get their file-level strategies; exFAT and unrecognised kinds the raw
// strategy; any other kind none. A strategy whose geometry cannot be set up is none as well.
std::unique_ptr<clCustomDriveClone> NewStrategyForKind(clDriveCloneProcess* process, FsKind kind);

}  // namespace korv
