// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ramcacheskip.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include "platform/rootprefix.h"

namespace korv {

namespace {

// Builds the driver's request and sends one per disk through a single open of the node;
// RamCacheSkipScope pairs the "on" pass with the "off" pass. gIoctl holds the replacement for
// ::ioctl, where null means the real call.
std::atomic<RamCacheIoctl> gIoctl{nullptr};

int SystemIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

void PutLe32(uint8_t* p, uint32_t v) {
  // Low byte first on every host: 401 (0x191) becomes 91 01 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void MakeRamCacheSkipRequest(uint32_t diskNumber, bool skip, uint8_t (&buf)[kRamCacheSkipRequestSize]) {
  PutLe32(buf, kRamCacheSkipRequestSize);
  PutLe32(buf + 4, kRamCacheSkipCommand);
  PutLe32(buf + 8, diskNumber);
  buf[12] = skip ? 1 : 0;
}

void SetRamCacheIoctl(RamCacheIoctl fn) { gIoctl.store(fn); }

void SetRamCacheSkip(bool on, const std::vector<uint32_t>& diskNumbers) {
  int fd = ::open(UnderRoot("/dev/NORVPELDRAX").c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  // Loaded once, so one pass uses the same function for all its disks.
  RamCacheIoctl fn = gIoctl.load();
  if (!fn) fn = &SystemIoctl;
  for (uint32_t disk : diskNumbers) {
    uint8_t request[kRamCacheSkipRequestSize];
    MakeRamCacheSkipRequest(disk, on, request);
    (void)fn(fd, kRamCacheSkipIoctl, request);
  }
  ::close(fd);
}

// The list is kept because the destructor must name the same disks again.
RamCacheSkipScope::RamCacheSkipScope(std::vector<uint32_t> diskNumbers) : disks_(std::move(diskNumbers)) {
  SetRamCacheSkip(true, disks_);
}

RamCacheSkipScope::~RamCacheSkipScope() { SetRamCacheSkip(false, disks_); }

}  // namespace korv
