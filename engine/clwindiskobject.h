// SPDX-License-Identifier: GPL-3.0-or-later
// A disk reached through the operating system: a block device or a regular file used as a disk.
#pragma once
#include <string>

#include "engine/clcustomdiskobject.h"

namespace korv {

class clWinDiskObject : public clCustomDiskObject {
 public:
  clWinDiskObject() = default;
  ~clWinDiskObject() override;

  // Opens a device for reading, or for reading and writing. A block device opened for writing is
  // opened exclusively (it fails while one of its partitions is mounted). Sets bytesPerSector,
  // totalSectors and heads (a regular file: its size in 512-byte sectors, 255 heads).
  int Open(const std::string& path, bool forWrite);
  bool IsOpen() const { return fd_ >= 0; }
  bool IsBlockDevice() const { return isBlock_; }
  const std::string& Path() const { return path_; }

  // One positioned transfer of at most 1 MiB; 2 when closed.
  uint32_t ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error) override;
  uint32_t WriteBytes(const void* buffer, uint64_t byteOffset, uint32_t length, int& error) override;
  // Removes the table sectors, then asks the kernel to re-read the table.
  int DeleteLayout() override;
  // Writes MBR and extended boot records, then asks the kernel to re-read the table.
  int SetLayout(const uint8_t* entries, int entryCount, uint32_t signature) override;
  // success: flushes the device (fdatasync); then closes it. A failed flush is returned.
  int EndWrite(bool success) override;

 private:
  void RereadTable();
  int fd_ = -1;
  bool isBlock_ = false;
  std::string path_;
};

}  // namespace korv
