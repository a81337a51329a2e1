// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a volume holds a Windows installation's system hive.
#pragma once

namespace korv {

class clCustomDriveObject;

// True when "\Windows\System32\Config\System" exists on the volume (FAT or NTFS, read through
// the view; names compare case-insensitively).
bool VolumeHoldsWindowsHive(clCustomDriveObject& view);

}  // namespace korv
