// SPDX-License-Identifier: GPL-3.0-or-later
// A source partition record: where the volume lies on the selected source disk, its file-system
// kind, its selection by the file filter, and the size rules of a copy.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/clcustomdriveobject.h"
#include "engine/sourcevolume.h"

namespace korv {

class clCustomDiskObject;
class clVolumeReader;

class clFunDrive : public clSourceVolume {
 public:
  // A partition of `disk` (not owned; must outlive the record) at a byte offset and length.
  clFunDrive(clCustomDiskObject* disk, uint64_t byteOffset, uint64_t byteLength);
  ~clFunDrive() override;

  uint64_t ByteOffset() const override { return offset_; }
  uint64_t ByteLength() const override { return length_; }
  char DriveLetter() const override { return letter_; }
  FsKind Kind() const override { return kind_; }
  int DriveRead(void* buffer, uint64_t offset, uint32_t count) override;
  bool VolumeHandleOpen() const override { return volumeFd_ >= 0; }
  void ResetVolume() override;
  bool HasSelection() const override { return hasSelection_; }
  int Mark() const override { return mark_; }
  std::vector<std::u16string> ExcludedPaths() const override { return excluded_; }
  uint64_t MinimumCopySize() override;
  uint64_t MinimumCopySizeWithoutSystemFiles() override;

  // Reads the boot sector and sets the kind and cluster size; a failed read keeps both (a record
  // starts as "other", copied sector by sector). A volume without a recognised boot sector is
  // "other" unless it is blank.
  int DetectPartitionFs();
  // Opens a volume device (a snapshot or the partition node) to read through; -1 closes.
  int OpenVolume(const std::string& path);

  void SetSelection(bool has, int mark) {
    hasSelection_ = has;
    mark_ = mark;
  }
  // Adds a path to leave out ("\dir\" for a folder, "\dir\file" for a file).
  void AddExcludedPath(const std::u16string& path);
  void SetResizable(bool resizable) { resizable_ = resizable; }
  bool Resizable() const { return resizable_; }
  void SetLetter(char letter) { letter_ = letter; }
  uint32_t ClusterBytes() const { return clusterBytes_; }

  // File-system facts read through the volume's own structures (cached). False when the kind
  // has no reader or the structures cannot be read.
  bool QuerySpace(uint64_t& totalBytes, uint64_t& freeBytes);
  // Used bytes of the file system, if known.
  std::optional<uint64_t> UsedBytes();
  // A read-only view of the partition for the file-system readers.
  clCustomDriveObject& View();

 private:
  uint64_t Estimate(bool withoutSystemFiles);
  uint64_t SmallestFatVolume(uint64_t from);
  bool StartIsBlank();
  clCustomDiskObject* disk_;
  uint64_t offset_;
  uint64_t length_;
  char letter_ = 0;
  FsKind kind_ = kFsOther;  // until a boot sector was read: copied sector by sector
  uint32_t clusterBytes_ = 0;
  int volumeFd_ = -1;
  std::string volumePath_;
  bool hasSelection_ = true;
  int mark_ = kMarkIncluded;
  bool resizable_ = true;
  std::vector<std::u16string> excluded_;
  std::unique_ptr<clCustomDriveObject> view_;
  // Cached facts.
  bool spaceRead_ = false;
  bool spaceKnown_ = false;
  uint64_t totalBytes_ = 0;
  uint64_t freeBytes_ = 0;
  uint64_t systemFileBytes_ = 0;
  uint64_t excludedBytes_ = 0;
  uint64_t fatMinimum_ = 0;
};

}  // namespace korv
