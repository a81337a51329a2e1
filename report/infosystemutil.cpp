// SPDX-License-Identifier: GPL-3.0-or-later
// Report sections of the machine itself: operating system, processor, firmware, network,
// storage and USB controllers, USB devices.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "devices/cldevice.h"
#include "platform/cpuid.h"
#include "platform/netadapters.h"
#include "platform/osinfo.h"
#include "platform/privileges.h"
#include "platform/rootprefix.h"
#include "platform/smbios.h"
#include "report/deviceinfoutil.h"
#include "report/reportwriter.h"

namespace korv {

namespace {

const char* TrueFalse(bool v) { return v ? "true" : "false"; }

// First line of a small machine file (trailing blanks and line end removed); false when unreadable.
bool ReadFirstLine(const std::string& machinePath, std::string& line) {
  // An empty file also counts as unreadable, since getline extracts nothing from it. A file whose
  // first line is blank returns true with an empty string, which is why several callers test
  // empty() as well.
  std::ifstream in(UnderRoot(machinePath));
  if (!in || !std::getline(in, line)) return false;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n' || line.back() == '\t'))
    line.pop_back();
  return true;
}

// Base 16 accepts the text with or without a "0x" prefix. When the file is missing or blank, value
// keeps what the caller put there, so callers set it to 0 first and may then ignore the result.
bool ReadHex(const std::string& machinePath, unsigned long& value) {
  std::string text;
  if (!ReadFirstLine(machinePath, text) || text.empty()) return false;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 16);
  return end != text.c_str();
}

// Takes the last component of the link's own target text, without resolving it:
// "../../../bus/pci/drivers/ahci" gives "ahci". Returns an empty string when the path is missing
// or is no link, which callers read as no driver bound.
std::string LinkName(const std::string& machinePath) {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte of the buffer is held back for the zero written
  // below.
  const ssize_t n = ::readlink(UnderRoot(machinePath).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  const char* slash = std::strrchr(buf, '/');
  return slash ? slash + 1 : buf;
}

// The machine path a sysfs link leads to (resolved inside the root prefix); empty when it does not resolve.
std::string ResolvedMachinePath(const std::string& machinePath) {
  // realpath needs a buffer of at least PATH_MAX bytes when the caller supplies one.
  char buf[PATH_MAX];
  if (!::realpath(UnderRoot(machinePath).c_str(), buf)) return std::string();
  return StripRoot(buf);
}

// Lists the entries of a folder, leaving out names that begin with a dot, "." and ".." among them.
// The opened flag lets a caller tell an empty folder from one that could not be opened, as both
// give an empty list.
std::vector<std::string> FolderNames(const std::string& machinePath, bool& opened) {
  std::vector<std::string> names;
  DIR* d = ::opendir(UnderRoot(machinePath).c_str());
  opened = d != nullptr;
  if (!d) return names;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  // readdir promises no order, so sorting here is what keeps the report's device order stable
  // between runs.
  std::sort(names.begin(), names.end(), NaturalLess);
  return names;
}

// "6.1.0-18-amd64" -> 6, 1, 0.
void KernelNumbers(const std::string& release, int v[3]) {
  // sscanf stops at the first mismatch and leaves the remaining numbers untouched, so they must be
  // zero beforehand: "6.1-rc3" gives 6, 1, 0.
  v[0] = v[1] = v[2] = 0;
  std::sscanf(release.c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]);
}

}  // namespace

// Facts that cannot be read are written as NULL or as a "**" line instead of being dropped, so the
// section keeps its shape. Screen facts are not queried here; they come in through inputs.
void WriteOsSection(ReportText& out, const ReportInputs& inputs) {
  const OsInfo os = ReadOsInfo();
  out.Line("OS Info :");
  out.Line(" OSVERSIONINFO :");
  out.Line("  Kernel = [%s]", os.kernelName.empty() ? "NULL" : os.kernelName.c_str());
  int v[3];
  KernelNumbers(os.kernelVersion, v);
  out.Line("  Version = [%i.%i.%i]", v[0], v[1], v[2]);
  out.Line("  OS = [%s]", os.name.c_str());
  // Linux draws no server or pre-installation distinction.
  out.Line(" IsServer = [%s]", TrueFalse(false));
  out.Line(" IsWinPE = [%s]", TrueFalse(false));
  out.Line(" Admin Mode = [%s]", TrueFalse(IsRoot()));
  std::string host;
  if (!ReadFirstLine("/proc/sys/kernel/hostname", host) || host.empty()) {
    struct utsname u;
    // uname asks the running kernel and so ignores the root prefix; it is used only when the
    // hostname file under that prefix gives nothing.
    if (::uname(&u) == 0) host = u.nodename;
  }
  out.Line(" Computer Name = [%s]", host.empty() ? "NULL" : host.c_str());
  const UserAccount user = GetInvokingAccount();
  out.Line(" User Name = [%s]", user.name.empty() ? "NULL" : user.name.c_str());
  // MemAvailable and MemTotal in MiB.
  long long totalKiB = -1, availKiB = -1;
  {
    std::ifstream in(UnderRoot("/proc/meminfo"));
    std::string key;
    long long value;
    std::string unit;
    std::string line;
    // A line such as "MemTotal: 16384256 kB" splits into the key with its colon and the number;
    // lines without a number in second place are skipped. The values are in KiB, so this one is
    // later printed as 16384256 / 1024 = 16000.
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      if (!(ls >> key >> value)) continue;
      if (key == "MemTotal:") totalKiB = value;
      if (key == "MemAvailable:") availKiB = value;
    }
  }
  // Both totals start at -1, meaning not found, so a genuine 0 is still printed. One missing value
  // is enough to replace the whole line.
  if (totalKiB < 0 || availKiB < 0)
    out.Line("  ** Get Memory Status fail");
  else
    out.Line(" Physical Memory : [%lld]/[%lld]", availKiB / 1024, totalKiB / 1024);
  const ScreenFacts& s = inputs.screen;
  if (s.present) {
    out.Line(" Screen Size = [%i] x [%i]", s.width, s.height);
    if (s.workAreaKnown)
      out.Line(" Work Area = (%i, %i) - (%i- %i)", s.left, s.top, s.right, s.bottom);
    else
      out.Line("  ** Get Work Area fail");
  } else {
    out.Line(" Screen Size = [none]");
    out.Line(" Work Area = [none]");
  }
  out.Blank();
}

void WriteCpuSection(ReportText& out) {
  out.Line("CPU ID :");
  const uint32_t a = HighestBasicLeaf();
  const uint32_t b = HighestExtendedLeaf();
  // Both ranges include their two ends, hence the +1 on each. Highest leaves 0x16 and 0x80000008
  // give 23 + 9 = 32. An extended leaf below 0x80000000 adds nothing, and the 64-bit arithmetic
  // keeps the +1 from wrapping.
  const long long count = (static_cast<long long>(a) + 1) + (b >= 0x80000000u ? static_cast<long long>(b) - 0x80000000ll + 1 : 0);
  out.Line(" Valid ID is [0x0]-[0x%X], [0x80000000]-[0x%X], Count=[%lld]", a, b, count);
  std::string vendor;
  out.Line(" Vendor String = [%s]", CpuVendorText(vendor) ? vendor.c_str() : "NULL");
  std::string brand;
  if (CpuBrandText(brand))
    out.Line(" Brand String = [%s]", brand.c_str());
  else
    out.Line("  ** Get CPU Brand fail");
  out.Blank();
}

void WriteFirmwareSection(ReportText& out) {
  SmbiosTable table;
  if (ReadSmbiosTable(table) != 0) {
    out.Line(" ** Read SM-BIOS fail");
    out.Blank();
    return;
  }
  out.Line("SM-BIOS Verion=[%i.%i], DataLength=[%i]", table.major, table.minor, static_cast<int>(table.data.size()));
  const std::vector<SmbiosStructure> all = WalkSmbios(table.data);
  // The outer loop runs over the types, so system (1) is printed before baseboard (2) whatever
  // their order in the table. Manufacturer and product sit at offsets 4 and 5 in both, which lets
  // one body serve the two.
  for (int type : {1, 2}) {
    for (const SmbiosStructure& s : all) {
      if (s.type != type) continue;
      const std::string maker = s.String(4), product = s.String(5);
      if (!maker.empty()) out.Line("  Type%i Manufacturer = [%s]", type, maker.c_str());
      if (!product.empty()) out.Line("  Type%i Product = [%s]", type, product.c_str());
      // Only the first structure of each type is reported, even when its strings are empty; a
      // board with several type 2 entries shows just one.
      break;
    }
  }
  out.Blank();
}

namespace {

// Turns a prefix length into a dotted mask: 20 leaves 12 host bits, so ~0xFFF gives 255.255.240.0.
// A negative length means unknown and yields an empty string. Lengths of 0 and above 32 are
// handled apart because the shift count would be 32 or negative, which is undefined.
std::string MaskText(int prefix) {
  if (prefix < 0) return std::string();
  const uint32_t m = prefix == 0 ? 0 : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1));
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", m >> 24, (m >> 16) & 0xFF, (m >> 8) & 0xFF, m & 0xFF);
  return buf;
}

// One printed address. The mask is dotted for IPv4, "/64" style for IPv6, and empty for gateways
// and DHCP servers.
struct ListEntry {
  std::string address, mask;
};

// The first entry shares the line with the list's name and later ones follow on indented lines of
// their own. An empty list still prints its name, with NULL.
void WriteAddressList(ReportText& out, const char* name, const std::vector<ListEntry>& list) {
  if (list.empty()) {
    out.Line("  %s : NULL", name);
    return;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    // Linux keeps no per-address context number: 0.
    if (i == 0)
      out.Line("  %s : IPAddress=[%s], SubnetMask=[%s], Context=[%08X]", name, list[i].address.c_str(),
               list[i].mask.c_str(), 0u);
    else
      out.Line("    IPAddress=[%s], SubnetMask=[%s], Context=[%08X]", list[i].address.c_str(), list[i].mask.c_str(), 0u);
  }
}

// DHCP facts of an adapter from the lease files the usual clients keep: systemd-networkd
// (/run/systemd/netif/leases/<index>, SERVER_ADDRESS=) and dhclient
// (/var/lib/dhcp/dhclient.<name>.leases, "option dhcp-server-identifier"). known false: no lease found.
struct DhcpFacts {
  bool known = false;
  std::string server;
};

// Tries the systemd-networkd lease first, found by interface index, then the dhclient files, found
// by interface name. The first source that yields a lease ends the search.
DhcpFacts ReadDhcp(const NetAdapter& a) {
  DhcpFacts f;
  {
    std::ifstream in(UnderRoot("/run/systemd/netif/leases/" + std::to_string(a.index)));
    std::string line;
    // The existence of this file is enough to mark the lease as known; the server stays empty if
    // no SERVER_ADDRESS line follows.
    if (in) f.known = true;
    while (std::getline(in, line))
      if (line.rfind("SERVER_ADDRESS=", 0) == 0) f.server = line.substr(15);
  }
  if (f.known) return f;
  for (const std::string& file : {"/var/lib/dhcp/dhclient." + a.name + ".leases", std::string("/var/lib/dhcp/dhclient.leases")}) {
    std::ifstream in(UnderRoot(file));
    if (!in) continue;
    std::string line;
    // A dhclient file can hold leases of several interfaces. The flag follows the latest
    // "interface" line, and options count only while it names this adapter. The quotes in the
    // comparison keep "eth1" from matching "eth10".
    bool mine = false;
    while (std::getline(in, line)) {
      if (line.find("interface \"") != std::string::npos) mine = line.find("\"" + a.name + "\"") != std::string::npos;
      const size_t p = line.find("option dhcp-server-identifier ");
      if (mine && p != std::string::npos) {
        std::string v = line.substr(p + 30);
        while (!v.empty() && (v.back() == ';' || v.back() == ' ')) v.pop_back();
        f.known = true;
        f.server = v;
      }
    }
    if (f.known) break;
  }
  return f;
}

}  // namespace

void WriteNetworkSection(ReportText& out, const ReportInputs& inputs) {
  out.Line("Net Adapter :");
  std::vector<NetAdapter> all;
  // A caller may supply its own adapter source through inputs; otherwise the system's list is
  // used. Either way 0 is taken as success.
  const int rc = inputs.listAdapters ? inputs.listAdapters(all) : ListNetAdapters(all);
  std::vector<NetAdapter> adapters;
  for (NetAdapter& a : all)
    if (!a.loopback) adapters.push_back(std::move(a));
  if (rc != 0 || adapters.empty()) {
    // Like the adapter query it stands for, no adapter is a failure: 232 (no data).
    out.Line(" ** GetAdaptersInfo fail, Error=[%i]", rc != 0 ? rc : 232);
  } else {
    int n = 0;
    for (const NetAdapter& a : adapters) {
      out.Line(" Adapter[%i] :", n++);
      out.Line("  Index = [%u]", a.index);
      out.Line("  AdapterName = [%s]", a.name.c_str());
      // The name of the bound kernel driver serves as the description. Interfaces without a device
      // behind them, such as bridges, have no such link and show NULL.
      const std::string driver = LinkName("/sys/class/net/" + a.name + "/device/driver");
      out.Line("  Description = [%s]", driver.empty() ? "NULL" : driver.c_str());
      out.Line("  MAC Address = [%s]", a.mac.empty() ? "NULL" : a.mac.c_str());
      std::string typeText;
      struct stat st;
      // Wireless interfaces usually report the Ethernet ARP type 1 as well, so this folder has to
      // be tested before the type number or they would be listed as Ethernet.
      const bool wireless = ::stat(UnderRoot("/sys/class/net/" + a.name + "/wireless").c_str(), &st) == 0;
      if (ReadFirstLine("/sys/class/net/" + a.name + "/type", typeText)) {
        // The number in the file is the kernel's ARP hardware type, which differs from the
        // numbering printed: 1 in the file becomes 6 in the report, and 512 becomes 23.
        const long arp = std::strtol(typeText.c_str(), nullptr, 10);
        if (wireless)
          out.Line("  Type = [%i](%s)", 71, "802.11");
        else if (arp == 1)
          out.Line("  Type = [%i](%s)", 6, "Ethernet");
        else if (arp == 512)
          out.Line("  Type = [%i](%s)", 23, "PPP");
        else
          out.Line("  Type = [%i]", 1);  // other
      } else {
        out.Line("  Type = [NULL]");
      }
      const DhcpFacts dhcp = ReadDhcp(a);
      out.Line("  DHCP Enabled = [%s]", dhcp.known ? "true" : "NULL");
      std::vector<ListEntry> current, list, gateways, server;
      for (const NetAddress& x : a.ipv4) list.push_back({x.address, MaskText(x.prefixLength)});
      for (const NetAddress& x : a.ipv6)
        list.push_back({x.address, x.prefixLength < 0 ? std::string() : "/" + std::to_string(x.prefixLength)});
      // The current address is simply the first of the list. IPv4 addresses were added before IPv6
      // ones, so an IPv6 address appears here only when the adapter has no IPv4 address.
      if (!list.empty()) current.push_back(list.front());
      for (const std::string& g : a.gateways) gateways.push_back({g, std::string()});
      if (!dhcp.server.empty()) server.push_back({dhcp.server, std::string()});
      WriteAddressList(out, "CurrentIpAddress", current);
      WriteAddressList(out, "IpAddressList", list);
      WriteAddressList(out, "GatewayList", gateways);
      WriteAddressList(out, "DhcpServer", server);
      out.Line("  HaveWins = [%s]", TrueFalse(false));
      WriteAddressList(out, "PrimaryWinsServer", {});
      WriteAddressList(out, "SecondaryWinsServer", {});
      out.Blank();
    }
  }
  out.Line("Net Interface :");
  // Only a failed query is an error here. A successful query that found no adapter prints a count
  // of 0, although the block above reports it as error 232.
  if (rc != 0) {
    out.Line(" ** GetInterfaceInfo fail, Error=[%i]", rc);
  } else {
    out.Line(" NumAdapters=[%i]", static_cast<int>(adapters.size()));
    for (const NetAdapter& a : adapters) out.Line(" Index[%u]=[%s]", a.index, a.name.c_str());
  }
  out.Blank();
}

namespace {

// One PCI function. cls is the 24-bit class code: base class, subclass and programming interface,
// one byte each, so 0x010601 is base 01, subclass 06, interface 01. started means that a driver is
// bound.
struct PciNode {
  std::string sysPath;
  unsigned long cls = 0;
  bool started = false;
  NodeIdentity id;
};

// Collects the PCI functions in natural slot order. An entry without a readable class is left out,
// since the class filters could not place it; other unreadable ids stay 0 and the entry is kept.
std::vector<PciNode> PciNodes(bool& opened) {
  std::vector<PciNode> nodes;
  for (const std::string& slot : FolderNames("/sys/bus/pci/devices", opened)) {
    const std::string link = "/sys/bus/pci/devices/" + slot;
    PciNode n;
    if (!ReadHex(link + "/class", n.cls)) continue;
    n.sysPath = ResolvedMachinePath(link);
    if (n.sysPath.empty()) n.sysPath = link;
    unsigned long ven = 0, dev = 0, sven = 0, sdev = 0, rev = 0;
    ReadHex(link + "/vendor", ven);
    ReadHex(link + "/device", dev);
    ReadHex(link + "/subsystem_vendor", sven);
    ReadHex(link + "/subsystem_device", sdev);
    ReadHex(link + "/revision", rev);
    char inst[96];
    // The subsystem device comes before the subsystem vendor. Vendor 1234, device 5678, subsystem
    // vendor ABCD, subsystem device 0001 and revision 3 in slot 0000:02:00.0 give
    // PCI\VEN_1234&DEV_5678&SUBSYS_0001ABCD&REV_03\0000:02:00.0.
    std::snprintf(inst, sizeof inst, "PCI\\VEN_%04lX&DEV_%04lX&SUBSYS_%04lX%04lX&REV_%02lX\\%s", ven, dev, sdev, sven,
                  rev, slot.c_str());
    n.id.sysPath = n.sysPath;
    n.id.instanceId = inst;
    n.id.driverKey = LinkName(link + "/driver");
    n.started = !n.id.driverKey.empty();
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// Storage controllers as the two classes the report names: ATA (IDE, ADMA, SATA) and SCSI (every
// other mass-storage controller: SCSI, RAID, SAS, NVMe, ...).
bool IsAtaController(unsigned long cls) {
  // The subclass is the middle byte: 0x010601 gives 06 and counts as ATA, while 0x010802 gives 08
  // and falls to the SCSI test, which takes the rest of base class 01. No controller can land in
  // both lists.
  const unsigned long sub = (cls >> 8) & 0xFF;
  return (cls >> 16) == 0x01 && (sub == 0x01 || sub == 0x05 || sub == 0x06);
}
bool IsScsiController(unsigned long cls) { return (cls >> 16) == 0x01 && !IsAtaController(cls); }
// Dropping the lowest byte ignores the programming interface, so 0x0C0320 (EHCI) and 0x0C0330
// (xHCI) both match.
bool IsUsbController(unsigned long cls) { return (cls >> 8) == 0x0C03; }

// Writes the nodes that the given class test accepts, in the order of the list. Devices without a
// bound driver are skipped, so a controller that is present but has no driver does not appear.
void WriteClassList(ReportText& out, const std::vector<PciNode>& nodes, bool (*member)(unsigned long)) {
  for (const PciNode& n : nodes) {
    if (!n.started || !member(n.cls)) continue;
    const uint32_t h = NodeHandle(n.sysPath);
    out.Line(" [%08X] = [] [] [%s] [%s]", h, n.id.instanceId.c_str(), n.id.driverKey.c_str());
  }
}

}  // namespace

// The PCI bus is read once and filtered twice. If it cannot be opened the node list is empty, and
// both headings are still written.
void WriteControllerSection(ReportText& out) {
  bool opened = false;
  const std::vector<PciNode> nodes = PciNodes(opened);
  out.Line("ATA Controller :");
  WriteClassList(out, nodes, IsAtaController);
  WriteClassFilters(out);
  out.Line("SCSI Controller :");
  WriteClassList(out, nodes, IsScsiController);
  WriteClassFilters(out);
  out.Blank();
}

namespace {

// The USB release and both ids are required, and lacking one replaces the whole block with a
// failure line. Manufacturer and product strings are optional in USB and print as empty brackets.
void WritePortDetails(ReportText& out, const std::string& link) {
  std::string version, vid, pid, maker, product;
  if (!ReadFirstLine(link + "/version", version) || !ReadFirstLine(link + "/idVendor", vid) ||
      !ReadFirstLine(link + "/idProduct", pid)) {
    out.Line(" ** Get Port Information fail");
    return;
  }
  // " 2.00" -> 0x200 (the BCD release of the descriptor).
  unsigned major = 0, minor = 0;
  std::sscanf(version.c_str(), " %u.%u", &major, &minor);
  // Each decimal digit of the minor number gets its own nibble: " 2.10" parses as 2 and 10 and
  // becomes 0x200 | 0x10 | 0 = 0x210, printed as 210.
  out.Line(" USB Version = [%X]", (major << 8) | ((minor / 10) << 4) | (minor % 10));
  out.Line(" VID = [%04lX], PID = [%04lX]", std::strtoul(vid.c_str(), nullptr, 16), std::strtoul(pid.c_str(), nullptr, 16));
  const bool hasMaker = ReadFirstLine(link + "/manufacturer", maker);
  const bool hasProduct = ReadFirstLine(link + "/product", product);
  out.Line(" Manufacturer = [%s]", hasMaker ? maker.c_str() : "");
  out.Line(" Product = [%s]", hasProduct ? product.c_str() : "");
}

// Builds the instance id from vendor, product and serial number. A device without a serial uses
// its bus position instead, as in USB\VID_1234&PID_5678\1-1.4, so its id changes when it is
// plugged in elsewhere. Unreadable ids become 0000.
NodeIdentity UsbIdentity(const std::string& name, const std::string& link, const std::string& sysPath) {
  NodeIdentity id;
  id.sysPath = sysPath;
  std::string vid, pid, serial, product;
  ReadFirstLine(link + "/idVendor", vid);
  ReadFirstLine(link + "/idProduct", pid);
  ReadFirstLine(link + "/product", product);
  const bool hasSerial = ReadFirstLine(link + "/serial", serial) && !serial.empty();
  char inst[160];
  std::snprintf(inst, sizeof inst, "USB\\VID_%04lX&PID_%04lX\\%s", std::strtoul(vid.c_str(), nullptr, 16),
                std::strtoul(pid.c_str(), nullptr, 16), hasSerial ? serial.c_str() : name.c_str());
  id.instanceId = inst;
  id.description = product;
  id.driverKey = LinkName(link + "/driver");
  return id;
}

}  // namespace

void WriteUsbSection(ReportText& out) {
  out.Line("USB :");
  bool pciOpened = false;
  WriteClassList(out, PciNodes(pciOpened), IsUsbController);
  out.Blank();
  bool opened = false;
  std::vector<std::string> names = FolderNames("/sys/bus/usb/devices", opened);
  // Bus by bus: the root hub ("usbN") first, then the devices of that bus ("N-...") in natural order.
  auto busOf = [](const std::string& n) { return std::atoi(n.c_str() + (n.rfind("usb", 0) == 0 ? 3 : 0)); };
  // The sort must be stable, because the comparison only looks at the bus number and at root hub
  // or not; the natural order from FolderNames survives among the rest. 1-1, 1-2, 2-1, usb1, usb2
  // becomes usb1, 1-1, 1-2, usb2, 2-1.
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const int ba = busOf(a), bb = busOf(b);
    if (ba != bb) return ba < bb;
    const bool ra = a.rfind("usb", 0) == 0, rb = b.rfind("usb", 0) == 0;
    return ra && !rb;
  });
  if (!opened) {
    out.Line(" * Create UsbDeviceList fail !");
    out.Blank();
    return;
  }
  for (const std::string& name : names) {
    if (name.find(':') != std::string::npos) continue;  // an interface, not a device
    const std::string link = "/sys/bus/usb/devices/" + name;
    std::string sysPath = ResolvedMachinePath(link);
    if (sysPath.empty()) sysPath = link;
    const NodeIdentity id = UsbIdentity(name, link, sysPath);
    std::string cls, maxchild, busnum;
    ReadFirstLine(link + "/bDeviceClass", cls);
    // The attribute is two hex digits as text, and 09 is the USB class code for hubs. An
    // unreadable class leaves the string empty and the entry is treated as a plain device.
    const bool hub = cls == "09";
    if (name.rfind("usb", 0) == 0) {
      // A root hub stands for its host controller: the controller first, then the hub.
      const std::string hci = sysPath.substr(0, sysPath.rfind('/'));
      // The controller is the parent folder of the root hub: ".../0000:00:14.0/usb1" gives the id
      // "0000:00:14.0". For a PCI controller this is the same resolved path that PciNodes stores,
      // so NodeHandle receives the same input in both places.
      NodeIdentity hid;
      hid.sysPath = hci;
      // The system follows the link before applying "..", so this reaches the controller's folder
      // and not /sys/bus/usb/devices.
      hid.driverKey = LinkName(link + "/../driver");
      hid.instanceId = hci.substr(hci.rfind('/') + 1);
      out.Line(" USB Hci [%08X] :", NodeHandle(hci));
      WriteDeviceLines(out, hid);
      ReadFirstLine(link + "/busnum", busnum);
      out.Line(" HCD No : %s", busnum.empty() ? "NULL" : busnum.c_str());
      out.Blank();
    }
    const uint32_t h = NodeHandle(sysPath);
    out.Line(hub ? " USB Hub [%08X] :" : " USB Device [%08X] :", h);
    WriteDeviceLines(out, id);
    if (hub) {
      if (ReadFirstLine(link + "/maxchild", maxchild))
        out.Line(" PortCount = [%s]", maxchild.c_str());
      else
        out.Line(" ** Open Parent Hub fail");
    }
    // The port on the parent hub: the last number of the device path ("1-1.4" -> 4); a root hub has none.
    int port = 0;
    if (name.rfind("usb", 0) != 0) {
      // The last separator may be either sign: "2-3" gives port 3 on the root hub. A name with
      // neither gives -1, which prints the failure line below.
      const size_t cut = name.find_last_of("-.");
      port = cut == std::string::npos ? -1 : std::atoi(name.c_str() + cut + 1);
    }
    if (port < 0) {
      out.Line(" ** PortNumber fail");
    } else {
      out.Line(" PortNumber = [%i]", port);
      // Port 0 marks a root hub, which is plugged into nothing, so it gets no port details.
      if (port != 0) WritePortDetails(out, link);
    }
    out.Blank();
  }
  out.Blank();
}

}  // namespace korv
