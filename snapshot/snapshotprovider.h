// SPDX-License-Identifier: GPL-3.0-or-later
// Snapshot providers of the snapshot server, one per volume of a snapshot set, chosen by what the
// volume is:
//   HoldVolume   a partition nothing has open: held O_RDONLY|O_EXCL for the set's life (nothing
//                can mount or write it through the kernel meanwhile); the device path is the node.
//   LiveVolume   a partition in use (mounted, held by dm/md/loop/swap): no snapshot.
//   FileRange    a file-backed volume of a simulated machine: a reflink copy (FICLONERANGE) of the
//                partition's byte range, else a sparse copy, in the server's private folder.
//   LvmSnapshot  a logical volume: "lvcreate --snapshot", tagged, removed afterwards.
// Everything a provider made is removed by Release; Release is safe to call more than once.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "snapshot/commandrunner.h"

namespace korv {

// Ends long work early (a cancel, the client gone, a signal).
using AbortFn = std::function<bool()>;

class SnapshotProvider {
 public:
  virtual ~SnapshotProvider() = default;
  virtual const char* Kind() const = 0;
  // False when the volume gets no snapshot (it is read live).
  virtual bool MakesSnapshot() const { return true; }
  // Checks that the snapshot can be made. 0 or an error code.
  virtual int Prepare() { return 0; }
  // Makes the snapshot. 0, 1223 when aborted, -1 when a tool failed without an errno, else a code.
  virtual int Take(const AbortFn& abort) = 0;
  // The host path to read the snapshot through; empty before Take or without a snapshot.
  virtual std::string DevicePath() const = 0;
  // Whether the snapshot is still sound (an LVM snapshot can overflow). 0 or an error code.
  virtual int Validate() { return 0; }
  // Removes what Take made. 0 or an error code.
  virtual int Release() = 0;
};

// What a volume name of CMD_SNAPSHOT denotes, found in the device layer's lists.
struct VolumeTarget {
  enum Kind { kIdlePartition, kInUse, kLogicalVolume, kFileRange } kind = kIdlePartition;
  std::string hostPath;  // the node (partition, LV) or the disk image file
  uint64_t rdev = 0;     // block device number
  uint64_t offset = 0;   // kFileRange: the partition's bytes in the image
  uint64_t length = 0;
};

// The volume name of a partition of a file-backed disk: "<image path>#<byte offset>+<bytes>".
std::string FileRangeVolumeName(const std::string& imagePath, uint64_t offset, uint64_t length);

// Looks a volume name up, never opening it as given: a "/dev/NAME" node must be a block device
// that sysfs lists (a partition, a logical volume, or a whole disk) with the same device number;
// a file-range name must name a disk image of the simulated machine ($KORVANTHEL_MACHINE) and the
// exact range of one of its partitions. 0; 2 when it is not found.
int LookupVolume(const std::string& name, VolumeTarget& target);

// True when a partition node is in use: mounted (also through FUSE by its node), a holder above
// it, active swap, or an exclusive open refused.
bool PartitionInUse(const std::string& machinePath, uint64_t rdev);

class HoldVolume : public SnapshotProvider {
 public:
  explicit HoldVolume(std::string hostPath) : path_(std::move(hostPath)) {}
  ~HoldVolume() override { Release(); }
  const char* Kind() const override { return "hold"; }
  int Take(const AbortFn& abort) override;
  std::string DevicePath() const override { return fd_ >= 0 ? path_ : std::string(); }
  int Release() override;

 private:
  std::string path_;
  int fd_ = -1;
};

class LiveVolume : public SnapshotProvider {
 public:
  const char* Kind() const override { return "live"; }
  bool MakesSnapshot() const override { return false; }
  int Take(const AbortFn&) override { return 0; }
  std::string DevicePath() const override { return {}; }
  int Release() override { return 0; }
};

class FileRange : public SnapshotProvider {
 public:
  // Copies `length` bytes at `offset` of `imagePath` into `copyPath` (a new file).
  FileRange(std::string imagePath, uint64_t offset, uint64_t length, std::string copyPath)
      : image_(std::move(imagePath)), offset_(offset), length_(length), copy_(std::move(copyPath)) {}
  ~FileRange() override { Release(); }
  const char* Kind() const override { return "file"; }
  int Prepare() override;
  int Take(const AbortFn& abort) override;
  std::string DevicePath() const override { return made_ ? copy_ : std::string(); }
  int Release() override;
  bool Reflinked() const { return reflinked_; }

 private:
  std::string image_;
  uint64_t offset_, length_;
  std::string copy_;
  bool made_ = false;
  bool reflinked_ = false;
};

// The tag every snapshot this program makes carries.
inline constexpr const char* kLvmTag = "korvanthel_snapshot";

class LvmSnapshot : public SnapshotProvider {
 public:
  // The logical volume with this block device number; `snapName` names the snapshot.
  LvmSnapshot(CommandRunner& runner, uint64_t rdev, std::string snapName)
      : runner_(runner), rdev_(rdev), snap_(std::move(snapName)) {}
  ~LvmSnapshot() override { Release(); }
  const char* Kind() const override { return "lvm"; }
  int Prepare() override;  // finds the volume group and name of the origin
  int Take(const AbortFn& abort) override;
  std::string DevicePath() const override;
  int Validate() override;
  int Release() override;

 private:
  CommandRunner& runner_;
  uint64_t rdev_;
  std::string snap_;
  std::string vg_, lv_;
  bool made_ = false;
};

// Removes every logical volume carrying kLvmTag (left by a server that was killed). 0 or a code.
int RemoveStaleLvmSnapshots(CommandRunner& runner);

// One row of "lvs --reportformat json": field name to value.
using LvsRow = std::vector<std::pair<std::string, std::string>>;
// Parses the rows of the "lv" arrays of an lvs JSON report; false when it is not one.
bool ParseLvsReport(const std::string& json, std::vector<LvsRow>& rows);
std::string LvsField(const LvsRow& row, const std::string& name);

}  // namespace korv
