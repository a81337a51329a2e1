// SPDX-License-Identifier: GPL-3.0-or-later
// The disk policy (which disks may be a clone source or target, and why not) and the texts that
// name disks and sizes in the lists. Pure functions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace korv {

struct DiskPolicyInput {
  uint32_t bus = 0;
  uint32_t bytesPerSector = 512;
  int64_t length = 0;           // bytes; not positive = no usable medium
  bool systemDisk = false;      // holds the running system
  bool removable = false;
  bool networkTransport = false; // an NVMe disk reached over a fabric (tcp, rdma, fc)
  bool hasIdentity = true;
};

struct DiskPolicy {
  bool canBeSource = false;
  bool canBeTarget = false;
  std::string reason;  // why the disk is refused or limited ("4096-byte sectors", "system disk", ...)
};

// Rules in order: a removable USB disk; no medium; sectors other than 512 bytes; the system disk
// (source only, whatever its bus); then both flags for SCSI, ATA, RAID, SATA and NVMe buses and
// neither for every other bus.
DiskPolicy ApplyDiskPolicy(const DiskPolicyInput& in);

// "source, target", "source only (system disk)", "refused: <reason>".
std::string RoleText(const DiskPolicy& p);

// "0 Byte", "1023 Bytes", then K, M, G, T computed in single precision without decimals.
std::string SizeText(uint64_t bytes);

// "Disk %i - %s / %s" of number, SizeText(length) and model, trimmed of blanks at both ends.
std::string DiskItemText(int number, uint64_t length, const std::string& model);

// The bytes a target needs: the sum of the partitions' minimum copy sizes, plus 8 MiB when the
// sum is not 0.
uint64_t RequiredTargetSize(const std::vector<uint64_t>& minimumCopySizes);

}  // namespace korv
