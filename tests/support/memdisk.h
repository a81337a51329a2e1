// SPDX-License-Identifier: GPL-3.0-or-later
// In-memory disk for tests: remembers every transfer and fails on demand.
#pragma once
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "engine/clcustomdiskobject.h"
#include "engine/clcustomdriveobject.h"

namespace korv::test {

class MemDisk : public clCustomDiskObject {
 public:
  // A disk of totalSectors sectors, zero-filled, readable and writable.
  explicit MemDisk(uint64_t sectors, uint32_t sectorSize = 512);

  uint32_t ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error) override;
  uint32_t WriteBytes(const void* buffer, uint64_t byteOffset, uint32_t length, int& error) override;
  int DeleteLayout() override;
  int SetLayout(const uint8_t* entries, int entryCount, uint32_t signature) override;
  int EndWrite(bool success) override;

  std::vector<uint8_t> data;
  // Faults: a read or write touching one of these LBAs fails with failCode.
  std::set<uint64_t> failReadLbas;
  std::set<uint64_t> failWriteLbas;
  int failCode = 1117;
  // Fail every write once this many bytes were written (0 = never).
  uint64_t failWritesAfterBytes = 0;
  // Largest transfer one call handles (short transfers when smaller than asked).
  uint32_t maxTransfer = kMaxTransfer;

  // What happened.
  uint64_t readCalls = 0;
  uint64_t writeCalls = 0;
  uint64_t bytesWritten = 0;
  std::vector<std::pair<uint64_t, uint64_t>> writes;  // (byte offset, length) of every write
  int deleteLayoutCalls = 0;
  int setLayoutCalls = 0;
  int endWriteCalls = 0;
  bool lastEndWriteSuccess = false;
  int deleteLayoutResult = 0;
  int endWriteResult = 0;

  uint8_t* Sector(uint64_t lba) { return data.data() + lba * bytesPerSector; }
  // True when no write touched a byte outside [firstLba, firstLba + count) ranges given.
  bool WritesInside(const std::vector<std::pair<uint64_t, uint64_t>>& allowedLbaRanges) const;
};

// A read-only view of the sectors [start, start + sectors) of a MemDisk, for the volume readers.
// Reads go through the disk (its faults apply and are counted) unless `direct`, which copies the
// bytes as they are: for checking what a run left behind without touching the disk's counters.
class MemDiskView : public clCustomDriveObject {
 public:
  MemDiskView(MemDisk& disk, uint64_t start, uint64_t sectors, bool direct = false);
  int ReadSectors(void* buffer, uint64_t lba, uint64_t count) override;

 private:
  MemDisk& disk_;
  uint64_t start_;
  bool direct_;
};

}  // namespace korv::test
