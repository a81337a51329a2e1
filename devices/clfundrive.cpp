// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/clfundrive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/clcustomdiskobject.h"
#include "engine/fat/fatgeometry.h"
#include "engine/volumereader.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

namespace {

constexpr uint64_t k8MiB = 0x800000;

// Reads a partition through its record's DriveRead (volume handle or source disk).
class FunDriveView : public clCustomDriveObject {
 public:
  // The view is owned by the drive it refers to, so the reference stays valid for the view's life.
  explicit FunDriveView(clFunDrive& drive) : drive_(drive) { canRead = true; }
  uint32_t ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error) override {
    // A long request is cut to kMaxTransfer and the count returned says how much arrived, so
    // callers must go on from there. On error the count is 0.
    length = std::min(length, kMaxTransfer);
    error = drive_.DriveRead(buffer, byteOffset, length);
    return error == 0 ? length : 0;
  }

 private:
  clFunDrive& drive_;
};

}  // namespace

clFunDrive::clFunDrive(clCustomDiskObject* disk, uint64_t byteOffset, uint64_t byteLength)
    : disk_(disk), offset_(byteOffset), length_(byteLength) {}

clFunDrive::~clFunDrive() {
  if (volumeFd_ >= 0) ::close(volumeFd_);
}

// An open volume handle wins and is read at offsets relative to the volume; otherwise the disk is
// read with the partition's own offset added. Zero means the whole count was filled; after any
// other code the buffer may be partly written.
int clFunDrive::DriveRead(void* buffer, uint64_t offset, uint32_t count) {
  if (volumeFd_ >= 0) {
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    // pread may deliver less than asked, so the rest is requested until the count is complete.
    while (done < count) {
      ssize_t n = ::pread(volumeFd_, p + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A result of 0 is the end of the volume and sets no errno, so it needs its own code.
        int code = n < 0 ? LastErrorCode() : kHandleEof;
        LogErrorCode(Format("DriveRead fail, Offset=[%llu], Length=[%u]", static_cast<unsigned long long>(offset), count),
                     code);
        return code;
      }
      done += static_cast<uint32_t>(n);
    }
    return 0;
  }
  if (!disk_ || disk_->bytesPerSector == 0) return kNoDevice;
  const uint32_t bps = disk_->bytesPerSector;
  // The disk reads whole sectors: a piece of a sector would leave part of the buffer unwritten.
  if ((offset_ + offset) % bps != 0 || count % bps != 0) {
    LogErrorCode(Format("DriveRead unaligned, Offset=[%llu], Length=[%u], SectorSize=[%u]",
                        static_cast<unsigned long long>(offset), count, bps),
                 kBadParameter);
    return kBadParameter;
  }
  // With the partition at 1048576, offset 4096 and 512-byte sectors, this is 1052672 / 512 =
  // sector 2056 of the disk.
  uint64_t lba = (offset_ + offset) / bps;
  uint32_t sectors = count / bps;
  int r = disk_->ReadSectors(buffer, lba, sectors);
  if (r != 0)
    LogErrorCode(Format("DriveRead fail, LBA=[%llu], Count=[%u]", static_cast<unsigned long long>(lba), sectors), r);
  return r;
}

// If the reopen fails, reads go through the disk instead. The path is kept, so a later reset tries
// it again.
void clFunDrive::ResetVolume() {
  if (volumeFd_ >= 0) ::close(volumeFd_);
  volumeFd_ = -1;
  if (!volumePath_.empty()) OpenVolume(volumePath_);
}

// The old handle is closed before the new open, so a failure leaves no handle and DriveRead uses
// the disk. An empty path just closes and returns 0.
int clFunDrive::OpenVolume(const std::string& path) {
  if (volumeFd_ >= 0) ::close(volumeFd_);
  volumeFd_ = -1;
  volumePath_ = path;
  if (path.empty()) return 0;
  volumeFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return volumeFd_ < 0 ? LastErrorCode() : 0;
}

int clFunDrive::DetectPartitionFs() {
  const uint32_t bps = disk_ && disk_->bytesPerSector ? disk_->bytesPerSector : 512;
  // The buffer holds at least 512 bytes for the detection, while the read below asks for one full
  // sector, as the disk route requires.
  std::vector<uint8_t> sector(std::max<uint32_t>(bps, 512));
  if (length_ < sector.size()) {
    kind_ = kFsNone;
    return 0;
  }
  // A failed read keeps the kind: "other" unless it was known, so the partition is still copied
  // sector by sector and the copy reports the unreadable sectors.
  int r = DriveRead(sector.data(), 0, bps);
  if (r != 0) return r;
  kind_ = DetectFsKind(sector.data());
  // A missing signature alone does not mean unformatted; the start must also be blank.
  if (kind_ == kFsNone && !StartIsBlank()) kind_ = kFsOther;
  switch (kind_) {
    case kFsFat12:
    case kFsFat16:
    case kFsFat32:
    case kFsNtfs:
      // Sectors per cluster times the little-endian sector size of the boot sector: byte 13 = 8
      // and bytes 11 and 12 = 0x00, 0x02 give 8 x 512 = 4096.
      clusterBytes_ = static_cast<uint32_t>(sector[13]) * (sector[11] | (sector[12] << 8));
      break;
    default:
      clusterBytes_ = 0;
  }
  return 0;
}

bool clFunDrive::StartIsBlank() {
  // Linux file systems and volume headers (ext2/3/4, XFS, btrfs, swap, LVM, LUKS, ...) keep no
  // boot-sector signature; a volume counts as unformatted only when its first MiB is all zeros.
  const uint32_t bps = disk_ && disk_->bytesPerSector ? disk_->bytesPerSector : 512;
  // Rounded down to whole sectors because the disk route refuses pieces: 1000000 bytes with
  // 4096-byte sectors become 999424.
  uint64_t probe = std::min<uint64_t>(length_, 0x100000) / bps * bps;
  std::vector<uint8_t> buf(probe);
  if (probe == 0) return true;
  // An unreadable start counts as not blank, so the partition is treated as "other" and its
  // content is not taken for empty.
  if (DriveRead(buf.data(), 0, static_cast<uint32_t>(probe)) != 0) return false;
  return std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; });
}

// The excluded sizes are part of the cached facts, so the next QuerySpace must read them again.
void clFunDrive::AddExcludedPath(const std::u16string& path) {
  excluded_.push_back(path);
  spaceRead_ = false;
}

// Built once, on first use, with the kind and sizes of that moment; DetectPartitionFs should
// therefore have run before.
clCustomDriveObject& clFunDrive::View() {
  if (!view_) {
    auto v = std::make_unique<FunDriveView>(*this);
    v->geometry.bytesPerSector = disk_ ? disk_->bytesPerSector : 512;
    v->geometry.totalSectors = length_ / v->geometry.bytesPerSector;
    v->fsKind = kind_;
    view_ = std::move(v);
  }
  return *view_;
}

// The outputs are written even when the answer is false and mean something only when it is true.
bool clFunDrive::QuerySpace(uint64_t& totalBytes, uint64_t& freeBytes) {
  if (!spaceRead_) {
    // Set before the attempt so that a failure is cached too; AddExcludedPath clears it.
    spaceRead_ = true;
    spaceKnown_ = false;
    int error = 0;
    std::unique_ptr<clVolumeReader> reader = OpenVolumeReader(View(), kind_, error);
    // More free than total bytes is rejected because the callers subtract the two as unsigned
    // numbers.
    if (reader && reader->GetSpace(totalBytes_, freeBytes_) == 0 && freeBytes_ <= totalBytes_) {
      spaceKnown_ = true;
      systemFileBytes_ = RootFileSize(*reader, u"PAGEFILE.SYS") + RootFileSize(*reader, u"HIBERFIL.SYS");
      excludedBytes_ = 0;
      for (const auto& p : excluded_) excludedBytes_ += PathDataSize(*reader, p);
    }
  }
  totalBytes = totalBytes_;
  freeBytes = freeBytes_;
  return spaceKnown_;
}

std::optional<uint64_t> clFunDrive::UsedBytes() {
  uint64_t total = 0, free = 0;
  if (!QuerySpace(total, free)) return std::nullopt;
  return total - free;
}

// The checks go from the plainest answer to the costliest: the full length without a selection, 0
// when excluded, the full length when not resizable. Only then is the file system read, and
// unknown space again gives the full length.
uint64_t clFunDrive::Estimate(bool withoutSystemFiles) {
  if (!hasSelection_) return length_;
  if (mark_ == kMarkExcluded) return 0;
  if (!resizable_) return length_;
  switch (kind_) {
    case kFsNone:
      return k8MiB;
    case kFsFat12:
    case kFsFat16:
    case kFsFat32:
    case kFsNtfs:
      break;
    default:
      return length_;
  }
  uint64_t total = 0, free = 0;
  if (!QuerySpace(total, free)) return length_;
  // Bytes of the partition beyond the file system's own total; they are added to the used bytes in
  // the estimate.
  uint64_t gap = length_ > total ? length_ - total : 0;
  uint64_t used = total - free;
  // Both subtractions stop at 0, since an unsigned result below zero would become huge.
  if (withoutSystemFiles) used = used > systemFileBytes_ ? used - systemFileBytes_ : 0;
  used = excludedBytes_ < used ? used - excludedBytes_ : 0;
  uint64_t base = used + gap;
  // Five percent of the partition is added as room. For a length of 1000000000, total 999000000
  // and free 699000000, used is 300000000 and gap 1000000; with 50000000 added that is 351000000,
  // rounded up to 351000064 for 512-byte sectors.
  uint64_t estimate = base + static_cast<uint64_t>(static_cast<double>(length_) * 0.05);
  const uint32_t bps = disk_ && disk_->bytesPerSector ? disk_->bytesPerSector : 512;
  estimate = (estimate + bps - 1) / bps * bps;
  if (estimate > length_) return length_;
  if (estimate < k8MiB) estimate = k8MiB;
  // The last cap keeps both the 8 MiB floor and the FAT minimum from exceeding the partition.
  return std::min(length_, std::max(estimate, SmallestFatVolume(estimate)));
}

uint64_t clFunDrive::SmallestFatVolume(uint64_t from) {
  // A FAT variant needs a minimum number of clusters (FAT32: 65525), so a nearly empty FAT32
  // volume cannot shrink to its data size: find the first size, in MiB steps from `from`, for
  // which the rebuilt file system's geometry exists, plus one MiB for the alignment of the FATs.
  if (kind_ != kFsFat12 && kind_ != kFsFat16 && kind_ != kFsFat32) return 0;
  // Zero means not computed yet. The failure return below leaves it at zero, so a later call reads
  // the boot sector again.
  if (fatMinimum_ != 0) return fatMinimum_;
  const uint32_t bps = disk_ && disk_->bytesPerSector ? disk_->bytesPerSector : 512;
  std::vector<uint8_t> boot(std::max<uint32_t>(bps, 512));
  fat::FatVariant variant;
  FsGeometry source;
  fat::FatVolumeFacts facts;
  source.bytesPerSector = bps;
  source.totalSectors = length_ / bps;
  if (DriveRead(boot.data(), 0, bps) != 0 || !fat::DetectFatVariant(boot.data(), variant) ||
      !fat::ReadFatGeometry(boot.data(), variant, bps, source.totalSectors, source, facts))
    return 0;
  // The start is rounded down to a whole MiB: 10000000 begins at 9437184.
  for (uint64_t bytes = from / 0x100000 * 0x100000; bytes < length_; bytes += 0x100000) {
    FsGeometry target;
    target.bytesPerSector = bps;
    target.totalSectors = bytes / bps;
    uint64_t clusters = 0;
    if (fat::ComputeTargetGeometry(variant, source, target, 4096, clusters)) {
      fatMinimum_ = bytes + 0x100000;
      return fatMinimum_;
    }
  }
  // No smaller size works, so the volume keeps its full length.
  fatMinimum_ = length_;
  return fatMinimum_;
}

uint64_t clFunDrive::MinimumCopySize() { return Estimate(false); }
uint64_t clFunDrive::MinimumCopySizeWithoutSystemFiles() { return Estimate(true); }

}  // namespace korv
