// SPDX-License-Identifier: GPL-3.0-or-later
// DeviceInfo.txt on a generated machine: a sysfs/proc/dmi tree under a temporary KORVANTHEL_ROOT
// and a simulated machine whose disks are image files with fixed models, serials, IDENTIFY data
// and layouts (MBR with FAT16, NTFS and an empty entry; GPT with exFAT). The processor, the kernel
// version and the user lines come from the host and are masked before the golden comparison.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crc32.h"
#include "platform/endian.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"
#include "report/deviceinfoutil.h"

namespace fs = std::filesystem;

namespace korv {
namespace {

// Parent folders are made first, so callers can name files of the tree in whatever order they
// like. An existing file is replaced, and binary mode keeps the bytes as given, which the DMI
// tables written through this helper need.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The target is stored as plain text and is not looked up here, so it may be relative and is then
// resolved from the folder that holds the link, not from the working directory.
void Link(const fs::path& link, const std::string& target) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// A file that cannot be opened gives an empty string, the same as an empty file. Callers therefore
// check for emptiness or size before they compare contents.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Boot sectors with fixed parameters.
std::vector<uint8_t> Fat16Boot() {
  std::vector<uint8_t> b(512, 0);
  std::memcpy(b.data() + 3, "MSDOS5.0", 8);
  Put16(&b[11], 512);
  b[13] = 4;
  Put16(&b[14], 4);
  b[16] = 2;
  Put16(&b[17], 512);
  // The total of 8192 sectors here and the start sector 2048 at offset 28 repeat the first
  // partition entry in MakeMbrDisk. Change them together, or the boot sector and the table
  // describe different volumes.
  Put16(&b[19], 8192);
  Put16(&b[22], 8);
  Put32(&b[28], 2048);
  std::memcpy(b.data() + 54, "FAT16   ", 8);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

std::vector<uint8_t> NtfsBoot() {
  std::vector<uint8_t> b(512, 0);
  std::memcpy(b.data() + 3, "NTFS    ", 8);
  Put16(&b[11], 512);
  b[13] = 8;
  Put32(&b[28], 10240);
  // NTFS counts one sector less than the partition holds, because the last one is kept for the
  // backup boot sector: 4096 in the table, 4095 here.
  Put64(&b[40], 4095);
  Put64(&b[48], 4);
  Put64(&b[56], 255);
  b[64] = 0xF6;  // -10: 1024-byte records
  b[68] = 1;     // one cluster per index record
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

std::vector<uint8_t> ExFatBoot() {
  std::vector<uint8_t> b(512, 0);
  std::memcpy(b.data() + 3, "EXFAT   ", 8);
  Put64(&b[64], 2048);
  Put64(&b[72], 8192);
  Put32(&b[80], 128);
  Put32(&b[84], 64);
  Put32(&b[88], 256);
  // Clusters are 8 sectors (shift 3 at offset 109) and the heap starts at sector 256, so 991
  // clusters take 7928 sectors and end at 8184, inside the volume length of 8192.
  Put32(&b[92], 991);
  Put32(&b[96], 5);
  Put16(&b[104], 0x0100);
  Put16(&b[106], 0x0002);
  b[108] = 9;
  b[109] = 3;
  b[110] = 1;
  b[112] = 7;
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// Offsets are absolute bytes from the start of the image, so callers multiply sector numbers by
// 512 themselves.
void Put(std::fstream& f, uint64_t offset, const std::vector<uint8_t>& bytes) {
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void MakeImage(const fs::path& p, uint64_t bytes) {
  // Opening for output creates an empty file, and the resize then extends it with zeros. Sectors
  // that no later Put touches therefore read as zero.
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, bytes);
}

// 16 MiB MBR disk: FAT16 at 2048 (8192 sectors), NTFS at 10240 (4096 sectors), two empty entries.
void MakeMbrDisk(const fs::path& p) {
  MakeImage(p, 16u << 20);
  // Opening with both in and out keeps the existing contents. With out alone the file would be
  // truncated and the size set by MakeImage lost.
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<uint8_t> mbr(512, 0);
  Put32(&mbr[440], 0x1A2B3C4D);
  auto entry = [&](int i, uint8_t boot, uint8_t type, uint32_t start, uint32_t count) {
    // The table starts at byte 446 with 16 bytes per entry, so entry 1 lies at 462. The
    // cylinder/head/sector bytes stay zero, which leaves the start and count at offsets 8 and 12
    // as the usable position.
    uint8_t* e = &mbr[446 + 16 * i];
    e[0] = boot;
    e[4] = type;
    Put32(e + 8, start);
    Put32(e + 12, count);
  };
  entry(0, 0x80, 0x06, 2048, 8192);
  // The first partition ends at 2048 + 8192 = 10240, so this one follows without a gap. It ends at
  // 14336 of the disk's 32768 sectors, and the rest belongs to no partition.
  entry(1, 0x00, 0x07, 10240, 4096);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  Put(f, 0, mbr);
  Put(f, 2048ull * 512, Fat16Boot());
  Put(f, 10240ull * 512, NtfsBoot());
}

// 8 MiB GPT disk with one exFAT partition at 2048 (8192 sectors) named "Data".
void MakeGptDisk(const fs::path& p) {
  const uint64_t sectors = (8u << 20) / 512;
  MakeImage(p, sectors * 512);
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<uint8_t> mbr(512, 0);
  uint8_t* pe = &mbr[446];
  pe[4] = 0xEE;
  Put32(pe + 8, 1);
  // The protective entry covers the disk from sector 1 to its end: 16384 sectors in total give a
  // count of 16383.
  Put32(pe + 12, static_cast<uint32_t>(sectors - 1));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  Put(f, 0, mbr);
  // 128 entries of 128 bytes are 16384 bytes, or 32 sectors. The primary array therefore fills
  // sectors 2 to 33 and the first usable sector is 34. At the end the copy fills 16351 to 16382,
  // before the backup header in 16383, so the last usable sector is 16350.
  std::vector<uint8_t> array(128 * 128, 0);
  static const uint8_t basic[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  std::memcpy(&array[0], basic, 16);
  for (int i = 0; i < 16; ++i) array[16 + i] = static_cast<uint8_t>(0x10 + i);
  Put64(&array[32], 2048);
  // The last sector of a GPT entry is inclusive, hence the minus one: the partition runs from 2048
  // to 10239.
  Put64(&array[40], 2048 + 8192 - 1);
  Put64(&array[48], 0x8000000000000000ull);
  const char16_t name[] = u"Data";
  for (int i = 0; i < 4; ++i) Put16(&array[56 + 2 * i], name[i]);
  // The checksum covers the whole array, empty entries included, so it must be taken after the
  // last change to the array. Both headers carry the same value.
  const uint32_t arrayCrc = Crc32(array.data(), array.size());
  // Builds the primary or the backup header. The two differ in their own position, the position of
  // the other one and the start of their array, so each needs its own checksum.
  auto header = [&](uint64_t my, uint64_t alt, uint64_t arrayLba) {
    std::vector<uint8_t> h(512, 0);
    std::memcpy(h.data(), "EFI PART", 8);
    Put32(&h[8], 0x00010000);
    Put32(&h[12], 92);
    Put64(&h[24], my);
    Put64(&h[32], alt);
    Put64(&h[40], 34);
    Put64(&h[48], sectors - 34);
    for (int i = 0; i < 16; ++i) h[56 + i] = static_cast<uint8_t>(0xA0 + i);
    Put64(&h[72], arrayLba);
    Put32(&h[80], 128);
    Put32(&h[84], 128);
    Put32(&h[88], arrayCrc);
    // This must stay the last store. The header checksum is defined over the 92 header bytes with
    // its own field as zero, which holds because the buffer starts zeroed and the sum is computed
    // before it is written.
    Put32(&h[16], Crc32(h.data(), 92));
    return h;
  };
  Put(f, 512, header(1, sectors - 1, 2));
  Put(f, 2 * 512, array);
  Put(f, (sectors - 33) * 512, array);
  Put(f, (sectors - 1) * 512, header(sectors - 1, 1, sectors - 33));
  Put(f, 2048ull * 512, ExFatBoot());
}

std::vector<uint8_t> SmbiosTableBytes() {
  std::vector<uint8_t> t;
  // Appends one SMBIOS structure: the formatted bytes, then its strings, each ended by a zero,
  // then one more zero that closes the string set. The fields refer to strings by number counted
  // from 1, and 0 means no string.
  auto add = [&](std::vector<uint8_t> formatted, std::vector<std::string> strings) {
    t.insert(t.end(), formatted.begin(), formatted.end());
    for (const std::string& s : strings) {
      t.insert(t.end(), s.begin(), s.end());
      t.push_back(0);
    }
    // A structure without strings still ends in two zeros. With one missing, a reader would take
    // the first byte of the next structure as part of this one.
    if (strings.empty()) t.push_back(0);
    t.push_back(0);
  };
  add({0, 0x12, 0x00, 0x00, 1, 2, 3, 0x02, 0x00, 0xF0, 0x03, 0x07, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15},
      {"Fixture BIOS", "1.2.3", "01/02/2025"});
  std::vector<uint8_t> sys(0x1B, 0);
  sys[0] = 1;
  // The length byte must equal the size of the formatted part, since a reader uses it to find
  // where the strings begin.
  sys[1] = 0x1B;
  Put16(&sys[2], 1);
  sys[4] = 1;
  sys[5] = 2;
  add(sys, {"Acme Systems  ", "Model 7"});
  std::vector<uint8_t> board(0x0F, 0);
  board[0] = 2;
  board[1] = 0x0F;
  Put16(&board[2], 2);
  board[4] = 1;  // product string 0: no product line
  add(board, {"Board Works"});
  // Type 127 is the end-of-table marker; it has just the 4-byte header and no strings.
  add({127, 4, 0xFF, 0xFE}, {});
  return t;
}

// The generated machine: returns the root; sets the machine file path.
class ReportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("korv_report_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name is made from the process id and the test name, so tests running in parallel do not
    // share a tree. A leftover from an earlier process with the same id is removed first.
    fs::remove_all(root_);
    fs::create_directories(root_);
    const char* old = std::getenv("KORVANTHEL_ROOT");
    // Kept apart from the value so that TearDown can tell a variable that was unset from one that
    // was set to an empty string. The value itself is copied before setenv, which may invalidate
    // the pointer from getenv.
    hadRoot_ = old != nullptr;
    if (old) oldRoot_ = old;
    ::setenv("KORVANTHEL_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (hadRoot_)
      ::setenv("KORVANTHEL_ROOT", oldRoot_.c_str(), 1);
    else
      ::unsetenv("KORVANTHEL_ROOT");
    fs::remove_all(root_);
  }

  void BuildMachine() {
    WriteFile(root_ / "etc/os-release", "NAME=Fixture\nPRETTY_NAME=\"Fixture Linux 1\"\n");
    WriteFile(root_ / "proc/meminfo", "MemTotal:        4194304 kB\nMemFree:  100 kB\nMemAvailable:    1572864 kB\n");
    WriteFile(root_ / "proc/sys/kernel/hostname", "fixture-host\n");
    // SMBIOS 2.8 entry point and table.
    const std::vector<uint8_t> table = SmbiosTableBytes();
    std::vector<uint8_t> ep(0x1F, 0);
    std::memcpy(ep.data(), "_SM_", 4);
    ep[6] = 2;
    ep[7] = 8;
    std::memcpy(ep.data() + 0x10, "_DMI_", 5);
    // The length is taken from the table just built, so structures can be added to
    // SmbiosTableBytes without a change here, as long as the total fits in 16 bits.
    Put16(&ep[0x16], static_cast<uint16_t>(table.size()));
    WriteFile(root_ / "sys/firmware/dmi/tables/smbios_entry_point", std::string(ep.begin(), ep.end()));
    WriteFile(root_ / "sys/firmware/dmi/tables/DMI", std::string(table.begin(), table.end()));
    // PCI: an AHCI controller (ATA class), an NVMe controller (SCSI class), an idle RAID
    // controller without driver (not started: not listed), an xHCI controller (USB class).
    auto pci = [&](const std::string& slot, const std::string& cls, const std::string& ven, const std::string& dev,
                   const std::string& driver) {
      const fs::path d = root_ / "sys/devices/pci0000:00" / slot;
      WriteFile(d / "class", cls + "\n");
      WriteFile(d / "vendor", ven + "\n");
      WriteFile(d / "device", dev + "\n");
      WriteFile(d / "subsystem_vendor", "0x1af4\n");
      WriteFile(d / "subsystem_device", "0x1100\n");
      WriteFile(d / "revision", "0x02\n");
      if (!driver.empty()) {
        fs::create_directories(root_ / "sys/bus/pci/drivers" / driver);
        // Counted from the device folder, three steps up lead to sys: past the slot, pci0000:00
        // and devices. Moving the device folder to another depth would break the link.
        Link(d / "driver", "../../../bus/pci/drivers/" + driver);
      }
      Link(root_ / "sys/bus/pci/devices" / slot, "../../../devices/pci0000:00/" + slot);
    };
    pci("0000:00:1f.2", "0x010601", "0x8086", "0x2922", "ahci");
    pci("0000:00:04.0", "0x010802", "0x1b36", "0x0010", "nvme");
    pci("0000:00:05.0", "0x010400", "0x1000", "0x0079", "");
    pci("0000:00:14.0", "0x0c0330", "0x8086", "0xa36d", "xhci_hcd");
    // USB: the root hub of bus 1, a stick on port 3 and its interface.
    const fs::path hub = root_ / "sys/devices/pci0000:00/0000:00:14.0/usb1";
    WriteFile(hub / "bDeviceClass", "09\n");
    WriteFile(hub / "maxchild", "4\n");
    WriteFile(hub / "busnum", "1\n");
    WriteFile(hub / "version", " 2.00\n");
    WriteFile(hub / "idVendor", "1d6b\n");
    WriteFile(hub / "idProduct", "0002\n");
    WriteFile(hub / "product", "xHCI Host Controller\n");
    const fs::path stick = hub / "1-3";
    WriteFile(stick / "bDeviceClass", "00\n");
    WriteFile(stick / "version", " 2.10\n");
    WriteFile(stick / "idVendor", "0781\n");
    WriteFile(stick / "idProduct", "5581\n");
    WriteFile(stick / "manufacturer", "SanDisk\n");
    WriteFile(stick / "product", "Ultra\n");
    WriteFile(stick / "serial", "4C530001\n");
    fs::create_directories(stick / "1-3:1.0");
    Link(root_ / "sys/bus/usb/devices/usb1", "../../../devices/pci0000:00/0000:00:14.0/usb1");
    Link(root_ / "sys/bus/usb/devices/1-3", "../../../devices/pci0000:00/0000:00:14.0/usb1/1-3");
    Link(root_ / "sys/bus/usb/devices/1-3:1.0", "../../../devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0");
    // Network facts read from sysfs and a networkd lease.
    WriteFile(root_ / "sys/class/net/eth0/type", "1\n");
    // The type is the same as for eth0, so the wireless folder made next is what tells the two
    // apart in this tree.
    WriteFile(root_ / "sys/class/net/wlan0/type", "1\n");
    fs::create_directories(root_ / "sys/class/net/wlan0/wireless");
    // The lease file is named after the interface index, so the 2 must match the index of eth0 in
    // FixedAdapters, as the addresses must match the ones given there.
    WriteFile(root_ / "run/systemd/netif/leases/2", "ADDRESS=192.0.2.10\nSERVER_ADDRESS=192.0.2.1\n");
    // The simulated machine.
    MakeMbrDisk(root_ / "disk1.img");
    MakeGptDisk(root_ / "disk2.img");
    // Two USB disks without a table: one behind a bridge that answers IDENTIFY, one without a
    // bridge (no IDENTIFY lines).
    MakeImage(root_ / "disk3.img", 1u << 20);
    MakeImage(root_ / "disk4.img", 1u << 20);
    // The explicit length of 8 is needed because the literal contains zero bytes, at which a plain
    // string constructor would stop. Fields are padded to fixed widths: 8 + 8 + 16 + 4 = 36 bytes,
    // which agrees with the additional length 0x1F (31) counted after byte 4.
    std::string inquiry = std::string("\x00\x80\x06\x02\x1F\x00\x00\x00", 8) + "SYMWAVE " + "EXT HDD         " + "1.00";
    std::string inquiryHex;
    // The unsigned type matters: as a signed char, 0x80 would be widened to a negative int and
    // print as FFFFFF80 cut to the buffer, not as 80.
    for (unsigned char c : inquiry) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02X", c);
      inquiryHex += buf;
    }
    machine_ = (root_ / "machine.ini").string();
    WriteFile(machine_,
              "[Machine]\nSystem=Disk1\n\n"
              "[Disk1]\nImage=disk1.img\nBus=SATA\nModel=FIXTURE SSD 16\nSerial=FX0001\nRotation=1\nLetters=C,D\n\n"
              "[Disk2]\nImage=disk2.img\nBus=NVMe\nModel=Fixture NVMe\nSerial=NV0002\nLetters=E\n\n"
              "[Disk3]\nImage=disk3.img\nBus=USB\nRemovable=1\nModel=EXT HDD\nSerial=UB0003\nRotation=5400\nInquiry=" +
                  inquiryHex + "\n\n"
              "[Disk4]\nImage=disk4.img\nBus=USB\nModel=Plain Stick\nSerial=US0004\n");
  }

  // Static, so it can be assigned to listAdapters without an object. The return value is the
  // query's error code, with 0 for success; addresses come from documentation ranges, so the
  // result does not depend on the host's network.
  static int FixedAdapters(std::vector<NetAdapter>& out) {
    NetAdapter lo;
    lo.name = "lo";
    lo.index = 1;
    lo.loopback = true;
    lo.ipv4.push_back({"127.0.0.1", 8});
    NetAdapter eth;
    eth.name = "eth0";
    eth.index = 2;
    eth.mac = "52:54:00:12:34:56";
    eth.up = true;
    eth.ipv4.push_back({"192.0.2.10", 24});
    eth.ipv4.push_back({"198.51.100.7", 25});
    eth.ipv6.push_back({"2001:db8::10", 64});
    eth.gateways.push_back("192.0.2.1");
    NetAdapter wlan;
    wlan.name = "wlan0";
    wlan.index = 3;
    out = {lo, eth, wlan};
    return 0;
  }

  // Call after BuildMachine, which sets the machine file path; before that the path is empty.
  // Screen and adapters are fixed here because they would otherwise differ between hosts.
  ReportInputs Inputs() const {
    ReportInputs in;
    in.machineFile = machine_;
    in.screen.present = true;
    in.screen.width = 1920;
    in.screen.height = 1080;
    in.screen.workAreaKnown = true;
    in.screen.right = 1920;
    in.screen.bottom = 1040;
    in.listAdapters = FixedAdapters;
    return in;
  }

  fs::path root_;
  std::string machine_;
  bool hadRoot_ = false;
  std::string oldRoot_;
};

// The text as UTF-8 lines (CR LF split, byte-order mark dropped).
std::vector<std::string> Lines(const std::u16string& text) {
  std::string s = Utf16ToUtf8(text.substr(text.empty() || text[0] != u'\xFEFF' ? 0 : 1));
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t end = s.find("\r\n", pos);
    // A tail without CR LF is kept but marked, so a comparison shows the missing line end instead
    // of hiding it: "a", CR LF, "b" gives "a" and "b<no CR LF>". A lone LF is no separator and
    // stays inside its line.
    if (end == std::string::npos) {
      lines.push_back(s.substr(pos) + "<no CR LF>");
      break;
    }
    lines.push_back(s.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// Host facts masked; device handles numbered in order of first appearance.
std::string Normalised(const std::vector<std::string>& lines) {
  // A line that starts with one of these keeps the prefix and has the rest replaced by a star. The
  // golden file thus still checks that the line exists and where it stands, though not its value.
  static const char* kMasked[] = {"  Version = [", " Admin Mode = [", " User Name = [", " Valid ID is ",
                                  " Vendor String = [", " Brand String = [", "  ** Get CPU Brand fail"};
  std::map<std::string, int> handles;
  std::string out;
  for (std::string line : lines) {
    for (const char* m : kMasked)
      if (line.rfind(m, 0) == 0) line = std::string(m) + "*";
    // "[XXXXXXXX]" of eight hex digits -> "[H<n>]".
    std::string norm;
    for (size_t i = 0; i < line.size();) {
      // Handles stand first on a device line (" [h] = ...", " [h]->[p]"), after "->", or after
      // the node kind of a USB block.
      const bool handlePlace = i == 1 || (i >= 2 && line.compare(i - 2, 2, "->") == 0) || line.rfind(" USB ", 0) == 0;
      // Takes exactly eight upper-case hex digits between brackets; other bracketed text is copied
      // one character at a time. The size check comes first, so the closing bracket is not read
      // past the end of the line.
      if (handlePlace && line[i] == '[' && i + 9 < line.size() && line[i + 9] == ']' &&
          line.find_first_not_of("0123456789ABCDEF", i + 1) == i + 9) {
        const std::string h = line.substr(i + 1, 8);
        // The right side is evaluated before the new entry is inserted, so the first handle gets
        // 1. The zero handle stays 0 but still occupies an entry, so numbers can skip: a handle,
        // the zero handle and another handle become H1, H0 and H3.
        if (!handles.count(h)) handles[h] = h == "00000000" ? 0 : static_cast<int>(handles.size()) + 1;
        norm += "[H" + std::to_string(handles[h]) + "]";
        i += 10;
      } else {
        norm += line[i++];
      }
    }
    out += norm + "\n";
  }
  return out;
}

TEST_F(ReportFixture, SimulatedMachineMatchesGolden) {
  BuildMachine();
  std::string got = Normalised(Lines(BuildDeviceInfoText(Inputs())));
  // The temporary folder's name varies from run to run.
  for (size_t at; (at = got.find(root_.string())) != std::string::npos;) got.replace(at, root_.string().size(), "<root>");
  // With the variable set, the file is rewritten before it is read back, so that run compares the
  // output with itself. Look through the changed golden file before keeping it.
  if (std::getenv("KORV_UPDATE_GOLDEN")) std::ofstream(KORV_REPORT_GOLDEN, std::ios::binary) << got;
  const std::string want = ReadAll(KORV_REPORT_GOLDEN);
  ASSERT_FALSE(want.empty()) << "golden file missing: " << KORV_REPORT_GOLDEN;
  EXPECT_EQ(got, want);
}

// The file: UTF-16LE with the byte-order mark, every line ended by CR LF, created in the result
// folder; without an open result folder nothing is written.
TEST_F(ReportFixture, FileIsUtf16WithCrLfInResultFolder) {
  BuildMachine();
  const fs::path base = root_ / "desk";
  fs::create_directories(base);
  SetResultBaseFolder(base.string());
  // Drops a log state left by an earlier test in the same process, so the next call really runs
  // without an open result folder and must return 2.
  DiscardCloneLog();
  EXPECT_EQ(WriteDeviceInfoReport(Inputs()), 2);
  ASSERT_TRUE(OpenCloneLog()) << CloneLogOpenError();
  ASSERT_EQ(WriteDeviceInfoReport(Inputs()), 0);
  // The path is taken while the result folder is still open; the log is then closed and the base
  // folder reset before the contents are checked.
  const std::string path = DeviceInfoPath();
  CloseCloneLog();
  SetResultBaseFolder("");
  const std::string bytes = ReadAll(path);
  // Four bytes are the byte-order mark and one more unit. This guards the reads of the first two
  // bytes and the substr of the last two units further down.
  ASSERT_GE(bytes.size(), 4u);
  ASSERT_EQ(bytes.size() % 2, 0u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0xFE);
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == u'\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == u'\r') << "bare LF at unit " << i;
    }
  EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
  // The decoded text still has its byte-order mark, so the builder's text must start with one too,
  // and a second build from the same inputs must give identical text.
  EXPECT_EQ(text, BuildDeviceInfoText(Inputs()));
}

// Absent sources write their failure lines and the report goes on to the end.
TEST_F(ReportFixture, AbsentSourcesWriteFailureLines) {
  struct Case {
    const char* name;
    std::function<int(std::vector<NetAdapter>&)> adapters;
    std::vector<std::string> want;
  };
  // BuildMachine is not called here, so the root is an empty folder. The first case succeeds with
  // an empty list, which the report writes as error 232; in the second the code 8 returned by the
  // query appears in both adapter sections.
  const std::vector<Case> cases = {
      {"no adapters", [](std::vector<NetAdapter>& a) { a.clear(); return 0; },
       {" ** GetAdaptersInfo fail, Error=[232]", " NumAdapters=[0]"}},
      {"adapter query fails", [](std::vector<NetAdapter>& a) { a.clear(); return 8; },
       {" ** GetAdaptersInfo fail, Error=[8]", " ** GetInterfaceInfo fail, Error=[8]"}},
  };
  const std::vector<std::string> always = {"  ** Get Memory Status fail", " ** Read SM-BIOS fail",
                                           " * Create UsbDeviceList fail !", " * Create DiskList fail !",
                                           " * Create Volume List fail !", " * Create DriveList fail !",
                                           " Screen Size = [none]", " Work Area = [none]"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportInputs in;
    in.listAdapters = c.adapters;
    const std::vector<std::string> lines = Lines(BuildDeviceInfoText(in));
    std::vector<std::string> want = always;
    want.insert(want.end(), c.want.begin(), c.want.end());
    for (const std::string& w : want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w;
    // Every section header in its order.
    size_t at = 0;
    // Each search starts at the header found before, so a header that stands too early is not
    // found and the order is checked along with the presence. Whole lines are compared, hence the
    // trailing space in the first name.
    for (const char* h : {"Korvanthel ", "OS Info :", "CPU ID :", "Net Adapter :", "Net Interface :", "ATA Controller :",
                          "SCSI Controller :", "USB :", "Disk Class :", "Volume Class :"}) {
      auto it = std::find(lines.begin() + static_cast<long>(at), lines.end(), std::string(h));
      ASSERT_NE(it, lines.end()) << h;
      at = static_cast<size_t>(it - lines.begin());
    }
  }
}

}  // namespace
}  // namespace korv
