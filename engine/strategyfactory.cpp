// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/strategyfactory.h"

#include "engine/cldrivecloneprocess.h"
#include "engine/clunknowndriveclone.h"
#include "engine/fat/clcustomfatdrivefoldersclone.h"
#include "engine/ntfs/clntfsdrivefoldersclone.h"
#include "engine/sourcevolume.h"

namespace korv {

std::unique_ptr<clCustomDriveClone> NewStrategyForKind(clDriveCloneProcess* process, FsKind kind) {
  switch (kind) {
    // FAT and NTFS are copied file by file into a rebuilt file system; exFAT and everything
    // unrecognised sector by sector.
    case kFsFat12:
    case kFsFat16:
    case kFsFat32:
      return clCustomFatDriveFoldersClone::Create(process);
    case kFsNtfs:
      return clNtfsDriveFoldersClone::Create(process);
    case kFsExFat:
    case kFsOther:
      return clUnknownDriveClone::Create(process);
    default:
      return nullptr;
  }
}

std::unique_ptr<clCustomDriveClone> NewStrategyForPartition(clDriveCloneProcess* process) {
  if (!process || !process->source || !process->target) return nullptr;
  clCloneSourceDrive& source = *process->source;
  if (source.volume && source.volume->Kind() == kFsOther) return clUnknownDriveClone::Create(process);
  // A raw copy never shrinks, so it stands in only where the mapping kept the whole partition.
  if (process->CloneProcessReadBootData() != 0 &&
      process->target->geometry.totalSectors >= source.geometry.totalSectors)
    return clUnknownDriveClone::Create(process);
  return CreateDriveClone(process);
}

}  // namespace korv
