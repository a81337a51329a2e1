/*
 * Answers two questions about a path: which disk it stands for, and whether that disk is in use.
 * Both start from stat and, for a block device, climb through sysfs from a partition to its whole
 * disk, so a partition and its disk count as one. The in-use check then gathers the device numbers
 * of the disk and its partitions, compares them with the mounts and the swap areas, and looks last
 * for stacked devices. The first hit ends the check, and its reason is returned as text.
 */
#include "cli/targetcheck.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace korv::cli {

namespace {

// A file that cannot be opened gives an empty string, which ParseDev turns into 0.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// sysfs folder of a block device number ("/sys/devices/.../sda" or ".../sda/sda1").
std::string SysfsFolder(dev_t dev) {
  std::string link = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  char buf[PATH_MAX];
  if (!realpath(link.c_str(), buf)) return {};
  return buf;
}

// The whole disk of a block device: itself, or the parent of a partition.
std::string WholeDiskFolder(dev_t dev) {
  std::string folder = SysfsFolder(dev);
  if (folder.empty()) return folder;
  struct stat st;
  // The kernel puts a "partition" file in partition folders only, so ".../sda/sda1" is cut to
  // ".../sda", while ".../sda" stays as it is.
  if (::stat((folder + "/partition").c_str(), &st) == 0) {
    size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos) return folder.substr(0, slash);
  }
  return folder;
}

// "8:16" gives makedev(8, 16); text without two numbers gives 0, which IdentifyDisk replaces and
// the mount check skips.
dev_t ParseDev(const std::string& majmin) {
  unsigned ma = 0, mi = 0;
  if (std::sscanf(majmin.c_str(), "%u:%u", &ma, &mi) != 2) return 0;
  return makedev(ma, mi);
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// HoldsRootFileSystem recognises the root disk by comparing with this very text, so both places
// must go on using the one constant.
const char kRootText[] = "it holds the running root file system";

}  // namespace

bool IdentifyDisk(const std::string& path, DiskIdentity& id, std::string& message) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    message = path + ": no such file or device";
    return false;
  }
  if (S_ISBLK(st.st_mode)) {
    id.isBlock = true;
    std::string whole = WholeDiskFolder(st.st_rdev);
    id.dev = whole.empty() ? st.st_rdev : ParseDev(ReadFirstLine(whole + "/dev"));
    // Without a usable number from sysfs, the device's own number serves as its identity.
    if (id.dev == 0) id.dev = st.st_rdev;
    // The inode of the device node is left out, so two nodes that lead to the same disk compare
    // equal.
    id.ino = 0;
    return true;
  }
  if (S_ISREG(st.st_mode)) {
    id.isBlock = false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return true;
  }
  message = path + ": neither a block device nor a regular file";
  return false;
}

std::string BlockDeviceInUse(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  std::string whole = WholeDiskFolder(st.st_rdev);
  if (whole.empty()) return {};
  // The whole disk and its partitions.
  std::vector<std::string> members = {whole};
  for (const auto& n : ListDir(whole)) {
    struct stat ps;
    if (::stat((whole + "/" + n + "/partition").c_str(), &ps) == 0) members.push_back(whole + "/" + n);
  }
  std::vector<dev_t> devs;
  for (const auto& m : members) devs.push_back(ParseDev(ReadFirstLine(m + "/dev")));

  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream in(line);
    std::string id, parent, majmin, root, mountPoint;
    in >> id >> parent >> majmin >> root >> mountPoint;
    dev_t d = ParseDev(majmin);
    for (dev_t m : devs)
      if (d != 0 && d == m)
        return mountPoint == "/" ? kRootText : "a partition of it is mounted on " + mountPoint;
  }
  std::ifstream swaps("/proc/swaps");
  std::getline(swaps, line);  // header
  while (std::getline(swaps, line)) {
    std::string dev = line.substr(0, line.find_first_of(" \t"));
    struct stat ss;
    // /proc/swaps lists swap files as well; they are not block devices and are passed over here.
    if (::stat(dev.c_str(), &ss) == 0 && S_ISBLK(ss.st_mode))
      for (dev_t m : devs)
        if (ss.st_rdev == m) return "it holds active swap space (" + dev + ")";
  }
  // A device-mapper or md device on top has a device number of its own, so a mount of it matches
  // nothing in devs; the holders folder reveals it.
  for (const auto& m : members)
    if (!ListDir(m + "/holders").empty()) return "another device is stacked on it (" + m + "/holders)";
  return {};
}

bool HoldsRootFileSystem(const std::string& path) { return BlockDeviceInUse(path) == kRootText; }

}  // namespace korv::cli
