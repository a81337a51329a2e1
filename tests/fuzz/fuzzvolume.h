// SPDX-License-Identifier: GPL-3.0-or-later
// A whole partition from a fuzz input, for the file-system targets, and the harness that reads it
// with the volume readers and copies it with the partition's strategy.
//
// Input format (little-endian): u32 volume sectors (taken modulo kMaxVolumeSectors, at least 1),
// u8 flags (bits 0-1: target size = volume x 1, x 1/2, x 2, x 3/4), then extents up to the end
// of the input, each u32 first sector, u16 sector count, u8 kind: kind 1 is followed by one fill
// byte for all its sectors, any other kind by the sectors' bytes (cut short by the input's end).
// Sectors no extent covers read as zeros; a later extent wins. So a volume of megabytes with a
// few metadata sectors is an input of kilobytes (tests/fuzz/sparse_image.py makes them).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "devices/clfundrive.h"
#include "engine/clclonesourcedisk.h"
#include "engine/clclonesourcedrive.h"
#include "engine/clcustomdiskobject.h"
#include "engine/cldiskcloneprocess.h"
#include "engine/cldiskdriveobject.h"
#include "engine/cldrivecloneprocess.h"
#include "engine/clclonetargetdisk.h"
#include "engine/clstep.h"
#include "engine/fsgeometry.h"
#include "engine/jobassembly.h"
#include "engine/leaveout.h"
#include "engine/ntfs/windowshive.h"
#include "engine/volumereader.h"
#include "platform/errors.h"
#include "tests/fuzz/fuzzdisk.h"

namespace korv::fuzz {

constexpr uint64_t kMaxVolumeSectors = 1u << 17;  // 64 MiB

struct Extent {
  uint64_t first = 0, count = 0;
  const uint8_t* bytes = nullptr;  // count x 512 bytes, or fewer at the input's end
  uint64_t byteCount = 0;
  uint8_t fill = 0;
  bool isFill = false;
};

struct SparseVolume {
  uint64_t sectors = 0;
  uint8_t flags = 0;
  std::vector<Extent> extents;

  bool Parse(const uint8_t* data, size_t size) {
    if (size < 5) return false;
    uint32_t s = 0;
    std::memcpy(&s, data, 4);  // little-endian hosts only (x86-64)
    sectors = 1 + s % kMaxVolumeSectors;
    flags = data[4];
    size_t at = 5;
    while (at + 7 <= size && extents.size() < 4096) {
      Extent e;
      uint32_t first = 0;
      uint16_t count = 0;
      std::memcpy(&first, data + at, 4);
      std::memcpy(&count, data + at + 4, 2);
      const uint8_t kind = data[at + 6];
      at += 7;
      e.first = first;
      e.count = count;
      if (kind == 1) {
        if (at >= size) break;
        e.isFill = true;
        e.fill = data[at++];
      } else {
        e.bytes = data + at;
        e.byteCount = std::min<uint64_t>(uint64_t{count} * 512, size - at);
        at += e.byteCount;
      }
      if (e.first < sectors && e.count) extents.push_back(e);
    }
    return true;
  }
  uint64_t TargetSectors() const {
    switch (flags & 3) {
      case 1: return std::max<uint64_t>(1, sectors / 2);
      case 2: return sectors * 2;
      case 3: return std::max<uint64_t>(1, sectors * 3 / 4);
      default: return sectors;
    }
  }
};

// The source disk: the volume at LBA 0, read-only.
class SparseDisk : public clCustomDiskObject {
 public:
  explicit SparseDisk(const SparseVolume& v) : v_(v) {
    canRead = true;
    totalSectors = v.sectors;
  }
  uint32_t ReadBytes(void* buffer, uint64_t offset, uint32_t length, int& error) override {
    const uint32_t n = TransferLength(*this, offset, length, error);
    if (n == 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, n);
    for (const Extent& e : v_.extents) {
      const uint64_t a = std::max(offset, e.first * 512);
      const uint64_t b = std::min(offset + n, (e.first + e.count) * 512);
      if (a >= b) continue;
      if (e.isFill) {
        std::memset(out + (a - offset), e.fill, b - a);
        continue;
      }
      const uint64_t have = e.first * 512 + e.byteCount;  // the extent's bytes end here
      if (a >= have) continue;
      std::memcpy(out + (a - offset), e.bytes + (a - e.first * 512), std::min(b, have) - a);
      if (b > have) std::memset(out + (have - offset), 0, b - have);
    }
    return n;
  }

 private:
  const SparseVolume& v_;
};

// A target (or mirror) disk that accepts every write inside its size and reads zeros.
class NullDisk : public clCustomDiskObject {
 public:
  explicit NullDisk(uint64_t sectors) {
    canRead = canWrite = true;
    totalSectors = sectors;
  }
  uint32_t ReadBytes(void* buffer, uint64_t offset, uint32_t length, int& error) override {
    return Transfer(buffer, offset, length, error);
  }
  uint32_t WriteBytes(const void*, uint64_t offset, uint32_t length, int& error) override {
    return Transfer(nullptr, offset, length, error);
  }
  int EndWrite(bool) override { return 0; }

 private:
  uint32_t Transfer(void* zeroFill, uint64_t offset, uint32_t length, int& error) {
    const uint32_t n = TransferLength(*this, offset, length, error);
    if (zeroFill) std::memset(zeroFill, 0, n);
    return n;
  }
};

// A read-only partition view at LBA 0 of a disk, for the readers.
class DiskView : public clCustomDriveObject {
 public:
  DiskView(clCustomDiskObject& disk, uint64_t sectors) : disk_(disk) {
    canRead = true;
    geometry.totalSectors = sectors;
  }
  int ReadSectors(void* buffer, uint64_t lba, uint64_t count) override { return disk_.ReadSectors(buffer, lba, count); }

 private:
  clCustomDiskObject& disk_;
};

// Lists a reader's tree, as the file filter and the size estimates do. Bounded by the number of
// listings: each one resolves its path from the root, and a fuzzed root may be megabytes long.
inline void WalkReader(clVolumeReader& reader, const std::u16string& path, int depth, int& budget) {
  if (--budget < 0) return;
  std::vector<VolumeDirItem> items;
  if (reader.ListFolder(path, items) != 0) return;
  for (const VolumeDirItem& it : items) {
    if (budget <= 0) return;
    if (it.IsFolder() && depth < 8) WalkReader(reader, path + (path == u"\\" ? u"" : u"\\") + it.name, depth + 1, budget);
  }
}

// When the boot sector names one of `kinds`: reads the volume with its reader and through the
// device layer's record, then copies it with the strategy chosen from the boot sector onto a
// target of the size the flags ask for, and reads its metadata once more into a mirror as the
// details image does. `extra` runs on the reader.
inline void RunVolume(const uint8_t* data, size_t size, std::initializer_list<FsKind> kinds,
                      const std::function<void(clVolumeReader&)>& extra = {}) {
  SparseVolume v;
  if (!v.Parse(data, size)) return;
  SparseDisk disk(v);
  uint8_t boot[512];
  if (disk.ReadSectors(boot, 0, 1) != 0) return;
  const FsKind kind = DetectFsKind(boot);
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) return;

  {
    DiskView view(disk, v.sectors);
    int error = 0;
    if (std::unique_ptr<clVolumeReader> reader = OpenVolumeReader(view, kind, error)) {
      uint64_t total = 0, free = 0;
      reader->GetSpace(total, free);
      std::u16string label;
      reader->GetLabel(label);
      int budget = 64;
      WalkReader(*reader, u"\\", 0, budget);
      RootFileSize(*reader, u"PAGEFILE.SYS");
      if (extra) extra(*reader);
    }
    VolumeHoldsWindowsHive(view);
  }

  clFunDrive volume(&disk, 0, v.sectors * 512);
  volume.DetectPartitionFs();
  volume.MinimumCopySize();
  volume.MinimumCopySizeWithoutSystemFiles();

  clStep root;
  clDiskCloneProcess job;
  job.step = &root;
  job.source = std::make_unique<clCloneSourceDisk>(&disk);
  job.target = std::make_unique<clCloneTargetDisk>();
  job.target->SetDisk(0, std::make_unique<NullDisk>(v.TargetSectors() + 64));
  std::unique_ptr<clDriveCloneProcess> p = NewPartitionProcess(job, volume);
  p->target->partitionStart = 64;
  p->target->geometry.totalSectors = v.TargetSectors();
  LeaveOutContext leaveOut;
  leaveOut.hasSelection = true;
  leaveOut.excludedPaths = {u"\\Users\\Public\\", u"\\big.bin"};
  p->leaveOutList = BuildLeaveOutList(leaveOut);
  clDriveCloneProcess* process = p.get();
  job.processes.push_back(std::move(p));
  std::unique_ptr<clCustomDriveClone> strategy = CreateDriveClone(process);
  if (!strategy) return;
  strategy->Clone();
  job.source->AttachMirror(std::make_unique<NullDisk>(v.sectors));
  strategy->DumpDetails();
  job.source->DetachMirror();
}

}  // namespace korv::fuzz
