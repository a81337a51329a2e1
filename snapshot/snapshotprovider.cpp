// SPDX-License-Identifier: GPL-3.0-or-later
#include "snapshot/snapshotprovider.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "devices/diskinuse.h"
#include "devices/simmachine.h"
#include "devices/sourcedisk.h"
#include "engine/jobassembly.h"
#include "platform/errors.h"
#include "platform/rootprefix.h"

namespace korv {

namespace {

// Resolves volume names to what lies behind them and makes, checks and removes a snapshot for each
// kind of volume. LookupVolume fills a VolumeTarget whose kind tells a caller which provider fits;
// a provider then goes through Prepare, Take, Validate and Release, and its DevicePath is empty
// until Take has succeeded. What Take sets, an open descriptor or made_, records what there is to
// remove, which lets Release be repeated and run from the destructor. The LVM provider and the
// stale-snapshot cleanup run the LVM tools and read their JSON report.
constexpr int kNotFound = 2;
constexpr int kBusy = 170;
constexpr int kDiskFull = 112;

std::string ReadLine(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

bool ParseDevNumber(const std::string& text, uint64_t& dev) {
  unsigned maj = 0, min = 0;
  if (std::sscanf(text.c_str(), "%u:%u", &maj, &min) != 2) return false;
  dev = makedev(maj, min);
  return true;
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

std::string FileRangeVolumeName(const std::string& imagePath, uint64_t offset, uint64_t length) {
  return imagePath + "#" + std::to_string(offset) + "+" + std::to_string(length);
}

bool PartitionInUse(const std::string& machinePath, uint64_t rdev) {
  for (const MountEntry& m : ReadMountTable()) {
    if (m.dev == rdev) return true;
    struct stat st;
    // A FUSE mount has a device number of its own, so the check above misses it; its source node
    // is looked up and compared by number instead.
    if (!m.source.empty() && m.source[0] == '/' && ::stat(UnderRoot(m.source).c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode) && st.st_rdev == rdev)
      return true;
  }
  const std::string name = machinePath.substr(machinePath.find_last_of('/') + 1);
  const std::string sys = UnderRoot("/sys/class/block/" + name);
  std::string holders = sys + "/holders";
  if (DIR* d = ::opendir(holders.c_str())) {
    bool any = false;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') any = true;
    ::closedir(d);
    if (any) return true;
  }
  std::ifstream swaps(UnderRoot("/proc/swaps"));
  std::string line;
  std::getline(swaps, line);
  // The separator after the path belongs to the comparison, so /dev/sda1 does not match a line for
  // /dev/sda10.
  while (std::getline(swaps, line))
    if (line.compare(0, machinePath.size() + 1, machinePath + " ") == 0 ||
        line.compare(0, machinePath.size() + 1, machinePath + "\t") == 0)
      return true;
  for (const StackedDevice& s : ListStackedDevices()) {
    if (!s.isLoop) continue;
    std::string backing = ReadLine(UnderRoot("/sys/block/" + s.kernelName + "/loop/backing_file"));
    struct stat st;
    if (!backing.empty() && ::stat(UnderRoot(backing).c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        st.st_rdev == rdev)
      return true;
  }
  // The kernel's own answer for kernel mounts and holders it knows of.
  int fd = ::open(UnderRoot(machinePath).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  // Without O_CREAT, O_EXCL on a block device fails with EBUSY while another exclusive holder
  // exists. Other open errors answer false. The answer holds for this moment only, since the
  // descriptor is closed again; HoldVolume::Take makes its own exclusive open and can still report
  // kBusy.
  if (fd < 0) return errno == EBUSY;
  ::close(fd);
  return false;
}

int LookupVolume(const std::string& name, VolumeTarget& target) {
  target = VolumeTarget{};
  // The last '#' splits the name, so an image path may itself contain one.
  const size_t hash = name.rfind('#');
  if (name.compare(0, 5, "/dev/") == 0 && hash == std::string::npos) {
    const std::string base = name.substr(5);
    // One plain name is allowed after /dev/, so neither /dev/mapper/x nor a path with .. gets as
    // far as sysfs.
    if (base.empty() || base.find('/') != std::string::npos || base[0] == '.') return kNotFound;
    const std::string sys = UnderRoot("/sys/class/block/" + base);
    uint64_t dev = 0;
    if (!ParseDevNumber(ReadLine(sys + "/dev"), dev)) return kNotFound;
    struct stat st;
    const std::string node = UnderRoot(name);
    // lstat does not follow a symbolic link, and the node's number must be the one sysfs gives, so
    // a link or a stale node under a known name is refused.
    if (::lstat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != dev) return kNotFound;
    target.hostPath = node;
    target.rdev = dev;
    // This attribute exists only for device-mapper devices; a plain partition reads as empty and
    // goes on to the in-use test.
    const std::string uuid = ReadLine(sys + "/dm/uuid");
    if (uuid.compare(0, 4, "LVM-") == 0) {
      target.kind = VolumeTarget::kLogicalVolume;
      return 0;
    }
    if (!uuid.empty()) return kNotFound;  // other device-mapper targets are not volumes of ours
    target.kind = PartitionInUse(name, dev) ? VolumeTarget::kInUse : VolumeTarget::kIdlePartition;
    return 0;
  }
  if (hash == std::string::npos) return kNotFound;
  // A file-backed disk of the simulated machine.
  const std::string image = name.substr(0, hash);
  uint64_t offset = 0, length = 0;
  char tail = 0;
  // The %c catches trailing text: 1048576+512 converts two values and passes, 1048576+512x
  // converts three and is refused.
  if (std::sscanf(name.c_str() + hash + 1, "%lu+%lu%c", &offset, &length, &tail) != 2 || length == 0)
    return kNotFound;
  const std::string machineFile = MachineFileFromEnvironment();
  if (machineFile.empty()) return kNotFound;
  std::unique_ptr<clSimMachine> machine;
  std::string error;
  if (clSimMachine::Load(machineFile, machine, error) != 0) return kNotFound;
  // Both sides are compared as resolved paths, so a symbolic link to a listed image matches, and
  // an unlisted file is never opened as a disk.
  const std::string real = RealPath(image);
  if (real.empty()) return kNotFound;
  bool listed = false;
  for (const SimDiskSpec& d : machine->Disks())
    if (!d.image.empty() && RealPath(d.image) == real) listed = true;
  if (!listed) return kNotFound;
  SourceDisk disk;
  if (OpenSourceDisk(real, disk) != 0 || disk.isImage) return kNotFound;
  const uint64_t bps = disk.disk->bytesPerSector;
  // The range has to match a layout entry exactly. With 512-byte sectors, start 2048 and 204800
  // sectors match offset 1048576 and length 104857600.
  for (const UsedEntry& e : UsedLayoutEntries(*disk.disk))
    if (e.startLba * bps == offset && e.sectors * bps == length) {
      target.kind = VolumeTarget::kFileRange;
      target.hostPath = real;
      target.offset = offset;
      target.length = length;
      return 0;
    }
  return kNotFound;
}

// ---- HoldVolume ----

int HoldVolume::Take(const AbortFn&) {
  if (fd_ >= 0) return 0;
  // The open descriptor is the hold: it stays in fd_ until Release, and meanwhile the kernel
  // refuses other exclusive opens of the device, a mount among them.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NOFOLLOW);
  return fd_ >= 0 ? 0 : (errno == EBUSY ? kBusy : LastErrorCode());
}

int HoldVolume::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return 0;
}

// ---- FileRange ----

int FileRange::Prepare() {
  struct statvfs vs;
  const std::string folder = copy_.substr(0, copy_.find_last_of('/'));
  if (::statvfs(folder.c_str(), &vs) != 0) return LastErrorCode();
  // A reflink needs almost nothing; a sparse copy at most the range. Only the obviously
  // impossible is refused here.
  if (static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize == 0) return kDiskFull;
  return 0;
}

int FileRange::Take(const AbortFn& abort) {
  if (made_) return 0;
  int src = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return LastErrorCode();
  // O_EXCL refuses a name that is already there, so a file this object did not create never gets
  // made_ set and is not unlinked by Release.
  int dst = ::open(copy_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (dst < 0) {
    int r = LastErrorCode();
    ::close(src);
    return r;
  }
  made_ = true;  // from here Release removes the file
  int r = 0;
  file_clone_range range{};
  range.src_fd = src;
  range.src_offset = offset_;
  range.src_length = length_;
  range.dest_offset = 0;
  // The clone shares blocks and fails, for example, across filesystems or when the range is not
  // aligned to filesystem blocks; on any failure the bytes are copied instead.
  if (::ioctl(dst, FICLONERANGE, &range) == 0) {
    reflinked_ = true;
  } else {
    // A sparse copy: blocks of zeros become holes.
    if (::ftruncate(dst, static_cast<off_t>(length_)) != 0) r = LastErrorCode();
    // Once ftruncate has given the file its full length, whatever is not written below reads as
    // zeros; if it failed, the loop does not run.
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t done = 0; r == 0 && done < length_;) {
      // Asked once per chunk, so at most 1 MiB is copied after a cancel.
      if (abort && abort()) {
        r = kCancelled;
        break;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length_ - done));
      ssize_t got = ::pread(src, buf.data(), want, static_cast<off_t>(offset_ + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        r = LastErrorCode();
        break;
      }
      if (got == 0) break;  // the image ends inside the range: the rest stays a hole
      for (size_t b = 0; b < static_cast<size_t>(got); b += 4096) {
        size_t n = std::min<size_t>(4096, static_cast<size_t>(got) - b);
        // Comparing the block with itself shifted by one byte shows that all bytes equal the first
        // one, which is zero.
        bool zero = buf[b] == 0 && std::memcmp(buf.data() + b, buf.data() + b + 1, n - 1) == 0;
        if (zero) continue;
        if (::pwrite(dst, buf.data() + b, n, static_cast<off_t>(done + b)) != static_cast<ssize_t>(n)) {
          r = errno ? LastErrorCode() : kDiskFull;
          break;
        }
      }
      done += static_cast<uint64_t>(got);
    }
  }
  ::close(src);
  ::close(dst);
  if (r != 0) Release();
  return r;
}

int FileRange::Release() {
  if (!made_) return 0;
  made_ = false;
  if (::unlink(copy_.c_str()) != 0 && errno != ENOENT) return LastErrorCode();
  return 0;
}

// ---- LVM ----

namespace {

// A small reader for the JSON lvs writes: objects of string values inside "lv" arrays.
struct JsonScan {
  const std::string& s;
  size_t i = 0;
  void Space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
  }
  bool String(std::string& out) {
    Space();
    if (i >= s.size() || s[i] != '"') return false;
    out.clear();
    for (++i; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\' && i + 1 < s.size()) {
        char e = s[++i];
        // Other escaped characters stand for themselves, which covers quotes, backslashes and
        // slashes.
        out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
        continue;
      }
      out.push_back(c);
    }
    return false;
  }
};

}  // namespace

// Searches for each "lv" key instead of following the report's nesting, so the arrays of several
// report entries end up in one list. {"report":[{"lv":[{"lv_name":"root"}]}]} gives one row with
// one pair; a report without such arrays gives true and no rows. On false, rows may hold what was
// read before the error.
bool ParseLvsReport(const std::string& json, std::vector<LvsRow>& rows) {
  rows.clear();
  bool sawReport = json.find("\"report\"") != std::string::npos;
  size_t pos = 0;
  while ((pos = json.find("\"lv\"", pos)) != std::string::npos) {
    JsonScan scan{json, pos + 4};
    scan.Space();
    if (scan.i >= json.size() || json[scan.i] != ':') return false;
    ++scan.i;
    scan.Space();
    if (scan.i >= json.size() || json[scan.i] != '[') return false;
    ++scan.i;
    for (;;) {
      scan.Space();
      if (scan.i >= json.size()) return false;
      if (json[scan.i] == ']') {
        ++scan.i;
        break;
      }
      if (json[scan.i] == ',') {
        ++scan.i;
        continue;
      }
      if (json[scan.i] != '{') return false;
      ++scan.i;
      LvsRow row;
      for (;;) {
        scan.Space();
        if (scan.i >= json.size()) return false;
        if (json[scan.i] == '}') {
          ++scan.i;
          break;
        }
        if (json[scan.i] == ',') {
          ++scan.i;
          continue;
        }
        std::string key, value;
        if (!scan.String(key)) return false;
        scan.Space();
        if (scan.i >= json.size() || json[scan.i] != ':') return false;
        ++scan.i;
        if (!scan.String(value)) return false;
        row.emplace_back(key, value);
      }
      rows.push_back(std::move(row));
    }
    // The search resumes behind the array, so the text "lv" inside a value is not taken for a key.
    pos = scan.i;
  }
  return sawReport;
}

std::string LvsField(const LvsRow& row, const std::string& name) {
  for (const auto& [k, v] : row)
    if (k == name) return v;
  return {};
}

namespace {

int RunLvs(CommandRunner& runner, const std::vector<std::string>& extra, std::vector<LvsRow>& rows) {
  std::string lvs = LvmTool("lvs");
  if (lvs.empty()) return kNotFound;
  std::vector<std::string> argv = {lvs, "--reportformat", "json", "--units", "b", "--nosuffix"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string out;
  int r = runner.Run(argv, out);
  if (r != 0) return r;
  return ParseLvsReport(out, rows) ? 0 : -1;
}

// Matches whole entries of a comma-separated list: in "a,b" the tag b is found, in "a,bc" it is
// not.
bool HasTag(const std::string& tags, const std::string& tag) {
  size_t start = 0;
  while (start <= tags.size()) {
    size_t comma = tags.find(',', start);
    if (tags.compare(start, (comma == std::string::npos ? tags.size() : comma) - start, tag) == 0 &&
        (comma == std::string::npos ? tags.size() : comma) - start == tag.size())
      return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

// The tag does not tell whose snapshot it is, so this has to run before a server takes snapshots
// of its own. A failed removal does not stop the others; the first error is returned.
int RemoveStaleLvmSnapshots(CommandRunner& runner) {
  std::vector<LvsRow> rows;
  int r = RunLvs(runner, {"-o", "lv_name,vg_name,lv_tags"}, rows);
  if (r == kNotFound) return 0;  // no LVM on this machine: nothing can be stale
  if (r != 0) return r;
  int result = 0;
  for (const LvsRow& row : rows) {
    if (!HasTag(LvsField(row, "lv_tags"), kLvmTag)) continue;
    std::string out;
    int rr = runner.Run({LvmTool("lvremove"), "-f", LvsField(row, "vg_name") + "/" + LvsField(row, "lv_name")}, out);
    if (rr != 0 && result == 0) result = rr;
  }
  return result;
}

int LvmSnapshot::Prepare() {
  std::vector<LvsRow> rows;
  int r = RunLvs(runner_, {"-o", "lv_name,vg_name,lv_kernel_major,lv_kernel_minor"}, rows);
  if (r != 0) return r;
  for (const LvsRow& row : rows) {
    unsigned maj = static_cast<unsigned>(std::strtoul(LvsField(row, "lv_kernel_major").c_str(), nullptr, 10));
    unsigned min = static_cast<unsigned>(std::strtoul(LvsField(row, "lv_kernel_minor").c_str(), nullptr, 10));
    if (makedev(maj, min) == rdev_) {
      vg_ = LvsField(row, "vg_name");
      lv_ = LvsField(row, "lv_name");
      return vg_.empty() || lv_.empty() ? kNotFound : 0;
    }
  }
  return kNotFound;
}

int LvmSnapshot::Take(const AbortFn&) {
  if (made_) return 0;
  if (vg_.empty()) {
    int r = Prepare();
    if (r != 0) return r;
  }
  std::string out;
  // The snapshot gets room for changes worth 20% of the origin, 20 GiB for 100 GiB; when more of
  // the origin is overwritten it overflows, which Validate detects.
  int r = runner_.Run({LvmTool("lvcreate"), "--snapshot", "--name", snap_, "--addtag", kLvmTag, "--extents",
                       "20%ORIGIN", "--permission", "r", "--yes", vg_ + "/" + lv_},
                      out);
  if (r != 0) return r;
  made_ = true;
  return 0;
}

std::string LvmSnapshot::DevicePath() const { return made_ ? UnderRoot("/dev/" + vg_ + "/" + snap_) : std::string(); }

int LvmSnapshot::Validate() {
  if (!made_) return 0;
  std::vector<LvsRow> rows;
  int r = RunLvs(runner_, {"-o", "lv_name,lv_attr,snap_percent", vg_ + "/" + snap_}, rows);
  if (r != 0) return r;
  if (rows.empty()) return kNotFound;
  const std::string attr = LvsField(rows[0], "lv_attr");
  // The fifth attribute character is the state; 'I' marks a snapshot that overflowed.
  if (attr.size() < 5 || attr[4] == 'I') return -1;
  const std::string percent = LvsField(rows[0], "snap_percent");
  if (!percent.empty() && std::strtod(percent.c_str(), nullptr) >= 100.0) return -1;
  return 0;
}

int LvmSnapshot::Release() {
  if (!made_) return 0;
  std::string out;
  int r = runner_.Run({LvmTool("lvremove"), "-f", vg_ + "/" + snap_}, out);
  // made_ stays set after a failed removal, so a later Release, or the destructor, tries again.
  if (r == 0) made_ = false;
  return r;
}

}  // namespace korv
