// Checks that a clone may write a target: not the source, not in use, 512-byte sectors.
#pragma once
#include <string>

namespace korv::cli {

// Identity of a disk: for a block device its whole disk's device number, for a file its inode.
struct DiskIdentity {
  bool isBlock = false;
  unsigned long long dev = 0;  // whole-disk device number, or st_dev of a file
  unsigned long long ino = 0;  // inode of a file
  bool operator==(const DiskIdentity& o) const { return isBlock == o.isBlock && dev == o.dev && ino == o.ino; }
};

// Fills the identity of an existing block device or regular file; false with a message otherwise.
bool IdentifyDisk(const std::string& path, DiskIdentity& id, std::string& message);

// Empty when the block device (the whole disk of it) may be overwritten; else why not: a mounted
// partition (the running root file system included), active swap, or a device stacked on it.
std::string BlockDeviceInUse(const std::string& path);

// True when the path is a block device whose disk holds the running root file system.
bool HoldsRootFileSystem(const std::string& path);

}  // namespace korv::cli
