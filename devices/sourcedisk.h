// SPDX-License-Identifier: GPL-3.0-or-later
// Opening a clone source (a disk, a raw disk image file or an image in the program's own format)
// and listing its partitions.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "devices/clfundrive.h"
#include "engine/clcustomdiskobject.h"

namespace korv {

struct SourceDisk {
  std::unique_ptr<clCustomDiskObject> disk;  // read-only, layout loaded
  bool isImage = false;                      // our own image format
  std::string path;
  std::string layoutDamage;  // why the partition table cannot be cloned (LayoutReport); empty when sound
};

// Opens the source read-only: an image when the file ends in a valid image trailer, otherwise a
// block device or a raw file. Loads the signature and the layout. Returns the error code.
int OpenSourceDisk(const std::string& path, SourceDisk& out);

// One record per used layout entry, in layout order, each with its file-system kind detected and
// the GPT attribute rule applied (an entry with attribute bits keeps its exact size). A GPT's
// protective MBR entry (type 0xEE) is never a partition and gets no record.
std::vector<std::unique_ptr<clFunDrive>> BuildPartitionList(clCustomDiskObject& disk);

// True when a FAT or NTFS volume of the list holds a Windows installation's system hive.
bool AnyVolumeHoldsWindowsHive(std::vector<std::unique_ptr<clFunDrive>>& drives);

// True when the path names a directory (followed through links): no disk and no image.
bool IsDirectoryPath(const std::string& path);

// Names a file-system kind ("FAT32", "NTFS", "exFAT", "unformatted", ...).
const char* FsKindName(FsKind kind);

}  // namespace korv
