#include "engine/ntfs/ntfsvolumereader.h"

#include "platform/errors.h"

namespace korv {

// Not available yet: callers treat the volume's space as unknown.
std::unique_ptr<clVolumeReader> NewNtfsVolumeReader(clCustomDriveObject&, int& error) {
  error = kNotPermitted;
  return nullptr;
}

}  // namespace korv
