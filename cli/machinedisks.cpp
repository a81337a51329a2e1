// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/machinedisks.h"

#include <algorithm>
#include <cstdio>

#include "devices/changequeue.h"
#include "devices/cldevice.h"
#include "devices/clfundisk.h"
#include "devices/simmachine.h"

namespace korv::cli {

// Loads the simulated machine's disks and answers, for an identified path, which of them are
// stored there and whether policy allows reading or writing them. Load fills disks_ and
// identities_; Find compares identities, and Refusal and IsSystemDisk build on Find, so before
// Load they match nothing.
MachineDisks::MachineDisks() = default;
// Defined here because deleting through the unique_ptr needs the complete clSimMachine, which the
// header only declares.
MachineDisks::~MachineDisks() = default;

int MachineDisks::Load() {
  std::string file = MachineFileFromEnvironment();
  if (file.empty()) return 0;
  std::string error;
  if (clSimMachine::Load(file, machine_, error) != 0) {
    std::fprintf(stderr, "korvanthel-cli: %s\n", error.c_str());
    machine_.reset();
    return 2;
  }
  // Numbered as `list` numbers them, so a refusal names the disk the way the list does.
  clDeviceList list(DeviceKind::Disk);
  MergeDiskScan(list, machine_->Scan());
  for (clDevice* r : list.Records()) {
    clDisk& d = static_cast<clDisk&>(*r);
    DiskIdentity id;
    std::string message;
    if (IdentifyDisk(d.Facts().devPath, id, message) != 0) continue;  // vanished since the scan
    const bool system = machine_->IsSystemDisk(d);
    auto fd = MakeFunDisk(d, system);
    MachineDiskRole role;
    role.systemDisk = system;
    role.item = DiskItemText(fd->number, fd->length, fd->model);
    role.path = d.Facts().devPath;
    role.policy = DiskPolicy{fd->canBeSource, fd->canBeTarget, fd->reason};
    // Both pushes go together, after the skip above, so one index means the same disk in both
    // vectors.
    disks_.push_back(role);
    identities_.push_back(id);
  }
  return 0;
}

// The pointers refer into disks_ and hold only until it grows.
std::vector<const MachineDiskRole*> MachineDisks::Find(const DiskIdentity& id) const {
  std::vector<const MachineDiskRole*> out;
  for (size_t i = 0; i < disks_.size(); ++i)
    if (SameStorage(id, identities_[i])) out.push_back(&disks_[i]);
  return out;
}

std::string MachineDisks::Refusal(const DiskIdentity& id, bool asTarget) const {
  // When several disks share the storage, the first that forbids the use decides.
  for (const MachineDiskRole* d : Find(id)) {
    bool allowed = asTarget ? d->policy.canBeTarget : d->policy.canBeSource;
    if (!allowed) return d->item + ", refused: " + d->policy.reason;
  }
  return {};
}

bool MachineDisks::IsSystemDisk(const DiskIdentity& id) const {
  for (const MachineDiskRole* d : Find(id))
    if (d->systemDisk) return true;
  return false;
}

}  // namespace korv::cli
