// SPDX-License-Identifier: GPL-3.0-or-later
// The cloning program's selection (CloneGroup) and the rules over it: which disks each side may
// list, target eligibility, slot compaction, the target capacity, the ready check of the status
// line and the reactions to disks that arrive or disappear. Qt-free; window thread only. The
// machine is reached through SelectionEnvironment so tests replace every part.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/clfundisk.h"

namespace korv::app {

// Message ids of the status line.
inline constexpr int kMsgReady = 20050;
inline constexpr int kMsgNoTarget = 20051;
inline constexpr int kMsgTooBig = 20052;
inline constexpr int kMsgNoData = 20053;
inline constexpr int kMsgNoSource = 20054;

inline constexpr int kTargetSlots = 2;
inline constexpr int kTargetWindowDisks = 6;

// The selection record: one source (disk or image file), up to two target disks and one target
// image. Disk records belong to the disk list and are not owned.
struct CloneGroup {
  clFunDisk* sourceDisk = nullptr;
  std::string sourceImage;   // host path of the source image file, or empty
  clFunDisk* targets[kTargetSlots] = {nullptr, nullptr};
  std::string targetImage;   // host path of the target image file, or empty
  // What the file filter leaves out of the source, in the command line's forms: "N:PATH" as
  // `--exclude N:PATH` (N the 1-based partition in layout order, PATH from the volume root,
  // folders ending in "\"), and the partitions excluded whole as `--skip-partition N`. Emptied on
  // every source change.
  std::vector<std::string> excludes;
  std::vector<int> skipPartitions;
  bool HasSource() const { return sourceDisk || !sourceImage.empty(); }
  bool HasTargetDisk() const { return targets[0] || targets[1]; }
  bool HasTarget() const { return HasTargetDisk() || !targetImage.empty(); }
  int SlotOf(const clFunDisk* d) const;  // -1 when in no slot
  void Reset() { *this = CloneGroup{}; }
};

struct SelectionEnvironment {
  // True when a partition (or the whole) of the disk holds the file system that holds `path`.
  std::function<bool(const clFunDisk& disk, const std::string& path)> diskHoldsPath;
  // Free bytes of the file system holding the folder of `path`; 0 when it cannot be asked.
  std::function<uint64_t(const std::string& path)> freeBytes;
};

// The real machine: storage leaves of the disk's node against the mount holding the path's
// folder (devices/diskidentity, devices/diskinuse), statvfs for the free space.
SelectionEnvironment MachineSelectionEnvironment();

// The ready check: 0 when a clone may start, else the message id of the reason.
int ReadyCheck(const CloneGroup& group, uint64_t dataSize, uint64_t targetCapacity);

class SelectionController {
 public:
  SelectionController(clFunDiskList& disks, SelectionEnvironment env);

  CloneGroup& Group() { return group_; }
  const CloneGroup& Group() const { return group_; }
  clFunDiskList& Disks() { return disks_; }

  // Until the window's first show completes, StatusChanged is never called and the device
  // reactions and ValidateTargets do nothing.
  void SetInitialised() { initialised_ = true; }
  bool Initialised() const { return initialised_; }
  // While a clone runs the device reactions do nothing.
  void SetRunning(bool on) { running_ = on; }
  bool Running() const { return running_; }

  // The data size of the current source (from the file filter). `known` false while it is still
  // being computed: the status then says no data is selected yet.
  void SetDataSize(uint64_t bytes, bool known = true);
  // The data size counted by the file filter from its marks, with the filter's leave-out
  // selection. Until the next source change it wins over SetDataSize(bytes, true) (a background
  // estimate of the same source started earlier that finishes later).
  void SetFilterDataSize(uint64_t bytes, std::vector<std::string> excludes, std::vector<int> skipPartitions);
  bool FilterSized() const { return filterSized_; }
  uint64_t DataSize() const { return dataSize_; }
  bool DataSizeKnown() const { return dataSizeKnown_; }

  int Ready() const { return ReadyCheck(group_, dataSizeKnown_ ? dataSize_ : 0, TargetCapacity()); }
  // The smallest target disk (first slot on a tie); else the free bytes of the target image's
  // folder; else 0.
  uint64_t TargetCapacity() const;

  // Disks the source window lists (may be a source), ascending number.
  std::vector<clFunDisk*> SourceCandidates() const;
  // Disks the target window lists: the first six eligible ones not in a slot, ascending number.
  std::vector<clFunDisk*> TargetCandidates() const;
  // May be a target, is not the source disk, holds neither image's file system.
  bool IsTargetEligible(const clFunDisk& d) const;

  void SelectSourceDisk(clFunDisk* d);
  void SelectSourceImage(const std::string& path);
  void ClearSource();
  // Puts the disk into the first free slot; false when already in one or both are taken.
  bool AddTarget(clFunDisk* d);
  void RemoveTarget(int slot);
  // Occupied slots in ascending disk number, empty slots last.
  void CompactTargets();
  // Sets the target image. When it equals the source image the source is cleared (true);
  // otherwise targets no longer eligible are dropped.
  bool SetTargetImage(const std::string& path);
  void ClearTargetImage();
  // Drops targets that are no longer eligible and clears a target image equal to the source
  // image; true when anything changed. Nothing before the first show.
  bool ValidateTargets();

  // Device reactions (timer ticks only). `preference` is the stored [ORUK] Source.
  void OnDiskArrived(clFunDisk& d, bool systemDisk, const std::string& preference);
  // Called before the record is dropped from the disk list.
  void OnDiskRemoved(const clFunDisk& d);

  // Called after every change that concerns the status line, once initialised.
  std::function<void()> onStatusChanged;
  // Called when the source changed (the window refreshes the source text and restarts the data
  // size computation).
  std::function<void()> onSourceChanged;
  // Called when the target slots or the target image changed.
  std::function<void()> onTargetsChanged;

 private:
  void StatusChanged();
  bool DropIneligibleTargets();
  void ForgetFilter();

  clFunDiskList& disks_;
  SelectionEnvironment env_;
  CloneGroup group_;
  bool initialised_ = false;
  bool running_ = false;
  uint64_t dataSize_ = 0;
  bool dataSizeKnown_ = false;
  bool filterSized_ = false;
};

// Display name of a disk in both windows: "Disk %i - %s / %s" with " (%s)" of the node when it
// has one.
std::string DiskDisplayName(const clFunDisk& d);

}  // namespace korv::app
