// SPDX-License-Identifier: GPL-3.0-or-later
// A sector device addressing a whole disk (or a disk image) by 64-bit LBA. It carries the disk's
// partition layout. Subclasses implement the byte transfer and the layout operations.
#pragma once
#include <cstdint>
#include <vector>

namespace korv {

enum LayoutKind : uint8_t { kLayoutNone = 0, kLayoutMbr = 1, kLayoutGpt = 2 };

// Largest transfer of one ReadBytes/WriteBytes call on a device.
constexpr uint32_t kMaxTransfer = 0x100000;

class clCustomDiskObject {
 public:
  clCustomDiskObject() = default;
  clCustomDiskObject(const clCustomDiskObject&) = delete;
  clCustomDiskObject& operator=(const clCustomDiskObject&) = delete;
  virtual ~clCustomDiskObject() = default;

  // One transfer of at most `length` bytes; returns the bytes moved and sets error (0 = success).
  virtual uint32_t ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error);
  // Loops ReadBytes until length is done; returns the first non-zero error.
  virtual int ReadAll(void* buffer, uint64_t byteOffset, uint64_t length);
  virtual uint32_t WriteBytes(const void* buffer, uint64_t byteOffset, uint32_t length, int& error);
  virtual int WriteAll(const void* buffer, uint64_t byteOffset, uint64_t length);
  // -1 unless canRead.
  virtual int ReadSectors(void* buffer, uint64_t lba, uint64_t count);
  // Called by source partition views after a successful read (a mirror receives the sectors).
  virtual void OnSectorsRead(const void* buffer, uint64_t lba, uint64_t count);
  // -1 unless canWrite. Writing LBA 0 with a non-zero diskSignature first stores the signature at
  // byte 440 of the caller's buffer.
  virtual int WriteSectors(void* buffer, uint64_t lba, uint64_t count);
  // A write whose failure the caller reports itself, piece by piece: as WriteSectors, but a
  // device that logs its failed writes and counts them against the run does neither.
  virtual int TryWriteSectors(void* buffer, uint64_t lba, uint64_t count) { return WriteSectors(buffer, lba, count); }
  // Zero-fills count sectors in chunks of at most 1 MiB through the transfer buffer.
  virtual int ClearSectors(uint64_t lba, uint64_t count);
  // Removes the partition layout of the device (-1 in the base class).
  virtual int DeleteLayout();
  // Writes an MBR layout: `entries` are entryCount 16-byte entries with absolute starts, four per
  // table sector (MBR first, then the extended boot records). -1 in the base class.
  virtual int SetLayout(const uint8_t* entries, int entryCount, uint32_t signature);
  // Finishes writing; success = false discards what can be discarded. -1 in the base class.
  virtual int EndWrite(bool success);

  // True when the device compresses what it stores (an image being written): a copy may then
  // compress chunks ahead of their writes (see packahead.h).
  virtual bool StoresPackedBlocks() const { return false; }

  uint64_t CapacityBytes() const { return totalSectors * bytesPerSector; }

  bool canRead = false;
  bool canWrite = false;
  bool isSystemDisk = false;
  uint32_t bytesPerSector = 512;
  uint64_t totalSectors = 0;
  LayoutKind layoutKind = kLayoutNone;
  int32_t entryCount = 0;
  std::vector<uint8_t> layout;  // layoutSize == layout.size()
  uint32_t diskSignature = 0;
  uint32_t heads = 255;
};

// Reads sector 0 and returns the u32 at byte 440 (0 after a logged failure).
uint32_t ReadDiskSignature(clCustomDiskObject& disk);

}  // namespace korv
