// SPDX-License-Identifier: GPL-3.0-or-later
// What finally holds the bytes of a disk path. Loop devices are followed to their backing file or
// device, partitions to their whole disk, device-mapper and md devices to their slaves, recursively
// (a loop over a loop, a loop over a partition of a loop, ...). Two paths are the same disk for the
// clone's purposes when their sets of leaves intersect.
//
// Every machine path (sysfs, /dev, a loop's backing file) is read through the root prefix
// (platform/rootprefix.h), so the rules run on a generated tree in tests. Paths given by the user
// (the arguments of this module) are host paths and are used as given.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace korv {

// One piece of storage that holds bytes of its own: a whole disk stacked on nothing (by its device
// number) or a regular file (by its file system's device number and its inode).
struct StorageLeaf {
  bool isFile = false;
  uint64_t dev = 0;  // whole-disk device number, or st_dev of the file
  uint64_t ino = 0;  // inode of the file; 0 for a disk
  auto operator<=>(const StorageLeaf&) const = default;
};

using StorageLeaves = std::set<StorageLeaf>;

// True when the two sets share a leaf.
bool LeavesIntersect(const StorageLeaves& a, const StorageLeaves& b);

// A disk path and what it reaches.
struct DiskIdentity {
  std::string path;           // realpath of the given path (host path, exactly as resolved)
  bool isBlock = false;       // a block device node; otherwise a regular file
  uint64_t rdev = 0;          // block device: the node's device number
  uint64_t wholeDev = 0;      // block device: its whole disk's number (== rdev unless a partition)
  bool isPartition = false;   // block device: a partition of wholeDiskPath
  std::string kernelName;     // block device: sysfs name ("loop1p3"); empty when sysfs lacks it
  std::string wholeDiskPath;  // block device: "/dev/<whole disk's kernel name>" ("/dev/loop1")
  StorageLeaves leaves;       // never empty after a successful identification
  std::set<uint64_t> chain;   // block devices its bytes pass through on the way to the leaves,
                              // itself and its whole disk included (empty for a regular file)
};

// The identity of an existing block device or regular file. Returns 0; 2 with "PATH: no such file or
// device" in message when it does not exist; 87 with "PATH: neither a block device nor a regular
// file" otherwise.
int IdentifyDisk(const std::string& path, DiskIdentity& id, std::string& message);

// The identity of a block device by its number; the /dev node need not exist (path is then
// "/dev/<kernel name>"). Returns 0, or 2 when sysfs does not know the number.
int IdentifyBlockDevice(uint64_t dev, DiskIdentity& id);

// The leaves of a block device number. A number sysfs does not know is its own leaf. `chain`, when
// given, receives every block device number passed through (dev itself included).
StorageLeaves BlockDeviceLeaves(uint64_t dev, std::set<uint64_t>* chain = nullptr);

// The leaves of an existing host path (a block device node or a regular file); empty otherwise.
StorageLeaves PathLeaves(const std::string& hostPath);

// The leaves of a machine path the kernel names (a loop's backing, a mount source, a swap area):
// the node or file under the root prefix; for "/dev/NAME" without a node there, the block device
// sysfs knows by NAME. Empty when neither exists.
StorageLeaves MachinePathLeaves(const std::string& machinePath, std::set<uint64_t>* chain = nullptr);

// True when the two identities reach a common leaf: writing one overwrites (part of) the other.
inline bool SameStorage(const DiskIdentity& a, const DiskIdentity& b) { return LeavesIntersect(a.leaves, b.leaves); }

// A whole block device layered over other storage: a loop device with a backing file or device,
// or a device with slaves (device mapper, md).
struct StackedDevice {
  std::string kernelName;  // "loop3", "dm-0", "md127"
  std::string devPath;     // "/dev/loop3"
  uint64_t dev = 0;
  bool isLoop = false;
  StorageLeaves leaves;
};

// Every stacked whole device of the machine (/sys/block), in name order.
std::vector<StackedDevice> ListStackedDevices();

// The partitions of a whole disk: "/dev/<name>" and device number, in sysfs order.
struct PartitionNode {
  std::string devPath;
  uint64_t dev = 0;
};
std::vector<PartitionNode> PartitionsOfDisk(uint64_t wholeDev);

}  // namespace korv
