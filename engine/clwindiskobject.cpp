// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/clwindiskobject.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/mbrtable.h"
#include "platform/errors.h"

namespace korv {

// Gives byte-addressed access to a block device or a regular file through one owned descriptor.
// Open sets the geometry and the access flags, and transfers then use explicit offsets, so no file
// position is shared between calls. The table operations hand this object to the table helpers
// and, on success, ask the kernel to read the partitions again. EndWrite closes the descriptor,
// after which transfers report kNoDevice until the next Open.
clWinDiskObject::~clWinDiskObject() {
  if (fd_ >= 0) ::close(fd_);
}

int clWinDiskObject::Open(const std::string& path, bool forWrite) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return LastErrorCode();
  isBlock_ = S_ISBLK(st.st_mode);
  // The type is checked before opening, so a pipe or character device is refused without being
  // opened.
  if (!isBlock_ && !S_ISREG(st.st_mode)) return 87;
  int flags = (forWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  // Without O_CREAT, Linux defines O_EXCL only for block devices, so a regular file must not get
  // it.
  if (forWrite && isBlock_) flags |= O_EXCL;
  fd_ = ::open(path.c_str(), flags);
  if (fd_ < 0) return LastErrorCode();
  if (isBlock_) {
    int ssz = 0;
    uint64_t bytes = 0;
    if (::ioctl(fd_, BLKSSZGET, &ssz) != 0 || ::ioctl(fd_, BLKGETSIZE64, &bytes) != 0 || ssz <= 0) {
      // Taken before close, which may overwrite errno.
      int e = LastErrorCode();
      ::close(fd_);
      fd_ = -1;
      // The fallback covers a non-positive sector size reported by successful calls: a failed Open
      // must not return 0.
      return e ? e : 87;
    }
    bytesPerSector = static_cast<uint32_t>(ssz);
    // Division drops a trailing partial sector.
    totalSectors = bytes / bytesPerSector;
    struct hd_geometry geo {};
    heads = (::ioctl(fd_, HDIO_GETGEO, &geo) == 0 && geo.heads != 0) ? geo.heads : 255;
  } else {
    bytesPerSector = 512;
    totalSectors = static_cast<uint64_t>(st.st_size) / 512;
    heads = 255;
  }
  canRead = true;
  canWrite = forWrite;
  return 0;
}

namespace {

// One positioned transfer of at most kMaxTransfer bytes, repeated when a signal interrupted it.
template <typename Buffer, typename Call>
uint32_t PositionedTransfer(int fd, Call call, Buffer buffer, uint64_t byteOffset, uint32_t length, int& error) {
  error = 0;
  if (fd < 0) {
    error = kNoDevice;
    return 0;
  }
  // A longer request is cut here and ends with error 0, so callers must compare the returned count
  // with what they asked for and continue from there.
  length = std::min(length, kMaxTransfer);
  for (;;) {
    ssize_t n = call(fd, buffer, length, static_cast<off_t>(byteOffset));
    if (n >= 0) return static_cast<uint32_t>(n);
    if (errno == EINTR) continue;
    error = LastErrorCode();
    return 0;
  }
}

}  // namespace

uint32_t clWinDiskObject::ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error) {
  return PositionedTransfer(fd_, ::pread, buffer, byteOffset, length, error);
}

uint32_t clWinDiskObject::WriteBytes(const void* buffer, uint64_t byteOffset, uint32_t length, int& error) {
  return PositionedTransfer(fd_, ::pwrite, buffer, byteOffset, length, error);
}

void clWinDiskObject::RereadTable() {
  // The flush comes first so that the kernel reads the new table from the device; neither result
  // is reported.
  if (fd_ >= 0 && isBlock_) {
    ::fsync(fd_);
    ::ioctl(fd_, BLKRRPART);  // fails harmlessly on devices without partition support
  }
}

int clWinDiskObject::DeleteLayout() {
  if (fd_ < 0) return kNoDevice;
  int r = ClearTableSectors(*this);
  if (r == 0) RereadTable();
  return r;
}

int clWinDiskObject::SetLayout(const uint8_t* entries, int entryCount, uint32_t signature) {
  if (fd_ < 0) return kNoDevice;
  int r = WriteMbrTableSectors(*this, entries, entryCount, signature);
  if (r == 0) RereadTable();
  return r;
}

int clWinDiskObject::EndWrite(bool success) {
  int r = 0;
  if (fd_ < 0) return success ? kNoDevice : 0;
  if (success && canWrite) {
    // A failed flush is kept in r, but the table is still re-read and the descriptor still closed.
    if (::fdatasync(fd_) != 0) r = LastErrorCode();
    RereadTable();
  }
  ::close(fd_);
  fd_ = -1;
  return r;
}

}  // namespace korv
