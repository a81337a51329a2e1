// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/clonegrouputil.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "devices/cldevice.h"
#include "devices/diskidentity.h"
#include "devices/diskinuse.h"
#include "devices/diskpolicy.h"
#include "platform/rootprefix.h"

namespace korv::app {

namespace {

// Keeps one selection record consistent while the windows and device ticks change it. Changes go
// through the controller, which repairs what the change made impossible, then notifies the windows
// through its callbacks; the status line is judged from the record, the data size and the target
// capacity. Source changes drop the filter's choices before anyone is notified. Image paths are
// reduced to their folder for machine queries, so the file need not exist yet: "/a.img" gives "/"
// and a bare name gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int CloneGroup::SlotOf(const clFunDisk* d) const {
  // Without this test a null disk would match an empty slot.
  if (!d) return -1;
  for (int i = 0; i < kTargetSlots; ++i)
    if (targets[i] == d) return i;
  return -1;
}

SelectionEnvironment MachineSelectionEnvironment() {
  SelectionEnvironment env;
  env.diskHoldsPath = [](const clFunDisk& disk, const std::string& path) {
    if (!disk.device || path.empty()) return false;
    MountEntry mount;
    // A mount with no known storage leaves cannot be matched to a disk, so the answer is false.
    if (!MountHoldingPath(FolderOf(path), mount) || mount.leaves.empty()) return false;
    const std::string& node = disk.device->Facts().devPath;
    // A simulated disk names its image file; a real one its /dev node under the root prefix.
    StorageLeaves leaves = PathLeaves(node.rfind("/dev/", 0) == 0 ? UnderRoot(node) : node);
    return LeavesIntersect(leaves, mount.leaves);
  };
  env.freeBytes = [](const std::string& path) -> uint64_t {
    struct statvfs s {};
    if (statvfs(FolderOf(path).c_str(), &s) != 0) return 0;
    // Widened before the multiplication: 2000000 blocks of 4096 bytes are 8192000000, more than 32
    // bits hold.
    return uint64_t(s.f_bavail) * s.f_frsize;
  };
  return env;
}

// The order decides which reason is shown when several apply: source, target, data, then size.
int ReadyCheck(const CloneGroup& group, uint64_t dataSize, uint64_t targetCapacity) {
  if (!group.HasSource()) return kMsgNoSource;
  if (!group.HasTarget()) return kMsgNoTarget;
  if (dataSize == 0) return kMsgNoData;
  // The data must be strictly smaller than the target; an equal size is refused, and so is a
  // capacity of 0.
  if (dataSize < targetCapacity) return 0;
  return kMsgTooBig;
}

// The disk list is held by reference and must outlive the controller.
SelectionController::SelectionController(clFunDiskList& disks, SelectionEnvironment env)
    : disks_(disks), env_(std::move(env)) {}

void SelectionController::StatusChanged() {
  if (initialised_ && onStatusChanged) onStatusChanged();
}

void SelectionController::SetDataSize(uint64_t bytes, bool known) {
  // Only known sizes are held back; a reset with known false still passes.
  if (filterSized_ && known) return;
  dataSize_ = bytes;
  dataSizeKnown_ = known;
  StatusChanged();
}

void SelectionController::SetFilterDataSize(uint64_t bytes, std::vector<std::string> excludes,
                                            std::vector<int> skipPartitions) {
  filterSized_ = true;
  group_.excludes = std::move(excludes);
  group_.skipPartitions = std::move(skipPartitions);
  dataSize_ = bytes;
  dataSizeKnown_ = true;
  StatusChanged();
}

// The exclusions name partitions of the old source, so they must not outlive it. It has to run
// before onSourceChanged: while filterSized_ is set, the size computed for the new source would be
// ignored.
void SelectionController::ForgetFilter() {
  filterSized_ = false;
  group_.excludes.clear();
  group_.skipPartitions.clear();
}

// The smallest disk sets the limit for both: targets of 500 and 1000 GB give 500. A target image
// is measured only when no disk is chosen.
uint64_t SelectionController::TargetCapacity() const {
  const clFunDisk* smallest = nullptr;
  for (const clFunDisk* d : group_.targets)
    if (d && (!smallest || d->length < smallest->length)) smallest = d;
  if (smallest) return smallest->length;
  if (!group_.targetImage.empty() && env_.freeBytes) return env_.freeBytes(group_.targetImage);
  return 0;
}

std::vector<clFunDisk*> SelectionController::SourceCandidates() const {
  std::vector<clFunDisk*> out;
  for (clFunDisk* d = disks_.First(); d; d = disks_.NextAfter(d->number))
    if (d->canBeSource) out.push_back(d);
  return out;
}

std::vector<clFunDisk*> SelectionController::TargetCandidates() const {
  std::vector<clFunDisk*> out;
  // The limit counts accepted disks, so ineligible ones do not use up places in the window.
  for (clFunDisk* d = disks_.First(); d && out.size() < size_t(kTargetWindowDisks); d = disks_.NextAfter(d->number))
    if (group_.SlotOf(d) < 0 && IsTargetEligible(*d)) out.push_back(d);
  return out;
}

bool SelectionController::IsTargetEligible(const clFunDisk& d) const {
  if (!d.canBeTarget) return false;
  if (group_.sourceDisk == &d) return false;
  // Cloning onto a disk that holds either image's file system would overwrite it. Without the hook
  // this test is skipped.
  if (env_.diskHoldsPath) {
    if (!group_.sourceImage.empty() && env_.diskHoldsPath(d, group_.sourceImage)) return false;
    if (!group_.targetImage.empty() && env_.diskHoldsPath(d, group_.targetImage)) return false;
  }
  return true;
}

// Clearing the image path keeps the source to one kind. A null disk leaves no source.
void SelectionController::SelectSourceDisk(clFunDisk* d) {
  group_.sourceImage.clear();
  group_.sourceDisk = d;
  ForgetFilter();
  if (onSourceChanged) onSourceChanged();
  StatusChanged();
}

void SelectionController::SelectSourceImage(const std::string& path) {
  group_.sourceDisk = nullptr;
  group_.sourceImage = path;
  ForgetFilter();
  if (onSourceChanged) onSourceChanged();
  StatusChanged();
}

void SelectionController::ClearSource() {
  group_.sourceDisk = nullptr;
  group_.sourceImage.clear();
  ForgetFilter();
  // The size is zeroed here too, so the ready state is right even when no callback is set.
  dataSize_ = 0;
  dataSizeKnown_ = false;
  if (onSourceChanged) onSourceChanged();
  StatusChanged();
}

// Checks neither eligibility nor notifies; callers follow it with CompactTargets, which sorts the
// slots and raises the callback.
bool SelectionController::AddTarget(clFunDisk* d) {
  if (!d || group_.SlotOf(d) >= 0) return false;
  for (clFunDisk*& slot : group_.targets) {
    if (!slot) {
      slot = d;
      return true;
    }
  }
  return false;
}

void SelectionController::CompactTargets() {
  std::vector<clFunDisk*> taken;
  for (clFunDisk* d : group_.targets)
    if (d) taken.push_back(d);
  std::stable_sort(taken.begin(), taken.end(), [](clFunDisk* a, clFunDisk* b) { return a->number < b->number; });
  // Slots holding disks 2 and 1 become 1 and 2; an empty slot followed by disk 3 becomes 3 and
  // empty.
  for (int i = 0; i < kTargetSlots; ++i) group_.targets[i] = i < int(taken.size()) ? taken[i] : nullptr;
  if (onTargetsChanged) onTargetsChanged();
}

void SelectionController::RemoveTarget(int slot) {
  if (slot < 0 || slot >= kTargetSlots) return;
  group_.targets[slot] = nullptr;
  CompactTargets();
  StatusChanged();
}

// Slots are emptied first and compacted once afterwards, so the loop does not walk slots that are
// being moved.
bool SelectionController::DropIneligibleTargets() {
  bool dropped = false;
  for (clFunDisk*& slot : group_.targets) {
    if (slot && !IsTargetEligible(*slot)) {
      slot = nullptr;
      dropped = true;
    }
  }
  if (dropped) CompactTargets();
  return dropped;
}

bool SelectionController::SetTargetImage(const std::string& path) {
  group_.targetImage = path;
  bool clearedSource = false;
  // The newest choice wins: picking the source's own file as target gives up the source. In
  // ValidateTargets, where the source is the newer choice, the target image gives way instead.
  if (!group_.sourceImage.empty() && group_.sourceImage == path) {
    ClearSource();
    clearedSource = true;
  } else {
    DropIneligibleTargets();
  }
  if (onTargetsChanged) onTargetsChanged();
  StatusChanged();
  return clearedSource;
}

void SelectionController::ClearTargetImage() {
  group_.targetImage.clear();
  if (onTargetsChanged) onTargetsChanged();
  StatusChanged();
}

// Raises no status notice, so the caller refreshes the status line.
bool SelectionController::ValidateTargets() {
  if (!initialised_) return false;
  bool changed = DropIneligibleTargets();
  if (!group_.targetImage.empty() && group_.targetImage == group_.sourceImage) {
    group_.targetImage.clear();
    if (onTargetsChanged) onTargetsChanged();
    changed = true;
  }
  return changed;
}

void SelectionController::OnDiskArrived(clFunDisk& d, bool systemDisk, const std::string& preference) {
  if (!initialised_ || running_ || group_.HasSource() || !d.canBeSource) return;
  // With no stored preference the system disk is taken; otherwise only the disk whose driverKey
  // equals it. A source already chosen is never replaced.
  bool take = preference.empty() ? systemDisk : preference == d.driverKey;
  if (!take) return;
  SelectSourceDisk(&d);
}

void SelectionController::OnDiskRemoved(const clFunDisk& d) {
  if (running_) return;
  // Records are compared by address, so this must run while the disk is still in the list.
  if (group_.sourceDisk == &d) {
    ClearSource();
    return;
  }
  int slot = group_.SlotOf(&d);
  if (slot >= 0) RemoveTarget(slot);
}

std::string DiskDisplayName(const clFunDisk& d) {
  std::string text = DiskItemText(d.number, d.length, d.model);
  // The node is added so that two disks of the same model and size can be told apart.
  if (d.device && !d.device->Facts().devPath.empty()) text += " (" + d.device->Facts().devPath + ")";
  return text;
}

}  // namespace korv::app
