// Read-only FAT volume reader (see volumereader.h).
#pragma once
#include <memory>

#include "engine/volumereader.h"

namespace korv {

std::unique_ptr<clVolumeReader> NewFatVolumeReader(clCustomDriveObject& view, int& error);

}  // namespace korv
