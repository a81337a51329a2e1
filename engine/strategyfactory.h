// SPDX-License-Identifier: GPL-3.0-or-later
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

// The strategy of one partition of a disk run. A partition whose file system the source volume
// did not recognise (kind 255, which is also what a volume with an unreadable boot sector
// reports) is copied sector by sector without its boot sector being read first; a recognised one
// whose boot sector cannot be read now is copied sector by sector too when its target partition
// holds the whole source partition. Either way the raw copy meets the unreadable sectors and
// reports them, and the other partitions of the run are still copied. Every other partition gets
// CreateDriveClone's strategy; none when that fails (already logged; the disk run then stops, as
// it does for a shrunk partition whose boot sector cannot be read).
std::unique_ptr<clCustomDriveClone> NewStrategyForPartition(clDriveCloneProcess* process);

}  // namespace korv
