// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/diskquery.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "devices/cldevice.h"
#include "devices/passthrough.h"
#include "devices/sysfsenum.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

namespace {

// Length and sector size are taken from the facts recorded for a disk when they are there, and
// otherwise asked of its node; for the length, READ CAPACITY through the transport is the last
// resort. The big-endian readers here decode its answers. OpenDiskForWrite guards against a reused
// name by comparing the disk behind the node with the listed record before it hands out a
// descriptor.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

}  // namespace

int QueryNodeLength(const std::string& node, uint64_t& bytes) {
  int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return LastErrorCode();
  // The error is fetched before close, which could change errno.
  int rc = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? 0 : LastErrorCode();
  ::close(fd);
  return rc;
}

int QueryNodeSectorSize(const std::string& node, uint32_t& bytes) {
  int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return LastErrorCode();
  // BLKSSZGET fills an int, hence the local variable; `bytes` is left alone on failure.
  int size = 0;
  int rc = ::ioctl(fd, BLKSSZGET, &size) == 0 ? 0 : LastErrorCode();
  ::close(fd);
  if (rc == 0) bytes = static_cast<uint32_t>(size);
  return rc;
}

int ReadCapacity(clScsiTransport& t, uint64_t& bytes, uint32_t& blockLength) {
  const uint8_t rc10[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint8_t a[8] = {};
  uint32_t got = 0;
  int rc = t.Exec(rc10, sizeof rc10, DataDirection::In, a, sizeof a, got);
  if (rc != 0) return rc;
  if (got != 8) return kDamaged;
  uint32_t last = Be32(a);
  blockLength = Be32(a + 4);
  if (last != 0xFFFFFFFFu) {
    // Widening before the addition avoids a 32-bit wrap: last address 976773167 with 512-byte
    // blocks gives 976773168 * 512 = 500107862016 bytes.
    bytes = (uint64_t(last) + 1) * blockLength;
    return 0;
  }
  // Too large for 32-bit addresses: SERVICE ACTION IN(16) / READ CAPACITY(16), 32-byte answer.
  const uint8_t rc16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0};
  uint8_t b[32] = {};
  rc = t.Exec(rc16, sizeof rc16, DataDirection::In, b, sizeof b, got);
  if (rc != 0) return rc;
  // Only the 8-byte address and the 4-byte block length are used, so an answer shorter than 32
  // bytes will do if it holds these.
  if (got < 12) return kDamaged;
  uint64_t last64 = Be64(b);
  blockLength = Be32(b + 8);
  // Adding 1 to this address would wrap to a length of 0.
  if (last64 == UINT64_MAX) return kDamaged;
  bytes = (last64 + 1) * blockLength;
  return 0;
}

// A step that yields 0 counts as no answer and passes on to the next one.
int64_t DiskLength(const clDisk& disk) {
  const DiskFacts& f = disk.Facts();
  if (f.sizeBytes > 0) return static_cast<int64_t>(f.sizeBytes);
  uint64_t bytes = 0;
  if (!f.devPath.empty() && QueryNodeLength(f.devPath, bytes) == 0 && bytes > 0) return static_cast<int64_t>(bytes);
  if (auto t = disk.OpenTransport()) {
    uint32_t block = 0;
    if (ReadCapacity(*t, bytes, block) == 0 && bytes > 0) return static_cast<int64_t>(bytes);
  }
  return -1;
}

uint32_t DiskSectorSize(const clDisk& disk) {
  const DiskFacts& f = disk.Facts();
  if (f.logicalSectorSize) return f.logicalSectorSize;
  uint32_t size = 0;
  if (!f.devPath.empty() && QueryNodeSectorSize(f.devPath, size) == 0) return size;
  return 0;
}

int OpenDiskForWrite(const clDisk& disk, int& fd) {
  fd = -1;
  const DiskFacts& f = disk.Facts();
  DiskFacts now;
  EnumOptions options;
  options.includeLoops = true;
  if (!ReadBlockDevice(f.name, options, now)) {
    LogErrorCode(Format("Disk %s is gone", f.devPath.c_str()), kNoDevice);
    return kNoDevice;
  }
  // On a block device O_EXCL without O_CREAT makes the open fail while the kernel holds it
  // exclusively, for example for a mounted file system.
  int rfd = ::open(f.devPath.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
  if (rfd < 0) {
    int rc = LastErrorCode();
    LogErrorCode(Format("Open %s for writing fail", f.devPath.c_str()), rc);
    return rc;
  }
  uint64_t seq = 0;
#ifdef BLKGETDISKSEQ
  // The number is asked of the open descriptor, because the name could pass to another disk
  // between the sysfs read and the open. The sysfs value serves only when this gives 0.
  if (::ioctl(rfd, BLKGETDISKSEQ, &seq) != 0) seq = 0;
#endif
  if (seq == 0) seq = now.diskSeq;
  // A recorded sequence of 0 means it was not known at listing time, and then the identity alone
  // decides.
  if (now.identity != f.identity || (f.diskSeq != 0 && seq != f.diskSeq)) {
    ::close(rfd);
    LogErrorCode(Format("Disk %s changed since it was listed (identity %s, sequence %llu)", f.devPath.c_str(),
                        now.identity.c_str(), static_cast<unsigned long long>(seq)),
                 kNoDevice);
    return kNoDevice;
  }
  fd = rfd;
  return 0;
}

}  // namespace korv
