// SPDX-License-Identifier: GPL-3.0-or-later
// Stand-ins for MemDisks that a test owns, so that a clone job can own its devices while the test
// keeps inspecting them afterwards. They count transfers across all disks sharing one counter
// (and can raise the abort flag at an exact transfer), and can fail the layout write.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/clcustomdiskobject.h"
#include "engine/clstep.h"
#include "engine/mbrtable.h"
#include "tests/support/memdisk.h"

namespace korv::test {

// Transfers (ReadBytes/WriteBytes calls, each at most 1 MiB) counted over every disk that shares
// the counter. With cancelAt != 0 the transfer of that number (1-based) completes and then raises
// the run-wide abort flag: a cancel at a chosen step of the run, independent of timing. A copy may
// read on a second thread while it writes: every transfer gets its number from one atomic count.
struct StepCounter {
  std::atomic<uint64_t> total{0};  // reads and writes
  uint64_t cancelAt = 0;
  std::atomic<uint64_t> cancelledAt{0};  // the transfer that raised the flag (0: none did)

  uint64_t Total() const { return total.load(); }
  void Count(bool /*write*/) {
    const uint64_t number = ++total;
    if (cancelAt != 0 && number == cancelAt) {
      cancelledAt.store(number);
      Aborted.store(true);
    }
  }
  void Reset(uint64_t cancelAtStep = 0) {
    total = 0;
    cancelledAt = 0;
    cancelAt = cancelAtStep;
  }
};

// Forwards every transfer to a MemDisk owned by the test (its fault settings and write log apply);
// the layout operations run on this object so that their sector writes pass the same path.
class DiskRef : public clCustomDiskObject {
 public:
  explicit DiskRef(MemDisk& target, StepCounter* steps = nullptr) : disk(target), counter(steps) {
    canRead = target.canRead;
    canWrite = target.canWrite;
    isSystemDisk = target.isSystemDisk;
    bytesPerSector = target.bytesPerSector;
    totalSectors = target.totalSectors;
    heads = target.heads;
    diskSignature = target.diskSignature;
  }
  uint32_t ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error) override {
    uint32_t n = disk.ReadBytes(buffer, byteOffset, length, error);
    if (counter) counter->Count(false);
    return n;
  }
  uint32_t WriteBytes(const void* buffer, uint64_t byteOffset, uint32_t length, int& error) override {
    uint32_t n = disk.WriteBytes(buffer, byteOffset, length, error);
    if (counter) counter->Count(true);
    return n;
  }
  int DeleteLayout() override {
    ++disk.deleteLayoutCalls;
    if (disk.deleteLayoutResult != 0) return disk.deleteLayoutResult;
    return ClearTableSectors(*this);
  }
  int SetLayout(const uint8_t* entries, int entryCount, uint32_t signature) override {
    ++disk.setLayoutCalls;
    if (setLayoutResult != 0) return setLayoutResult;
    return WriteMbrTableSectors(*this, entries, entryCount, signature);
  }
  int EndWrite(bool success) override { return disk.EndWrite(success); }

  MemDisk& disk;
  StepCounter* counter;
  int setLayoutResult = 0;  // non-zero: SetLayout writes nothing and returns it
};

}  // namespace korv::test
