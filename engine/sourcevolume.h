// SPDX-License-Identifier: GPL-3.0-or-later
// What the engine needs of a source volume record of the device layer. The device layer's
// partition record implements it; tests implement it over in-memory disks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fsgeometry.h"

namespace korv {

// Selection marks of the file filter.
enum SelectionMark : int { kMarkExcluded = 1, kMarkIncluded = 2, kMarkPartly = 3 };

class clSourceVolume {
 public:
  virtual ~clSourceVolume() = default;

  // Position and length of the volume on its disk, in bytes.
  virtual uint64_t ByteOffset() const = 0;
  virtual uint64_t ByteLength() const = 0;
  virtual char DriveLetter() const = 0;
  // Kind as the device layer detected it.
  virtual FsKind Kind() const = 0;

  // Reads count bytes at a byte offset inside the volume (at most 1 MiB): through the open volume
  // handle when there is one, else through the selected source disk. Logs its own failure line.
  virtual int DriveRead(void* buffer, uint64_t offset, uint32_t count) = 0;
  // True when reads go through a volume handle (a snapshot or the live volume).
  virtual bool VolumeHandleOpen() const = 0;
  // Called when a snapshot device assigned for a run is released again.
  virtual void ResetVolume() {}

  // The file filter's selection record: absent, or a mark with the paths left out.
  virtual bool HasSelection() const = 0;
  virtual int Mark() const = 0;
  virtual std::vector<std::u16string> ExcludedPaths() const = 0;

  // The size rules of the device layer.
  virtual uint64_t MinimumCopySize() = 0;
  virtual uint64_t MinimumCopySizeWithoutSystemFiles() = 0;
};

}  // namespace korv
