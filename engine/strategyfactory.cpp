#include "engine/strategyfactory.h"

#include "engine/clunknowndriveclone.h"
#include "engine/fat/clcustomfatdrivefoldersclone.h"
#include "engine/ntfs/clntfsdrivefoldersclone.h"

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

}  // namespace korv
