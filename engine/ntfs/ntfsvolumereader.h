// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only NTFS volume reader (see volumereader.h): space from $Bitmap, the label from $Volume
// and folder listings through the "$I30" indexes, all read through a partition view so that
// unmounted volumes and image sources work. It writes nothing to the clone log.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/clusterlist.h"
#include "engine/ntfs/ntfsboot.h"
#include "engine/ntfs/ntfsfilerecords.h"
#include "engine/ntfs/ntfsindex.h"
#include "engine/volumereader.h"

namespace korv {

class clCustomDriveObject;

class clNtfsVolumeReader : public clVolumeReader {
 public:
  // Reads the boot sector and the MFT's own record. Errors: 1 for a damaged volume, else the
  // read error. The view must outlive the reader.
  static std::unique_ptr<clNtfsVolumeReader> Open(clCustomDriveObject& view, int& error);

  int GetSpace(uint64_t& totalBytes, uint64_t& freeBytes) override;
  int GetLabel(std::u16string& label) override;
  int ListFolder(std::u16string_view path, std::vector<VolumeDirItem>& items) override;

  const NtfsBootInfo& Boot() const { return boot_; }
  // Bytes in use according to $Bitmap.
  int GetUsedBytes(uint64_t& usedBytes);
  // The records of a file (base and extension records), converted.
  int ReadFileRecords(uint64_t recordNumber, NtfsFileRecords& records);
  // The entries of a folder's "$I30" index in collation order (leaf form).
  int ReadFolderEntries(uint64_t folderRecord, IndexEntryList& entries);
  // The record of a file or folder by its path ("\" is the root); 2 when absent.
  int FindPath(std::u16string_view path, uint64_t& recordNumber);
  // The whole data of a stream of a file ("" is the unnamed $DATA), at most maxBytes.
  int ReadFileData(uint64_t recordNumber, std::u16string_view stream, std::vector<uint8_t>& data,
                   uint64_t maxBytes = 0x40000000);

 private:
  explicit clNtfsVolumeReader(clCustomDriveObject& view) : view_(view) {}
  int ReadBytes(uint64_t offset, uint8_t* buffer, uint64_t length);
  int ReadListBytes(const ClusterList& list, uint64_t offset, uint8_t* buffer, uint64_t length);
  int ReadRecord(uint64_t recordNumber, uint8_t* record);
  int LoadMft();
  // The whole data of an attribute (resident or non-resident), at most maxBytes.
  int LoadAttribute(const NtfsFileRecords& records, uint32_t type, std::u16string_view name, uint64_t maxBytes,
                    std::vector<uint8_t>& data);
  int DataSize(uint64_t recordNumber, uint64_t& size);

  clCustomDriveObject& view_;
  uint32_t sectorBytes_ = 512;
  NtfsBootInfo boot_;
  ClusterList mft_;
  uint64_t mftRecords_ = 0;
};

std::unique_ptr<clVolumeReader> NewNtfsVolumeReader(clCustomDriveObject& view, int& error);

}  // namespace korv
