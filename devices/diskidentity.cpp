// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/diskidentity.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/rootprefix.h"

namespace korv {

namespace {

// Stacks deeper than this are treated as a loop in the tables and end there.
constexpr int kMaxDepth = 16;

// A missing or unreadable file gives an empty line, which callers take as an absent attribute.
std::string ReadFirstLine(const std::string& hostPath) {
  std::ifstream f(hostPath);
  std::string line;
  std::getline(f, line);
  return line;
}

// lstat does not follow links, so a link counts even when its target is gone.
bool Exists(const std::string& hostPath) {
  struct stat st;
  return ::lstat(hostPath.c_str(), &st) == 0;
}

std::string RealPath(const std::string& hostPath) {
  char buf[PATH_MAX];
  if (!::realpath(hostPath.c_str(), buf)) return {};
  return buf;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty when nothing but the root is above: "/a/b" gives "/a", while "/a" gives an empty string.
std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// A folder that cannot be opened gives an empty list, the same as one without entries. Sorting
// makes the result independent of the order readdir delivers.
std::vector<std::string> ListDir(const std::string& hostPath) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(hostPath.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "8:17" becomes the number of major 8, minor 17. Zero stands for unknown throughout this code.
uint64_t ParseDev(const std::string& majmin) {
  unsigned ma = 0, mi = 0;
  if (std::sscanf(majmin.c_str(), "%u:%u", &ma, &mi) != 2) return 0;
  return makedev(ma, mi);
}

std::string DevText(uint64_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// sysfs folder (host path, resolved) of a block device number; empty when unknown.
std::string SysfsFolder(uint64_t dev) { return RealPath(UnderRoot("/sys/dev/block/" + DevText(dev))); }

// sysfs puts a "partition" attribute into the folders of partitions, not into those of whole
// disks.
bool IsPartitionFolder(const std::string& folder) { return Exists(folder + "/partition"); }

// Device number of a sysfs block folder.
uint64_t FolderDev(const std::string& folder) { return ParseDev(ReadFirstLine(folder + "/dev")); }

// Declared ahead because AddLoopBacking and AddBlockLeaves call each other.
void AddBlockLeaves(uint64_t dev, StorageLeaves& out, std::set<uint64_t>* chain, int depth);

// The device number sysfs gives a "/dev/NAME" path (a machine without device nodes); 0 otherwise.
uint64_t DevOfDevName(const std::string& machinePath) {
  if (machinePath.rfind("/dev/", 0) != 0) return 0;
  std::string name = machinePath.substr(5);
  // Just plain names directly under /dev are looked up; a path such as /dev/mapper/x gives 0.
  if (name.empty() || name.find('/') != std::string::npos) return 0;
  return ParseDev(ReadFirstLine(UnderRoot("/sys/class/block/" + name + "/dev")));
}

// The leaves behind a loop device's backing: the backing file, or the leaves of a backing device.
// False when the loop has no backing (detached) or it cannot be found.
bool AddLoopBacking(const std::string& folder, StorageLeaves& out, std::set<uint64_t>* chain, int depth) {
  std::string backing = ReadFirstLine(folder + "/loop/backing_file");
  if (backing.empty()) return false;
  struct stat st;
  if (::stat(UnderRoot(backing).c_str(), &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      // A loop over a block device is not a leaf; the search goes on below the backing device, one
      // level deeper.
      AddBlockLeaves(st.st_rdev, out, chain, depth + 1);
      return true;
    }
    if (S_ISREG(st.st_mode)) {
      // A file is known by its file system's device and its inode, so two paths or hard links to
      // the same file give equal leaves.
      out.insert({true, st.st_dev, st.st_ino});
      return true;
    }
  } else if (uint64_t dev = DevOfDevName(backing); dev != 0) {
    AddBlockLeaves(dev, out, chain, depth + 1);
    return true;
  }
  // The path no longer names the file (deleted, renamed, another mount namespace): ask the loop
  // device itself which inode it holds.
  int fd = ::open(UnderRoot("/dev/" + BaseName(folder)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  loop_info64 info{};
  bool ok = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  ::close(fd);
  if (!ok) return false;
  // The loop driver reports the same kind of pair, device and inode, so no path is needed.
  out.insert({true, info.lo_device, info.lo_inode});
  return true;
}

// Walks down from a device to what really stores its data: a partition to its whole disk, a loop
// to its backing, a stacked device to its members. For md0 over sda1 and sdb1 the leaves are sda
// and sdb, while the chain holds md0, both partitions and both disks.
void AddBlockLeaves(uint64_t dev, StorageLeaves& out, std::set<uint64_t>* chain, int depth) {
  if (chain) chain->insert(dev);
  std::string folder = SysfsFolder(dev);
  // A device that sysfs does not know, or one too deep, is recorded as its own leaf, so the
  // storage does not vanish from the result.
  if (folder.empty() || depth > kMaxDepth) {
    out.insert({false, dev, 0});
    return;
  }
  if (IsPartitionFolder(folder)) {
    std::string whole = ParentFolder(folder);
    uint64_t wholeDev = FolderDev(whole);
    // Without a readable and different parent the recursion would have no valid target; the device
    // is then examined like a whole one.
    if (wholeDev != 0 && wholeDev != dev) {
      AddBlockLeaves(wholeDev, out, chain, depth + 1);
      return;
    }
  }
  // A loop whose backing cannot be found goes on to the checks below and normally ends as its own
  // leaf.
  if (Exists(folder + "/loop") && AddLoopBacking(folder, out, chain, depth)) return;
  bool any = false;
  for (const auto& slave : ListDir(folder + "/slaves")) {
    uint64_t s = FolderDev(RealPath(folder + "/slaves/" + slave));
    // Members with no readable number are skipped, and so is a link back to the device itself.
    if (s == 0 || s == dev) continue;
    AddBlockLeaves(s, out, chain, depth + 1);
    any = true;
  }
  // Reached with no usable member: nothing lies below, so the device itself is the storage.
  if (!any) out.insert({false, dev, 0});
}

}  // namespace

// One shared leaf means that both use the same disk or file. An empty set shares nothing, so
// unresolved storage also answers false.
bool LeavesIntersect(const StorageLeaves& a, const StorageLeaves& b) {
  for (const auto& leaf : a)
    if (b.count(leaf)) return true;
  return false;
}

// Numbers are added to the chain without clearing it, so the caller must empty it first if it
// wants this device alone.
StorageLeaves BlockDeviceLeaves(uint64_t dev, std::set<uint64_t>* chain) {
  StorageLeaves out;
  AddBlockLeaves(dev, out, chain, 0);
  return out;
}

// Takes a host path as it is, without the root prefix. Links are followed; a missing path or any
// other file type gives an empty set.
StorageLeaves PathLeaves(const std::string& hostPath) {
  struct stat st;
  if (::stat(hostPath.c_str(), &st) != 0) return {};
  if (S_ISBLK(st.st_mode)) return BlockDeviceLeaves(st.st_rdev);
  if (S_ISREG(st.st_mode)) return {StorageLeaf{true, st.st_dev, st.st_ino}};
  return {};
}

// Takes an absolute path as the machine sees it and places it under the root prefix. When no such
// node exists, the name is looked up in sysfs; other failures give an empty set.
StorageLeaves MachinePathLeaves(const std::string& machinePath, std::set<uint64_t>* chain) {
  if (machinePath.empty() || machinePath.front() != '/') return {};
  struct stat st;
  if (::stat(UnderRoot(machinePath).c_str(), &st) == 0) {
    if (S_ISBLK(st.st_mode)) return BlockDeviceLeaves(st.st_rdev, chain);
    if (S_ISREG(st.st_mode)) return {StorageLeaf{true, st.st_dev, st.st_ino}};
    return {};
  }
  uint64_t dev = DevOfDevName(machinePath);
  return dev == 0 ? StorageLeaves{} : BlockDeviceLeaves(dev, chain);
}

// Returns 2 before touching the record when sysfs does not know the number; IdentifyDisk relies on
// that for its fallback.
int IdentifyBlockDevice(uint64_t dev, DiskIdentity& id) {
  std::string folder = SysfsFolder(dev);
  if (folder.empty()) return 2;
  id.isBlock = true;
  id.rdev = dev;
  id.kernelName = BaseName(folder);
  // A path already set by the caller is kept; the kernel name fills in otherwise.
  if (id.path.empty()) id.path = "/dev/" + id.kernelName;
  id.isPartition = false;
  // The device counts as its own whole disk until a parent with a readable number is found.
  id.wholeDev = dev;
  std::string whole = folder;
  if (IsPartitionFolder(folder)) {
    std::string parent = ParentFolder(folder);
    uint64_t parentDev = FolderDev(parent);
    if (parentDev != 0) {
      id.isPartition = true;
      id.wholeDev = parentDev;
      whole = parent;
    }
  }
  id.wholeDiskPath = "/dev/" + BaseName(whole);
  // Cleared first because BlockDeviceLeaves adds to the chain.
  id.chain.clear();
  id.leaves = BlockDeviceLeaves(dev, &id.chain);
  return 0;
}

// Starts from an empty record, so nothing of an earlier call remains. The message is set on
// failure alone: 2 for a missing path, 87 for a wrong file type.
int IdentifyDisk(const std::string& path, DiskIdentity& id, std::string& message) {
  id = DiskIdentity{};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    message = path + ": no such file or device";
    return 2;
  }
  id.path = RealPath(path);
  if (id.path.empty()) id.path = path;
  if (S_ISBLK(st.st_mode)) {
    if (IdentifyBlockDevice(st.st_rdev, id) != 0) {
      // sysfs does not know it (a container without /sys): the node is its own disk.
      id.isBlock = true;
      id.rdev = id.wholeDev = st.st_rdev;
      id.wholeDiskPath = id.path;
      id.leaves = {StorageLeaf{false, st.st_rdev, 0}};
      id.chain = {st.st_rdev};
    }
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    id.isBlock = false;
    // For an image file the file itself is the one leaf; the chain stays empty because no block
    // device is involved.
    id.leaves = {StorageLeaf{true, st.st_dev, st.st_ino}};
    return 0;
  }
  message = path + ": neither a block device nor a regular file";
  return 87;
}

// Lists loops with a backing and devices with members, each with its leaves, so that they can be
// compared through LeavesIntersect. Plain disks are left out.
std::vector<StackedDevice> ListStackedDevices() {
  std::vector<StackedDevice> out;
  for (const auto& name : ListDir(UnderRoot("/sys/block"))) {
    std::string folder = RealPath(UnderRoot("/sys/block/" + name));
    if (folder.empty()) continue;
    StackedDevice s;
    s.kernelName = name;
    s.devPath = "/dev/" + name;
    s.dev = FolderDev(folder);
    if (s.dev == 0) continue;
    s.isLoop = Exists(folder + "/loop");
    bool stacked = false;
    if (s.isLoop) {
      // False for a detached loop, which then stays out of the list.
      stacked = AddLoopBacking(folder, s.leaves, nullptr, 0);
    } else if (!ListDir(folder + "/slaves").empty()) {
      s.leaves = BlockDeviceLeaves(s.dev);
      stacked = true;
    }
    if (stacked && !s.leaves.empty()) out.push_back(std::move(s));
  }
  return out;
}

// The order is that of the sorted names, so sda10 comes before sda2. An unknown disk gives an
// empty list.
std::vector<PartitionNode> PartitionsOfDisk(uint64_t wholeDev) {
  std::vector<PartitionNode> out;
  std::string folder = SysfsFolder(wholeDev);
  if (folder.empty()) return out;
  for (const auto& n : ListDir(folder))
    if (IsPartitionFolder(folder + "/" + n)) out.push_back({"/dev/" + n, FolderDev(folder + "/" + n)});
  return out;
}

}  // namespace korv
