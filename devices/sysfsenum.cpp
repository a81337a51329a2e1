// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/sysfsenum.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "devices/sgtransport.h"
#include "platform/rootprefix.h"

#ifndef BLKGETDISKSEQ
// Lets the build work with kernel headers that lack this ioctl. On a running kernel that does not
// know it, the call fails and DiskSequenceOfNode returns 0.
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

namespace korv {

namespace {

// Whole content of a small sysfs file (host path), without the trailing newline.
std::string ReadText(const std::string& hostPath) {
  // A file that is missing or cannot be opened reads as empty text, so callers cannot tell it from
  // an empty one. Most attributes exist only for some kinds of device, and the readers built on
  // this rely on that.
  std::ifstream f(hostPath, std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\n\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\n\r");
  return s.substr(b, e - b + 1);
}

// The number counts only when strtoull consumes the whole trimmed text: "512\n" gives 512, while
// "12abc", an empty file or a missing one gives the fallback.
uint64_t ReadNumber(const std::string& hostPath, uint64_t fallback = 0) {
  std::string s = Trim(ReadText(hostPath));
  if (s.empty()) return fallback;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  return end && *end == 0 ? v : fallback;
}

// lstat does not follow the last link, so an entry that is a dangling link still exists here.
bool Exists(const std::string& hostPath) {
  struct stat st;
  return ::lstat(hostPath.c_str(), &st) == 0;
}

// A folder that cannot be opened gives an empty list, so callers can loop over optional folders
// such as "slaves" without a test.
std::vector<std::string> ListDir(const std::string& hostPath) {
  std::vector<std::string> out;
  if (DIR* d = opendir(hostPath.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end(), NaturalLess);
  return out;
}

// Machine path of a host path inside the tree, resolved through links.
std::string MachineRealPath(const std::string& hostPath) {
  // realpath fails when any component is missing. The empty result then makes ReadBlockDevice fall
  // back to the /sys/block path and makes the USB driver test find no driver.
  char buf[PATH_MAX];
  if (!::realpath(hostPath.c_str(), buf)) return {};
  return StripRoot(buf);
}

// Empty items are dropped, so the leading slash and doubled slashes leave no entry:
// "/sys/devices/usb2" gives "sys", "devices", "usb2". Join with count 2 turns that back into
// "/sys/devices".
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream ss(path);
  std::string item;
  while (std::getline(ss, item, '/'))
    if (!item.empty()) parts.push_back(item);
  return parts;
}

std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) out += "/" + parts[i];
  return out;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// At least one digit is required: from position 2, "md127" passes, but "md" and "md_d0" do not.
bool AllDigits(const std::string& s, size_t from) {
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Splits at the first "=", so a value may contain more of them. Lines without "=" are skipped, and
// a repeated key keeps its last value.
std::map<std::string, std::string> ParseUevent(const std::string& hostPath) {
  std::map<std::string, std::string> out;
  std::stringstream ss(ReadText(hostPath));
  std::string line;
  while (std::getline(ss, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The text is hexadecimal without a prefix: "0a10" gives 2576. Missing or unreadable text gives 0.
uint16_t ReadHex16(const std::string& hostPath) {
  std::string s = Trim(ReadText(hostPath));
  if (s.empty()) return 0;
  return static_cast<uint16_t>(std::strtoul(s.c_str(), nullptr, 16));
}

// The serial of a VPD page 0x80 image (4-byte header, then the serial).
std::string VpdSerial(const std::string& hostPath) {
  std::string page = ReadText(hostPath);
  if (page.size() < 4 || static_cast<uint8_t>(page[1]) != 0x80) return {};
  // The length is big-endian in bytes 2 and 3: 0x00 0x08 means 8 characters. It is capped at the
  // bytes that were read, so a truncated page gives a shorter serial.
  size_t len = (static_cast<uint8_t>(page[2]) << 8) | static_cast<uint8_t>(page[3]);
  return page.substr(4, std::min(len, page.size() - 4));
}

}  // namespace

std::string NormaliseIdentity(const std::string& raw) {
  std::string out;
  // A separator is only remembered here and written when the next printable byte arrives, which is
  // how runs collapse and the ends vanish: "  AB  12 " becomes "AB_12".
  bool gap = false;
  for (unsigned char c : raw) {
    if (c > 0x20 && c < 0x7F) {
      if (gap && !out.empty()) out.push_back('_');
      gap = false;
      out.push_back(static_cast<char>(c));
    } else {
      gap = true;  // blanks and unprintable bytes separate; leading and trailing ones vanish
    }
  }
  return out;
}

std::string DiskIdentityKey(const std::string& wwid, const std::map<std::string, std::string>& udev,
                            const std::string& vpdSerial, const std::string& sysPath) {
  auto prop = [&](const char* key) {
    auto it = udev.find(key);
    return it == udev.end() ? std::string() : it->second;
  };
  // Each candidate is normalised before the test, so one made only of blanks counts as empty and
  // the next is tried. The path is the last resort because it names where the disk is attached,
  // and it changes when the disk moves to another port.
  for (const std::string& candidate : {wwid, prop("ID_WWN_WITH_EXTENSION"), prop("ID_SERIAL"), vpdSerial}) {
    std::string n = NormaliseIdentity(candidate);
    if (!n.empty()) return n;
  }
  std::string n = NormaliseIdentity("path:" + sysPath);
  return n.empty() ? "path:unknown" : n;
}

std::map<std::string, std::string> UdevProperties(unsigned major, unsigned minor) {
  std::map<std::string, std::string> out;
  std::ifstream f(UnderRoot("/run/udev/data/b" + std::to_string(major) + ":" + std::to_string(minor)));
  std::string line;
  while (std::getline(f, line)) {
    // Only property lines count. In "E:ID_BUS=usb" the "=" is at index 8, so the key is the 6
    // characters from index 2. The prefix takes the first two places, so eq - 2 cannot wrap.
    if (line.rfind("E:", 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(2, eq - 2)] = line.substr(eq + 1);
  }
  return out;
}

uint64_t DiskSequenceOfNode(const std::string& node) {
  // O_NONBLOCK keeps the open from waiting on a drive without a medium. A failed open and a failed
  // ioctl both give 0, which callers must read as unknown.
  int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  __u64 seq = 0;
  if (::ioctl(fd, BLKGETDISKSEQ, &seq) != 0) seq = 0;
  ::close(fd);
  return seq;
}

// The first matching rule wins, so the order of the blocks matters: one path often holds the marks
// of several buses. sysPath is a machine path, so every file read from it goes through UnderRoot
// first. When nothing matches, the transport stays empty and the bus is unknown.
uint32_t BusFromSysPath(const std::string& name, const std::string& sysPath, std::string& transport) {
  transport.clear();
  if (StartsWith(name, "loop")) {
    transport = "loop";
    return kBusFileBackedVirtual;
  }
  if (StartsWith(name, "md") && AllDigits(name, 2)) {
    transport = "md";
    return kBusRaid;
  }
  if (StartsWith(name, "dm-")) {
    transport = "dm";
    return kBusVirtual;
  }
  std::vector<std::string> parts = Components(sysPath);
  // USB first: a USB disk is also a SCSI disk ("sd") below a SCSI host.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (StartsWith(parts[i], "usb") && AllDigits(parts[i], 3)) {
      transport = "usb";
      // The interface folder ("2-1:1.0") names its driver: uas or usb-storage.
      for (size_t j = i + 1; j < parts.size(); ++j) {
        // In ".../usb2/2-1/2-1:1.0/host6/..." the first folder after "usb2" with both ":" and "-"
        // is "2-1:1.0". Join with j + 1 keeps the path up to and including it. If its driver link
        // cannot be resolved, the transport stays "usb".
        if (parts[j].find(':') != std::string::npos && parts[j].find('-') != std::string::npos) {
          std::string driver = MachineRealPath(UnderRoot(Join(parts, j + 1) + "/driver"));
          if (!driver.empty() && driver.substr(driver.find_last_of('/') + 1) == "uas") transport = "uas";
          break;
        }
      }
      return kBusUsb;
    }
  }
  for (const std::string& p : parts) {
    if ((StartsWith(p, "fw") && AllDigits(p, 2)) || p == "firewire") {
      transport = "1394";
      return kBus1394;
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p == "nvme" || p == "nvme-fabrics" || p == "nvme-subsystem" || StartsWith(name, "nvme")) {
      // The controller's transport tells PCIe from the fabrics (tcp, rdma, fc, loop).
      std::string kind;
      std::string block = UnderRoot(sysPath);
      kind = Trim(ReadText(block + "/device/transport"));
      if (kind.empty()) {
        // When the device folder has no transport file of its own, the controllers below it are
        // asked. The digits test accepts "nvme0" but not a namespace such as "nvme0n1", and the
        // first non-empty answer is taken.
        for (const std::string& c : ListDir(block + "/device")) {
          if (StartsWith(c, "nvme") && AllDigits(c, 4)) {
            kind = Trim(ReadText(block + "/device/" + c + "/transport"));
            if (!kind.empty()) break;
          }
        }
      }
      if (kind.empty()) kind = p == "nvme-fabrics" ? "fabrics" : "pcie";
      // PCIe gives plain "nvme"; any other kind is appended, so "tcp" gives "nvme-tcp". The bus is
      // NVMe in both cases.
      transport = kind == "pcie" ? "nvme" : "nvme-" + kind;
      return kBusNvme;
    }
  }
  for (const std::string& p : parts) {
    // This comes before the SCSI rules because a disk behind a virtio SCSI controller also has a
    // "host" folder in its path and would otherwise count as plain SCSI.
    if (StartsWith(p, "virtio") && AllDigits(p, 6)) {
      transport = "virtio";
      return kBusVirtual;
    }
    if (StartsWith(p, "vbd-") || p == "xen") {
      transport = "xen";
      return kBusVirtual;
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (StartsWith(parts[i], "ata") && AllDigits(parts[i], 3)) {
      // A parallel link reports no serial link speed.
      std::string n = parts[i].substr(3);
      // For "ata1" this reads ".../ata1/link1/ata_link/link1/sata_spd". Only the literal
      // "<unknown>" selects ATA; a missing or empty file counts as SATA.
      std::string spd = Trim(ReadText(UnderRoot(Join(parts, i + 1) + "/link" + n + "/ata_link/link" + n + "/sata_spd")));
      if (spd == "<unknown>") {
        transport = "ata";
        return kBusAta;
      }
      transport = "sata";
      return kBusSata;
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if ((StartsWith(parts[i], "mmc") && AllDigits(parts[i], 3)) || StartsWith(name, "mmcblk")) {
      // Only the card type "MMC" selects the MMC bus. Any other text, or no file at all, counts as
      // SD.
      std::string type = Trim(ReadText(UnderRoot(sysPath) + "/device/type"));
      if (type == "MMC") {
        transport = "mmc";
        return kBusMmc;
      }
      transport = "sd";
      return kBusSd;
    }
  }
  for (const std::string& p : parts) {
    // Fibre Channel, iSCSI and SAS disks sit below a SCSI host too, so their own folders must be
    // looked for before the plain "host" rule.
    if (StartsWith(p, "rport-")) {
      transport = "fc";
      return kBusFibre;
    }
    if (StartsWith(p, "session") && AllDigits(p, 7)) {
      transport = "iscsi";
      return kBusIscsi;
    }
    if (StartsWith(p, "end_device-") || StartsWith(p, "expander-")) {
      transport = "sas";
      return kBusSas;
    }
  }
  for (const std::string& p : parts) {
    if (StartsWith(p, "host") && AllDigits(p, 4)) {
      transport = "scsi";
      return kBusScsi;
    }
  }
  return kBusUnknown;
}

// Fills the record in steps that depend on each other: the resolved path gives the attribute
// folders, the name and path give the bus, and the device numbers give the udev entry. The
// identity comes after those. On false the record is left untouched; otherwise it is reset first,
// so nothing of an earlier device remains.
bool ReadBlockDevice(const std::string& name, const EnumOptions& options, DiskFacts& d) {
  std::string link = UnderRoot("/sys/block/" + name);
  if (!Exists(link)) return false;
  d = DiskFacts{};
  d.name = name;
  d.sysPath = MachineRealPath(link);
  if (d.sysPath.empty()) d.sysPath = "/sys/block/" + name;
  std::string dir = UnderRoot(d.sysPath);
  std::string dev = dir + "/device";

  auto uevent = ParseUevent(dir + "/uevent");
  // The node can differ from the kernel name, because sysfs writes "!" where the node path has
  // "/". DEVNAME carries the real form.
  d.devPath = "/dev/" + (uevent.count("DEVNAME") ? uevent["DEVNAME"] : name);
  if (uevent.count("MAJOR")) {
    d.major = static_cast<unsigned>(std::strtoul(uevent["MAJOR"].c_str(), nullptr, 10));
    d.minor = static_cast<unsigned>(std::strtoul(uevent["MINOR"].c_str(), nullptr, 10));
  } else {
    std::sscanf(ReadText(dir + "/dev").c_str(), "%u:%u", &d.major, &d.minor);
  }
  // sysfs counts in 512-byte units whatever the logical sector size is: a size of 8 is 4096 bytes
  // on a disk with 4096-byte sectors too.
  d.sizeBytes = ReadNumber(dir + "/size") * 512;
  d.removable = ReadNumber(dir + "/removable") == 1;
  d.readOnly = ReadNumber(dir + "/ro") == 1;
  // Without the attribute the disk counts as rotational, and on the next line as having 512-byte
  // sectors.
  d.rotational = ReadNumber(dir + "/queue/rotational", 1) == 1;
  d.logicalSectorSize = static_cast<uint32_t>(ReadNumber(dir + "/queue/logical_block_size", 512));
  bool hidden = ReadNumber(dir + "/hidden") == 1;

  d.vendor = Trim(ReadText(dev + "/vendor"));
  if (StartsWith(d.vendor, "0x")) d.vendor.clear();  // a bus id (virtio), not a vendor text
  d.model = Trim(ReadText(dev + "/model"));
  if (d.model.empty()) d.model = Trim(ReadText(dev + "/name"));  // MMC/SD cards
  d.serial = Trim(ReadText(dev + "/serial"));
  // Read even when the serial is already known, because DiskIdentityKey needs this value on its
  // own, apart from whatever source filled d.serial.
  std::string vpd = Trim(VpdSerial(dev + "/vpd_pg80"));
  if (d.serial.empty()) d.serial = vpd;
  d.firmware = Trim(ReadText(dev + "/firmware_rev"));
  // The attribute name depends on the driver: NVMe has "firmware_rev", SCSI "rev" and MMC "fwrev".
  if (d.firmware.empty()) d.firmware = Trim(ReadText(dev + "/rev"));
  if (d.firmware.empty()) d.firmware = Trim(ReadText(dev + "/fwrev"));
  // NVMe keeps the wwid in the block folder, SCSI in the device folder.
  d.wwid = Trim(ReadText(dir + "/wwid"));
  if (d.wwid.empty()) d.wwid = Trim(ReadText(dev + "/wwid"));
  for (const std::string& s : ListDir(dir + "/slaves")) d.slaves.push_back(s);

  // Kind and exclusion.
  static const std::regex mmcBoot("^(mmcblk[0-9]+)(boot[0-9]+|rpmb)$");
  static const std::regex nvmePath("^nvme([0-9]+)c[0-9]+n([0-9]+)$");
  std::smatch m;
  // SCSI peripheral type 5 is an optical drive, which catches one whose name does not start with
  // "sr".
  std::string scsiType = Trim(ReadText(dev + "/type"));
  d.kind = "disk";
  if (StartsWith(name, "loop")) {
    d.kind = "loop";
    if (!options.includeLoops) d.excluded = "loop device";
  } else if (StartsWith(name, "md") && AllDigits(name, 2)) {
    d.kind = "md";
  } else if (StartsWith(name, "dm-")) {
    d.kind = "dm";
  } else if (StartsWith(name, "ram") || StartsWith(name, "zram")) {
    d.kind = "ram";
    d.excluded = "ram disk";
  } else if (StartsWith(name, "sr") || scsiType == "5") {
    d.kind = "rom";
    d.excluded = "optical drive";
  } else if (StartsWith(name, "fd") && AllDigits(name, 2)) {
    d.kind = "floppy";
    d.excluded = "floppy drive";
  } else if (std::regex_match(name, m, mmcBoot)) {
    d.kind = "mmc-boot";
    d.parent = m[1];
    d.excluded = "mmc boot partition";
  }
  // "nvme0c1n1" is one path to the disk "nvme0n1", which becomes its parent. This sets no
  // exclusion; the hidden attribute does that on the next line, and only when no more specific
  // reason is set.
  if (std::regex_match(name, m, nvmePath)) d.parent = "nvme" + std::string(m[1]) + "n" + std::string(m[2]);
  if (hidden && d.excluded.empty()) d.excluded = "hidden";

  d.bus = BusFromSysPath(name, d.sysPath, d.transport);

  // The USB device in front of the disk: the nearest ancestor with idVendor.
  if (d.bus == kBusUsb) {
    std::vector<std::string> parts = Components(d.sysPath);
    // Walks from the disk towards the root and stops at the first hit. Hubs and the root hub
    // further up have an idVendor as well, so walking the other way would report a hub.
    for (size_t n = parts.size(); n > 0; --n) {
      std::string anc = UnderRoot(Join(parts, n));
      if (Exists(anc + "/idVendor")) {
        d.usbVendorId = ReadHex16(anc + "/idVendor");
        d.usbProductId = ReadHex16(anc + "/idProduct");
        break;
      }
    }
  }

  // udev refines what sysfs leaves open.
  auto props = UdevProperties(d.major, d.minor);
  // udev's bus is used only when the path rules found none; model and serial below are likewise
  // filled only when sysfs left them empty.
  if (d.bus == kBusUnknown && props.count("ID_BUS")) {
    const std::string& b = props["ID_BUS"];
    if (b == "usb") d.bus = kBusUsb;
    else if (b == "ata") d.bus = props.count("ID_ATA_SATA") ? kBusSata : kBusAta;
    else if (b == "scsi") d.bus = kBusScsi;
    else if (b == "nvme") d.bus = kBusNvme;
  }
  if (d.bus == kBusAta && props["ID_ATA_SATA"] == "1") d.bus = kBusSata;
  if (d.model.empty() && props.count("ID_MODEL")) d.model = props["ID_MODEL"];
  if (d.serial.empty() && props.count("ID_SERIAL_SHORT")) d.serial = props["ID_SERIAL_SHORT"];

  d.identity = DiskIdentityKey(d.wwid, props, vpd, d.sysPath);
  d.diskSeq = ReadNumber(dir + "/diskseq");
  // The ioctl is a fallback for kernels without the sysfs attribute. Under a root prefix it is
  // skipped, because devPath would then open a node of the host and not of the tree.
  if (d.diskSeq == 0 && RootPrefix().empty()) d.diskSeq = DiskSequenceOfNode(d.devPath);

  // Partitions: the sub-folders with a "partition" attribute.
  for (const std::string& sub : ListDir(dir)) {
    std::string p = dir + "/" + sub;
    // Other sub-folders such as "queue" and "holders" have no "partition" attribute and are
    // skipped.
    if (!Exists(p + "/partition")) continue;
    PartitionFacts part;
    part.name = sub;
    auto pu = ParseUevent(p + "/uevent");
    part.devPath = "/dev/" + (pu.count("DEVNAME") ? pu["DEVNAME"] : sub);
    part.number = static_cast<uint32_t>(ReadNumber(p + "/partition"));
    // Start and size stay in 512-byte units, as sysfs gives them, and are not converted to logical
    // sectors.
    part.start = ReadNumber(p + "/start");
    part.sectors = ReadNumber(p + "/size");
    d.partitions.push_back(part);
  }
  std::sort(d.partitions.begin(), d.partitions.end(),
            [](const PartitionFacts& a, const PartitionFacts& b) { return a.number < b.number; });
  return true;
}

std::vector<DiskFacts> EnumerateBlockDevices(const EnumOptions& options) {
  std::vector<DiskFacts> out;
  for (const std::string& name : ListDir(UnderRoot("/sys/block"))) {
    DiskFacts d;
    // Excluded devices stay in this list with their reason; only an entry that vanished between
    // the listing and the read is dropped.
    if (ReadBlockDevice(name, options, d)) out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::unique_ptr<clDisk>> ScanSysfsDisks(const EnumOptions& options) {
  std::vector<std::unique_ptr<clDisk>> out;
  for (DiskFacts& f : EnumerateBlockDevices(options)) {
    if (!f.excluded.empty()) continue;
    // The facts are moved out of the temporary list, so the exclusion test has to come before this
    // line.
    auto disk = std::make_unique<clDisk>(std::move(f));
    // Generated trees have no nodes to send commands to.
    if (RootPrefix().empty())
      disk->SetTransportFactory([](const DiskFacts& facts) { return OpenNodeTransport(facts.devPath); });
    out.push_back(std::move(disk));
  }
  return out;
}

}  // namespace korv
