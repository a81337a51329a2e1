// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only FAT12/16/32 volume reader (see volumereader.h): space from the allocation table,
// the volume label, and folder listings with long names, sizes and attributes. It reads through
// the view's ReadSectors (LBA 0 is the boot sector) and logs nothing; callers get error codes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/fat/fatgeometry.h"
#include "engine/fat/fattable.h"
#include "engine/volumereader.h"

namespace korv {

class clFatVolumeReader : public clVolumeReader {
 public:
  // The view must stay valid while the reader is used.
  explicit clFatVolumeReader(clCustomDriveObject& view) : view_(view) {}

  // Reads and checks the boot sector: 0, a read error, or 1 when it is no consistent FAT volume.
  int Open();

  int GetSpace(uint64_t& totalBytes, uint64_t& freeBytes) override;
  int GetLabel(std::u16string& label) override;
  int ListFolder(std::u16string_view path, std::vector<VolumeDirItem>& items) override;

  fat::FatVariant Variant() const { return variant_; }
  const FsGeometry& Geometry() const { return geometry_; }

 private:
  int ReadArea(void* buffer, uint64_t lba, uint64_t count);
  int LoadFat();
  // A whole directory: the fixed root area (firstCluster 0 on FAT12/16) or a cluster chain.
  int LoadDirectory(uint32_t firstCluster, std::vector<uint8_t>& data);
  // The root folder, read once (like the FAT) into root_: every listing starts from it.
  int LoadRoot();
  uint32_t FirstCluster(const uint8_t* shortEntry) const;

  clCustomDriveObject& view_;
  std::vector<uint8_t> boot_;
  fat::FatVariant variant_ = fat::FatVariant::kFat16;
  FsGeometry geometry_;
  fat::FatVolumeFacts facts_;
  fat::FatTable fat_;
  std::vector<uint8_t> root_;
  bool rootLoaded_ = false;
};

// Opens a reader; none with the error of Open.
std::unique_ptr<clVolumeReader> NewFatVolumeReader(clCustomDriveObject& view, int& error);

}  // namespace korv
