// SPDX-License-Identifier: GPL-3.0-or-later
// Requests to the optional disk RAM-cache driver (device node "${ROOT}/dev/NORVPELDRAX"): stop
// caching every disk for the length of a clone run and resume afterwards. The driver is absent on
// every normal machine; then the node cannot be opened and nothing happens. Failures are ignored
// and never logged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korv {

// The request number and the 13-byte request the driver takes (little-endian, no output).
inline constexpr unsigned long kRamCacheSkipIoctl = 0x222054;
inline constexpr uint32_t kRamCacheSkipCommand = 401;
inline constexpr size_t kRamCacheSkipRequestSize = 13;
// Fills buf with the request for one disk: size 13, command 401, the disk number, skip 1 or 0.
void MakeRamCacheSkipRequest(uint32_t diskNumber, bool skip, uint8_t (&buf)[kRamCacheSkipRequestSize]);

// The ioctl used for the requests; tests replace it. nullptr restores ::ioctl.
using RamCacheIoctl = int (*)(int fd, unsigned long request, void* arg);
void SetRamCacheIoctl(RamCacheIoctl fn);

// One pass: opens the node read-write (a missing node returns at once),
// sends one request per disk in order (a failing request is ignored) and closes the node.
void SetRamCacheSkip(bool on, const std::vector<uint32_t>& diskNumbers);

// Scope guard of a clone run: sends "skip on" for the disks when made and "skip off" for the same
// disks when it ends, on every exit path (return, error, cancel, exception).
class RamCacheSkipScope {
 public:
  explicit RamCacheSkipScope(std::vector<uint32_t> diskNumbers);
  ~RamCacheSkipScope();
  RamCacheSkipScope(const RamCacheSkipScope&) = delete;
  RamCacheSkipScope& operator=(const RamCacheSkipScope&) = delete;

 private:
  std::vector<uint32_t> disks_;
};

}  // namespace korv
