// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/fsgeometry.h"

#include <cstring>

namespace korv {

// Requires the 55 AA signature, then compares the names at their fixed offsets; the first match
// decides.
FsKind DetectFsKind(const uint8_t* b) {
  if (b[510] != 0x55 || b[511] != 0xAA) return kFsNone;
  if (std::memcmp(b + 54, "FAT16   ", 8) == 0) return kFsFat16;
  if (std::memcmp(b + 54, "FAT12   ", 8) == 0) return kFsFat12;
  if (std::memcmp(b + 82, "FAT32   ", 8) == 0) {
    // An encrypted volume can carry the FAT32 name too, so its own mark overrides it.
    if (std::memcmp(b + 3, "-FVE-FS-", 8) == 0) return kFsOther;
    return kFsFat32;
  }
  if (std::memcmp(b + 3, "EXFAT   ", 8) == 0) return kFsExFat;
  if (std::memcmp(b + 3, "NTFS    ", 8) == 0) return kFsNtfs;
  return kFsOther;
}

}  // namespace korv
