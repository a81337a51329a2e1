// SPDX-License-Identifier: GPL-3.0-or-later
// A disk image file (".NDM"): a sparse, block-compressed store of the sectors written to it.
// Stored blocks from offset 0, then the block index, then a 512-byte trailer (see imageformat.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/clcustomdiskobject.h"

namespace korv {

struct ImageCodec;
class ImageWriteBehind;

// One entry of the block index, in memory.
struct ImageIndexEntry {
  uint64_t diskOffset = 0;
  uint64_t fileOffset = 0;
  uint32_t diskLength = 0;
  uint32_t storedLength = 0;
};

class clFileDiskObject : public clCustomDiskObject {
 public:
  clFileDiskObject();
  ~clFileDiskObject() override;

  // Opens an existing image for reading (shared lock: it cannot be created over while open). 1 for
  // a missing/invalid trailer or index, an OS code when the file cannot be opened or read, 1450
  // when the index cannot be allocated. The file is never changed through this object.
  int OpenRead(const std::string& fileName);
  // Creates (or truncates) an image for writing with the given geometry, holding an exclusive lock
  // on it. 87 for bytesPerSector 0 or a disk size beyond 64 bits; an OS code when it cannot be
  // created or locked. Destroying the object before a successful EndWrite deletes the file.
  int Create(const std::string& fileName, uint32_t bytesPerSector, uint64_t totalSectors, uint32_t heads,
             bool isSystemDisk);
  // As Create, for a file `name` inside the open folder `folderFd` (a result folder that belongs
  // to the user): made with CreateFileAt (never through a link, an older regular file replaced,
  // handed to the invoking user); deleting it and flushing its folder also go through the folder
  // descriptor (duplicated). `displayName` is the path FileName() reports; `reason` (optional)
  // receives one sentence on why the file could not be made.
  int CreateAt(int folderFd, const std::string& name, const std::string& displayName, uint32_t bytesPerSector,
               uint64_t totalSectors, uint32_t heads, bool isSystemDisk, std::string* reason = nullptr);
  // Checks that a file is a readable image (trailer test only).
  static int Validate(const std::string& fileName);

  uint32_t ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error) override;
  uint32_t WriteBytes(const void* buffer, uint64_t byteOffset, uint32_t length, int& error) override;
  int ClearSectors(uint64_t lba, uint64_t count) override;
  int DeleteLayout() override;
  int SetLayout(const uint8_t* entries, int entryCount, uint32_t signature) override;
  // success: writes the index and the trailer and closes; else (or on a write failure) closes and
  // deletes the file.
  int EndWrite(bool success) override;
  bool StoresPackedBlocks() const override { return writing_; }

  const std::string& FileName() const { return fileName_; }
  // The block index; blocks still being stored on the second thread are waited for first.
  const std::vector<ImageIndexEntry>& Index();

 private:
  // The common start of Create and CreateAt: the previous file released, the geometry checked,
  // the codec ready. 0 or an error code.
  int BeginCreate(uint32_t bytesPerSector, uint64_t totalSectors);
  // The common end: the new, locked and empty file `fd` is this object's, open for writing.
  void AdoptCreated(int fd, uint32_t bytesPerSector, uint64_t totalSectors, uint32_t heads, bool isSystemDisk);

  std::string fileName_;
  int fd_ = -1;
  // Set by CreateAt: the folder (own duplicate descriptor) and the name of the file inside it.
  int folderFd_ = -1;
  std::string leafName_;
  std::vector<ImageIndexEntry> index_;
  uint64_t writePos_ = 0;
  // True from a successful Create until EndWrite: the file is ours to change, and to delete when
  // the object goes away without a successful EndWrite.
  bool writing_ = false;
  // This object's compression buffers and the block they hold (made on open or create).
  std::unique_ptr<ImageCodec> codec_;
  // New blocks stored on a second thread while writing (made on the first such block). Their
  // index entries wait with storedLength 0 (`pending_` of them) until the queue is drained.
  std::unique_ptr<ImageWriteBehind> behind_;
  size_t pending_ = 0;
  // The file may grow up to here with blocks on the second thread without another look at the
  // file system's free space (see RoomFor in the .cpp).
  uint64_t reservedEnd_ = 0;
  // Blocks are stored in the write call: the second thread could not be started.
  bool behindOff_ = false;
  friend class ImageFileAccess;  // implementation helpers in the .cpp
};

}  // namespace korv
