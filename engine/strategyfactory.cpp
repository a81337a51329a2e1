#include "engine/strategyfactory.h"

#include "engine/clunknowndriveclone.h"
#include "engine/fat/clcustomfatdrivefoldersclone.h"
#include "engine/ntfs/clntfsdrivefoldersclone.h"

namespace korv {

std::unique_ptr<clCustomDriveClone> NewStrategyForKind(clDriveCloneProcess* process, FsKind kind) {
  switch (kind) {
    // The file-level FAT and NTFS strategies are not wired in yet: those volumes are copied
    // sector by sector and keep their full size.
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
