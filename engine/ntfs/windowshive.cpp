// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/ntfs/windowshive.h"

#include <algorithm>
#include <vector>

#include "engine/clcustomdriveobject.h"
#include "engine/volumereader.h"
#include "platform/utf16.h"

namespace korv {

// Detects the file system from sector 0, lists the configuration folder with the matching reader
// and looks for a file, not a folder, named System. An unreadable sector, a reader that cannot be
// opened or a failed listing gives false too, so false does not prove that the hive is absent.
bool VolumeHoldsWindowsHive(clCustomDriveObject& view) {
  const uint32_t bps = std::max<uint32_t>(view.geometry.bytesPerSector ? view.geometry.bytesPerSector : 512, 512);
  std::vector<uint8_t> boot(bps);
  if (view.ReadSectors(boot.data(), 0, 1) != 0) return false;
  int error = 0;
  std::unique_ptr<clVolumeReader> reader = OpenVolumeReader(view, DetectFsKind(boot.data()), error);
  if (!reader) return false;
  std::vector<VolumeDirItem> items;
  if (reader->ListFolder(u"\\Windows\\System32\\Config", items) != 0) return false;
  for (const VolumeDirItem& it : items)
    if (!it.IsFolder() && EqualsNoCase(it.name, u"System")) return true;
  return false;
}

}  // namespace korv
