// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/diskinuse.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/rootprefix.h"

namespace korv {

namespace {

// Each use of a disk is found by reducing both sides to storage leaves and testing whether they
// intersect, so a loop, a partition and a backing file match even when their names differ.
// ReadMountTable resolves the leaves of each mount as it parses. FindDiskUse combines that table
// with the swap list and the stacked devices into one DiskUse, and TargetRefusal turns this
// snapshot into the first reason that applies. No table is kept between calls, so each answer
// reflects the moment of its own call.
uint64_t ParseDev(const std::string& majmin) {
  unsigned ma = 0, mi = 0;
  // A field that does not parse gives 0. Its major is then 0 too, so ReadMountTable falls back to
  // the source path.
  if (std::sscanf(majmin.c_str(), "%u:%u", &ma, &mi) != 2) return 0;
  return makedev(ma, mi);
}

// Undoes the octal escapes of /proc/self/mountinfo and /proc/swaps ("\040" for a blank).
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound keeps all three digits inside the string, and a first digit of at most 3 keeps the
    // value within a byte: "\040" gives 0*64 + 4*8 + 0 = 32. A backslash that starts no such
    // escape is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whole items are compared, so "ro" is not found in "errors=remount-ro".
bool HasOption(const std::string& options, const std::string& name) {
  std::istringstream in(options);
  std::string o;
  while (std::getline(in, o, ','))
    if (o == name) return true;
  return false;
}

std::string JoinTexts(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

std::string MountText(const MountEntry& m) { return m.source + " is mounted on " + m.mountPoint; }

}  // namespace

std::vector<MountEntry> ReadMountTable() {
  std::vector<MountEntry> out;
  std::ifstream f(UnderRoot("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string id, parent, majmin, root, mountPoint, options, field;
    if (!(in >> id >> parent >> majmin >> root >> mountPoint >> options)) continue;
    // The number of optional fields varies, and a lone "-" ends them. Without one the stream runs
    // dry here, the next read fails and the line is skipped.
    while (in >> field && field != "-") {
    }
    MountEntry m;
    std::string superOptions;
    if (!(in >> m.fsType >> m.source)) continue;
    in >> superOptions;
    // Fields are split while blanks are still escaped, then decoded, because MachinePathLeaves
    // needs the real path.
    m.source = Unescape(m.source);
    m.mountPoint = Unescape(mountPoint);
    m.dev = ParseDev(majmin);
    m.readOnly = HasOption(options, "ro") || HasOption(superOptions, "ro");
    // A block-backed file system is known by its device number; FUSE and file-backed mounts
    // (major 0) by their source path.
    struct stat st;
    if (major(m.dev) != 0 &&
        ::stat(UnderRoot("/sys/dev/block/" + std::to_string(major(m.dev)) + ":" + std::to_string(minor(m.dev))).c_str(),
               &st) == 0)
      m.leaves = BlockDeviceLeaves(m.dev);
    else
      m.leaves = MachinePathLeaves(m.source);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MountEntry> DiskUse::WritableMounts() const {
  std::vector<MountEntry> out;
  for (const auto& m : mounts)
    if (!m.readOnly) out.push_back(m);
  return out;
}

DiskUse FindDiskUse(const DiskIdentity& id) {
  DiskUse use;
  if (id.leaves.empty()) return use;
  for (auto& m : ReadMountTable()) {
    if (!LeavesIntersect(m.leaves, id.leaves)) continue;
    if (m.mountPoint == "/") use.holdsRoot = true;
    use.mounts.push_back(std::move(m));
  }
  std::ifstream swaps(UnderRoot("/proc/swaps"));
  std::string line;
  std::getline(swaps, line);  // header
  while (std::getline(swaps, line)) {
    // The name is cut at the first blank before its escapes are undone, so a swap file with a
    // blank in its path stays whole.
    std::string name = Unescape(line.substr(0, line.find_first_of(" \t")));
    if (LeavesIntersect(MachinePathLeaves(name), id.leaves)) use.swaps.push_back(name);
  }
  // A device the disk is itself stacked on (its own node, its whole disk, the loop under a loop)
  // lies below it and is no use of it; every other device over the same storage is.
  for (const auto& s : ListStackedDevices()) {
    // For /dev/loop1p3 the chain holds loop1, which shares its leaves but is not counted. A
    // regular file has an empty chain, so each loop over it counts.
    if (id.chain.count(s.dev) || !LeavesIntersect(s.leaves, id.leaves)) continue;
    (s.isLoop ? use.loops : use.holders).push_back(s.devPath);
  }
  return use;
}

// The order of the tests decides which reason is given. An attached image file comes first, so
// that the text names the loop to detach even when a file system on it is mounted.
std::string TargetRefusal(const std::string& given, const DiskIdentity& id, const DiskUse& use) {
  if (!id.isBlock && !use.loops.empty()) {
    std::string text = given + " is attached to " + JoinTexts(use.loops) + "; detach it first";
    std::vector<std::string> mounted;
    for (const auto& m : use.mounts) mounted.push_back(MountText(m));
    if (!mounted.empty()) text += " (" + JoinTexts(mounted) + ")";
    return text;
  }
  if (use.holdsRoot) return given + " is in use: it holds the running root file system";
  if (!use.mounts.empty()) {
    const MountEntry& m = use.mounts.front();
    // Only a mount whose device number is one of the disk's own partitions gets this wording. One
    // that reaches the disk through another layer is named by its source below.
    if (id.isBlock)
      for (const auto& p : PartitionsOfDisk(id.wholeDev))
        if (p.dev == m.dev) return given + " is in use: a partition of it is mounted on " + m.mountPoint;
    return given + " is in use: " + MountText(m);
  }
  if (!use.swaps.empty()) return given + " is in use: it holds active swap space (" + JoinTexts(use.swaps) + ")";
  if (!use.loops.empty()) return given + " is in use: " + JoinTexts(use.loops) + " is attached over it; detach it first";
  if (!use.holders.empty()) return given + " is in use: another device is stacked on it (" + JoinTexts(use.holders) + ")";
  return {};
}

bool HoldsRootFileSystem(const DiskIdentity& id) {
  if (id.leaves.empty()) return false;
  for (const auto& m : ReadMountTable())
    if (m.mountPoint == "/" && LeavesIntersect(m.leaves, id.leaves)) return true;
  return false;
}

bool MountHoldingPath(const std::string& hostPath, MountEntry& mount) {
  struct stat st;
  if (::stat(hostPath.c_str(), &st) != 0) return false;
  // Several entries can share a device (bind mounts); they share the storage as well, and the
  // last one listed is the one on top.
  bool found = false;
  // The loop does not stop at a match, since a later entry must replace an earlier one. Without a
  // match `mount` keeps its old contents.
  for (auto& m : ReadMountTable())
    if (m.dev == st.st_dev) {
      mount = std::move(m);
      found = true;
    }
  return found;
}

}  // namespace korv
