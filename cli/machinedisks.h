// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated machine's disks as the clone and info commands see them: a path named on the
// command line (a machine disk's device node or its image file) is matched to the machine disks
// stored where it is, and their policy decides whether it may be read or written.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "devices/diskidentity.h"
#include "devices/diskpolicy.h"

namespace korv {
class clSimMachine;
}

namespace korv::cli {

struct MachineDiskRole {
  std::string item;   // "Disk 1 - 32M / Data HDD", as `list` names the disk
  std::string path;   // its device node or image file
  DiskPolicy policy;
  bool systemDisk = false;  // the disk the machine's System= names
};

class MachineDisks {
 public:
  MachineDisks();
  ~MachineDisks();

  // Reads the machine file named by KORVANTHEL_MACHINE, if any, and the policy of each of its
  // present disks. Returns 0 (also without a machine), or 2 after printing "FILE:LINE: ..." on
  // standard error.
  int Load();
  bool Active() const { return machine_ != nullptr; }

  // The machine disks stored where `id` is (several when the file names one image twice); empty
  // without a machine or when the path is no machine disk's.
  std::vector<const MachineDiskRole*> Find(const DiskIdentity& id) const;

  // Why `id` may not be the source (asTarget false) or a target: "Disk N - <size> / <model>,
  // refused: <reason>" with the policy's reason words, as `list --all` prints them ("system disk",
  // "4096-byte sectors", "bus USB (removable)", ...); empty when every machine disk stored there
  // allows it, and when it is no machine disk.
  std::string Refusal(const DiskIdentity& id, bool asTarget) const;

  // True when `id` is stored where the machine's system disk is.
  bool IsSystemDisk(const DiskIdentity& id) const;

 private:
  std::unique_ptr<clSimMachine> machine_;
  std::vector<MachineDiskRole> disks_;
  std::vector<DiskIdentity> identities_;  // parallel to disks_
};

}  // namespace korv::cli
