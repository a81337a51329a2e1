// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a disk (a block device or a regular file used as one) is in use by the running system:
// mounted file systems, active swap, loop devices attached over it, other devices stacked on it.
// Everything is compared on storage leaves (devices/diskidentity.h), so a file system mounted from a
// partition of a loop over disk.img is a use of disk.img, and of every loop over disk.img.
//
// /proc/self/mountinfo, /proc/swaps and sysfs are read through the root prefix.
#pragma once
#include <string>
#include <vector>

#include "devices/diskidentity.h"

namespace korv {

// One mounted file system.
struct MountEntry {
  std::string source;      // mount source as listed ("/dev/loop3p2", "/images/disk.img", "tmpfs")
  std::string mountPoint;  // unescaped
  std::string fsType;
  uint64_t dev = 0;        // the maj:min field (0:N for FUSE and virtual file systems)
  bool readOnly = false;   // the mount or its super block is read-only
  StorageLeaves leaves;    // storage the file system lives on; empty for virtual file systems
};

// The mount table of this process (/proc/self/mountinfo), with leaves resolved.
std::vector<MountEntry> ReadMountTable();

// The uses of one disk.
struct DiskUse {
  bool holdsRoot = false;               // a mounted file system on it is the running root ("/")
  std::vector<MountEntry> mounts;       // mounted file systems whose storage overlaps the disk
  std::vector<std::string> swaps;       // active swap areas on it (as /proc/swaps names them)
  std::vector<std::string> loops;       // loop devices attached over it ("/dev/loop3")
  std::vector<std::string> holders;     // other stacked devices over it ("/dev/dm-0")
  bool InUse() const { return holdsRoot || !mounts.empty() || !swaps.empty() || !loops.empty() || !holders.empty(); }
  // The mounted file systems that are writable: a source with one of these is read live.
  std::vector<MountEntry> WritableMounts() const;
};

// The uses of a disk. The disk's own node and its partitions are not uses of it; a loop or a
// device-mapper device over it (or over any of its leaves) is.
DiskUse FindDiskUse(const DiskIdentity& id);

// Why a disk may not be written, in words, or empty when it may. `given` is the path as the user
// named it. Forms:
//   "disk.img is attached to /dev/loop3; detach it first (/dev/loop3p2 is mounted on /mnt)"
//   "/dev/sdb is in use: it holds the running root file system"
//   "/dev/sdb is in use: a partition of it is mounted on /mnt"
//   "/dev/sdb is in use: it holds active swap space (/dev/sdb2)"
//   "/dev/sdb is in use: another device is stacked on it (/dev/dm-0)"
std::string TargetRefusal(const std::string& given, const DiskIdentity& id, const DiskUse& use);

// True when a file system mounted from the disk is the running root file system (the system disk).
bool HoldsRootFileSystem(const DiskIdentity& id);

// The mount that holds an existing host path (file or folder) and the storage under it. Returns
// false when the path cannot be looked at; `mount.leaves` is empty for virtual file systems.
bool MountHoldingPath(const std::string& hostPath, MountEntry& mount);

}  // namespace korv
