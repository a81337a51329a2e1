// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only access to the files of a FAT or NTFS volume through a partition view, so that
// unmounted volumes and image sources can be inspected (space, label, folder listings).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fsgeometry.h"

namespace korv {

class clCustomDriveObject;

constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrHidden = 0x02;
constexpr uint32_t kAttrSystem = 0x04;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrReparsePoint = 0x400;

struct VolumeDirItem {
  std::u16string name;      // long name
  uint64_t size = 0;        // data size in bytes (0 for folders)
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_* bits (kAttr*)
  bool IsFolder() const { return (attributes & kAttrDirectory) && !(attributes & kAttrReparsePoint); }
};

class clVolumeReader {
 public:
  virtual ~clVolumeReader() = default;
  // Total and free bytes of the file system (clusters x cluster size).
  virtual int GetSpace(uint64_t& totalBytes, uint64_t& freeBytes) = 0;
  virtual int GetLabel(std::u16string& label) = 0;
  // Lists the entries of a folder given by its path inside the volume ("\" is the root, "\a\b"
  // a sub-folder; case-insensitive). "." and ".." are not listed.
  virtual int ListFolder(std::u16string_view path, std::vector<VolumeDirItem>& items) = 0;
};

// Opens a reader for a FAT12/16/32 or NTFS volume (the view must stay valid while it is used).
// None with error -1 for other kinds, or the error that the boot sector check gave.
std::unique_ptr<clVolumeReader> OpenVolumeReader(clCustomDriveObject& view, FsKind kind, int& error);

// Size of a file in the root ("PAGEFILE.SYS"); 0 when absent or unreadable.
uint64_t RootFileSize(clVolumeReader& reader, std::u16string_view name);
// Bytes of data under a path: a file's size, or the sum over a folder's tree ("\a\b\" or "\a\b").
uint64_t PathDataSize(clVolumeReader& reader, std::u16string_view path);

}  // namespace korv
