// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/simmachine.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "devices/sgtransport.h"
#include "devices/sysfsenum.h"
#include "platform/inifile.h"
#include "platform/rootprefix.h"

namespace korv {

namespace {

// Turns a machine file into simulated disks and answers their SCSI commands from memory. Load
// checks the INI text and keeps one spec per disk section, sorted by number; Scan then makes a
// clDisk from each spec whose backing is present and gives it a transport factory. That factory
// builds a clSimTransport from a copy of the spec, or opens the real node when a loop disk has
// nothing scripted. Load goes through the text twice: IniFile supplies the values, LineIndex the
// line numbers for error messages.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Carriage returns are trimmed too, because getline leaves them at the end of lines in a file with
// CRLF endings. Text made only of blanks gives an empty string.
std::string TrimText(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Line numbers of the machine file's sections and keys, for the messages (the values themselves
// are read through IniFile).
struct LineIndex {
  struct Section {
    std::string name;
    int line;
    std::vector<std::pair<std::string, int>> keys;  // key, line
  };
  std::vector<Section> sections;
  std::vector<int> strayLines;  // pairs before the first section and junk lines

  void Build(const std::string& text) {
    std::stringstream ss(text);
    std::string raw;
    int n = 0;
    while (std::getline(ss, raw)) {
      ++n;
      std::string line = TrimText(raw);
      if (line.empty() || line[0] == ';' || line[0] == '#') continue;
      if (line[0] == '[') {
        size_t close = line.find(']');
        // For "[Disk1]" the bracket closes at index 6, so 5 characters are taken: "Disk1". Without
        // a closing bracket the rest of the line becomes the name, and text after the bracket is
        // ignored.
        sections.push_back({TrimText(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)), n, {}});
        continue;
      }
      size_t eq = line.find('=');
      // A pair needs a section to belong to, so one that comes before the first section is stray
      // even if well formed. Load refuses the file at the first stray line.
      if (eq == std::string::npos || sections.empty()) {
        strayLines.push_back(n);
        continue;
      }
      sections.back().keys.push_back({TrimText(line.substr(0, eq)), n});
    }
  }
  int KeyLine(const std::string& section, const std::string& key) const {
    for (const Section& s : sections)
      if (strcasecmp(s.name.c_str(), section.c_str()) == 0)
        for (const auto& k : s.keys)
          if (strcasecmp(k.first.c_str(), key.c_str()) == 0) return k.second;
    return SectionLine(section);
  }
  int SectionLine(const std::string& section) const {
    for (const Section& s : sections)
      if (strcasecmp(s.name.c_str(), section.c_str()) == 0) return s.line;
    return 1;
  }
};

// Drops white space first, so "A1 08" and "A108" both give two bytes. An odd number of digits
// fails before out is touched; a character that is not hex fails after out was cleared and perhaps
// partly filled. Empty text succeeds with no bytes, which is why the callers in Load check the
// size as well.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  std::string h;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) h.push_back(c);
  if (h.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(h[i])) || !std::isxdigit(static_cast<unsigned char>(h[i + 1])))
      return false;
    out.push_back(static_cast<uint8_t>(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

bool ParseUnsigned(const std::string& text, uint64_t& v, int base = 10) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not reset it on success, so an old value would look
  // like a failure here.
  errno = 0;
  unsigned long long x = std::strtoull(text.c_str(), &end, base);
  // A character left at end refuses text such as "512k". The minus sign needs its own test because
  // strtoull accepts "-1" and returns it wrapped to a huge positive value.
  if (errno || !end || *end || text[0] == '-') return false;
  v = x;
  return true;
}

// A path without a slash gives ".", the current directory. For "/m.ini" the result is empty, and
// Load's Dir(path) + "/" + name still forms a correct absolute path.
std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Writes ATA text: the text is cut or padded with spaces to two characters per word, and the first
// character of each pair goes into the high byte, which is the odd offset. "AB" at word 27 puts
// 'A' in id[55] and 'B' in id[54]. The caller's buffer must already cover the words written.
void PutText(std::vector<uint8_t>& id, int firstWord, int words, const std::string& text) {
  std::string t = text;
  t.resize(static_cast<size_t>(words) * 2, ' ');
  for (int w = 0; w < words; ++w) {
    id[(firstWord + w) * 2 + 1] = static_cast<uint8_t>(t[w * 2]);
    id[(firstWord + w) * 2] = static_cast<uint8_t>(t[w * 2 + 1]);
  }
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Copies what it needs from the spec in the constructor, so it does not depend on the spec
// afterwards. An empty identify_ means the disk has no ATA answer, and IDENTIFY commands then end
// in the device error.
class clSimTransport : public clScsiTransport {
 public:
  clSimTransport(const SimDiskSpec& spec, uint64_t length) : length_(length) {
    sector_ = spec.sectorSize ? spec.sectorSize : 512;
    identify_ = spec.identify;
    // Given IDENTIFY bytes win; otherwise a rotation of 0 or more has an answer made from the
    // texts. With neither, identify_ stays empty.
    if (identify_.empty() && spec.rotation >= 0)
      identify_ = MakeIdentify(spec.model, spec.serial, "1.0", static_cast<uint16_t>(spec.rotation));
    inquiry_ = spec.inquiry;
    if (inquiry_.empty()) {
      // Standard INQUIRY data: byte 4 counts the bytes after itself, 36 - 5 = 31. The text from
      // offset 8 is 8 characters of vendor, 16 of product and 4 of revision, 28 in all. The model
      // is cut to 16 first, so the padding count cannot go below zero.
      inquiry_.assign(36, 0);
      inquiry_[2] = 5;
      inquiry_[4] = 31;
      std::string vendor = spec.bus == kBusSata || spec.bus == kBusAta ? "ATA" : "KORV";
      std::string text = vendor + std::string(8 - vendor.size(), ' ');
      std::string model = spec.model.substr(0, 16);
      text += model + std::string(16 - model.size(), ' ') + "1.0 ";
      std::memcpy(inquiry_.data() + 8, text.data(), 28);
    }
  }

  int Exec(const uint8_t* cdb, size_t n, DataDirection dir, uint8_t* data, uint32_t length,
           uint32_t& transferred) override {
    transferred = 0;
    // Shared end of the answered commands: it cuts the answer to the caller's buffer and reports
    // the number of bytes copied. A command sent with a direction other than In fails like an
    // unknown one.
    auto answer = [&](const uint8_t* src, size_t size) {
      if (dir != DataDirection::In) return kDeviceReportedError;
      uint32_t k = static_cast<uint32_t>(std::min<size_t>(size, length));
      std::memcpy(data, src, k);
      transferred = k;
      return 0;
    };
    // Only standard INQUIRY is answered; with bit 0 of byte 1 set the command asks for a vital
    // product data page and falls through to the error. The allocation length is big-endian in
    // bytes 3 and 4, so a request for 64 bytes against a 36-byte answer returns 36.
    if (n == 6 && cdb[0] == 0x12 && (cdb[1] & 1) == 0) {
      size_t alloc = (size_t(cdb[3]) << 8) | cdb[4];
      return answer(inquiry_.data(), std::min(alloc, inquiry_.size()));
    }
    // Bytes after the last whole sector are not counted.
    uint64_t blocks = length_ / sector_;
    if (n == 10 && cdb[0] == 0x25) {
      uint8_t a[8];
      // READ CAPACITY returns the last block address, not the count: 1 MiB with 512-byte sectors
      // is 2048 blocks and answers 2047. An address beyond 32 bits answers 0xFFFFFFFF, which tells
      // the host to use the 16-byte command. Zero blocks must be caught first, or the subtraction
      // would wrap.
      PutBe32(a, blocks == 0 ? 0 : blocks - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(blocks - 1));
      PutBe32(a + 4, sector_);
      return answer(a, 8);
    }
    // Opcode 0x9E is shared by several commands; the low five bits of byte 1 select READ
    // CAPACITY(16). Here the last address has 64 bits, and the bytes after the sector size stay
    // zero.
    if (n == 16 && cdb[0] == 0x9E && (cdb[1] & 0x1F) == 0x10) {
      uint8_t a[32] = {};
      uint64_t last = blocks ? blocks - 1 : 0;
      PutBe32(a, uint32_t(last >> 32));
      PutBe32(a + 4, uint32_t(last));
      PutBe32(a + 8, sector_);
      return answer(a, 32);
    }
    if (!identify_.empty() && length == 512) {
      static const uint8_t sat[12] = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00};
      static const uint8_t jm[11] = {0xDF, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
      static const uint8_t asmCdb[16] = {0xE6, 0, 0, 0, 0xEC, 0, 0, 0, 0, 0xE0, 0, 0, 0, 0, 0, 0};
      bool isSat = n == 12 && std::memcmp(cdb, sat, 12) == 0;
      // The first 10 bytes must match exactly. The mask ignores bit 4 of byte 10, so both 0xA0 and
      // 0xB0 are accepted there, and byte 11 must be the IDENTIFY opcode.
      bool isJm = n == 12 && std::memcmp(cdb, jm, 10) == 0 && (cdb[10] & 0xEF) == 0xA0 && cdb[11] == 0xEC;
      bool isAsm = n == 16 && std::memcmp(cdb, asmCdb, 16) == 0;
      if (isSat || isJm || isAsm) return answer(identify_.data(), 512);
    }
    // JMicron register 0x720F: the drive sits on port 0.
    static const uint8_t jmReg[12] = {0xDF, 0x10, 0x00, 0x00, 0x02, 0x00, 0x72, 0x0F, 0x00, 0x00, 0x00, 0xFD};
    if (n == 12 && std::memcmp(cdb, jmReg, 12) == 0) {
      const uint8_t reg[2] = {0x04, 0x00};
      return answer(reg, 2);
    }
    return kDeviceReportedError;
  }

 private:
  uint64_t length_;
  uint32_t sector_;
  std::vector<uint8_t> identify_;
  std::vector<uint8_t> inquiry_;
};

}  // namespace

std::vector<uint8_t> MakeIdentify(const std::string& model, const std::string& serial, const std::string& firmware,
                                  uint16_t rotation) {
  std::vector<uint8_t> id(512, 0);
  PutText(id, 10, 10, serial);
  PutText(id, 23, 4, firmware);
  PutText(id, 27, 20, model);
  id[160] = 0xF0;  // word 80: ATA/ATAPI-4 .. ATA8-ACS
  id[161] = 0x01;
  // Word 217 is at byte 434, low byte first: 7200 is 0x1C20 and is stored as 0x20, 0x1C.
  id[434] = uint8_t(rotation);
  id[435] = uint8_t(rotation >> 8);
  return id;
}

std::unique_ptr<clScsiTransport> MakeSimTransport(const SimDiskSpec& spec, uint64_t lengthBytes) {
  return std::make_unique<clSimTransport>(spec, lengthBytes);
}

std::string MachineFileFromEnvironment() {
  // getenv gives null for an unset variable, which must not reach std::string; unset and empty
  // look the same to the caller.
  const char* v = std::getenv("KORVANTHEL_MACHINE");
  return v ? v : "";
}

int clSimMachine::Load(const std::string& path, std::unique_ptr<clSimMachine>& out, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = path + ":0: cannot read the machine file";
    return 2;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  IniFile ini;
  ini.LoadText(text);
  LineIndex idx;
  idx.Build(text);
  auto fail = [&](int line, const std::string& what) {
    error = path + ":" + std::to_string(line) + ": " + what;
    return 2;
  };
  if (!idx.strayLines.empty()) return fail(idx.strayLines.front(), "not a [section] or key=value line");

  // The machine is built aside and moved to out at the end, so a failed Load leaves out as it was.
  auto m = std::make_unique<clSimMachine>();
  m->path_ = path;
  static const std::regex diskName("^[Dd][Ii][Ss][Kk]([0-9]{1,4})$");
  std::map<std::string, int> seen;
  bool haveMachine = false;
  for (const auto& s : idx.sections) {
    std::string key = Lower(s.name);
    // Names are compared in lower case, so [Disk1] and [DISK1] count as the same section.
    if (seen.count(key)) return fail(s.line, "section [" + s.name + "] given twice");
    seen[key] = s.line;
    std::smatch mm;
    if (key == "machine") {
      haveMachine = true;
      for (const auto& k : s.keys) {
        std::string kl = Lower(k.first);
        if (kl != "system" && kl != "monitor") return fail(k.second, "unknown key " + k.first + " in [Machine]");
      }
      continue;
    }
    if (!std::regex_match(s.name, mm, diskName)) return fail(s.line, "unknown section [" + s.name + "] (Machine or DiskN)");
    SimDiskSpec d;
    d.section = s.name;
    // The pattern allows at most four digits, so atoi cannot overflow.
    d.number = std::atoi(std::string(mm[1]).c_str());
    static const char* kKeys[] = {"image", "device", "bus", "model", "serial", "wwn", "removable", "sectorsize",
                                  "usbvendor", "letters", "identify", "rotation", "inquiry"};
    for (const auto& k : s.keys) {
      std::string kl = Lower(k.first);
      if (std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* x) { return kl == x; }) == std::end(kKeys))
        return fail(k.second, "unknown key " + k.first + " in [" + s.name + "]");
    }
    auto val = [&](const char* k, std::string& v) { return ini.Get(s.name, k, v); };
    auto line = [&](const char* k) { return idx.KeyLine(s.name, k); };
    std::string v;
    bool hasImage = val("Image", v) && !v.empty();
    // A relative image path starts from the machine file's folder: Image=a.img in /t/m.ini becomes
    // /t/a.img.
    if (hasImage) d.image = v[0] == '/' ? v : Dir(path) + "/" + v;
    std::string dev;
    bool hasDevice = val("Device", dev) && !dev.empty();
    // The two flags are equal when both keys are given and when neither is, and both cases are
    // refused.
    if (hasImage == hasDevice) return fail(s.line, "[" + s.name + "] needs exactly one of Image= and Device=");
    if (hasImage) {
      struct stat st;
      if (::stat(d.image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(line("Image"), "image " + d.image + " is not a regular file");
    }
    if (hasDevice) {
      static const std::regex loopNode("^/dev/loop[0-9]+$");
      // Other block devices and loop partitions such as /dev/loop0p1 do not match. Scan relies on
      // the "/dev/" prefix checked here when it cuts five characters off.
      if (!std::regex_match(dev, loopNode)) return fail(line("Device"), "Device= takes a loop device (/dev/loopN)");
      d.device = dev;
    }
    if (val("Bus", v)) {
      if (!ParseBusType(v, d.bus)) return fail(line("Bus"), "unknown bus " + v);
      d.busGiven = true;
    }
    val("Model", d.model);
    val("Serial", d.serial);
    val("Wwn", d.wwn);
    uint64_t num = 0;
    if (val("Removable", v)) {
      if (v != "0" && v != "1") return fail(line("Removable"), "Removable= takes 0 or 1");
      d.removable = v == "1";
    }
    if (val("SectorSize", v)) {
      // num & (num - 1) is zero only for a power of two, once 0 is excluded: 4096 & 4095 is 0,
      // while 1000 & 999 is 992. The upper bound also makes the cast to 32 bits lossless.
      if (!ParseUnsigned(v, num) || num < 512 || num > 65536 || (num & (num - 1)))
        return fail(line("SectorSize"), "SectorSize= takes a power of two from 512 to 65536");
      d.sectorSize = static_cast<uint32_t>(num);
    }
    if (val("UsbVendor", v)) {
      if (v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0) v = v.substr(2);
      // With the prefix removed, at most four hex digits remain, so the value fits in 16 bits.
      if (v.size() > 4 || !ParseUnsigned(v, num, 16)) return fail(line("UsbVendor"), "UsbVendor= takes a 16-bit hex id");
      d.usbVendor = static_cast<uint16_t>(num);
    }
    if (val("Letters", v)) {
      std::stringstream ls(v);
      std::string item;
      while (std::getline(ls, item, ',')) {
        item = TrimText(item);
        if (!item.empty() && item.back() == ':') item.pop_back();
        if (item.empty()) {
          // An empty item keeps its place as 0, because letters go to partitions by position:
          // "C,,E" gives 'C', 0, 'E'. A colon after the letter, as in "C:", has been removed by
          // now.
          d.letters.push_back(0);
        } else if (item.size() == 1 && std::isalpha(static_cast<unsigned char>(item[0]))) {
          d.letters.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(item[0]))));
        } else {
          return fail(line("Letters"), "Letters= takes drive letters separated by commas (C,D or C,,E)");
        }
      }
    }
    bool hasIdentify = val("Identify", v);
    if (hasIdentify && (!ParseHex(v, d.identify) || d.identify.size() != 512))
      return fail(line("Identify"), "Identify= takes 512 bytes in hex");
    if (val("Rotation", v)) {
      // Both keys would define the same IDENTIFY answer. Rotation=0 counts as given and still
      // leads to an answer, since only -1 means none.
      if (hasIdentify) return fail(line("Rotation"), "give Identify= or Rotation=, not both");
      if (!ParseUnsigned(v, num) || num > 0xFFFF) return fail(line("Rotation"), "Rotation= takes 1 (solid state) or a speed in rpm");
      d.rotation = static_cast<int>(num);
    }
    if (val("Inquiry", v) && (!ParseHex(v, d.inquiry) || d.inquiry.size() < 5 || d.inquiry.size() > 255))
      return fail(line("Inquiry"), "Inquiry= takes 5 to 255 bytes in hex");
    // The section check above compares names, so [Disk1] and [Disk01] pass it although both are
    // disk 1. Numbers must be unique because SpecOf finds a spec by number.
    for (const SimDiskSpec& other : m->disks_)
      if (other.number == d.number) return fail(s.line, "disk number " + std::to_string(d.number) + " given twice");
    m->disks_.push_back(std::move(d));
  }
  // Checked after the loop because System= may name a disk section that stands later in the file.
  if (haveMachine) {
    std::string v;
    if (ini.Get("Machine", "System", v) && !v.empty()) {
      bool found = false;
      for (const SimDiskSpec& d : m->disks_) found = found || strcasecmp(d.section.c_str(), v.c_str()) == 0;
      if (!found) return fail(idx.KeyLine("Machine", "System"), "System= names no disk section: " + v);
      m->system_ = v;
    }
    if (ini.Get("Machine", "Monitor", v)) {
      std::string l = Lower(v);
      if (l != "none" && l != "kernel") return fail(idx.KeyLine("Machine", "Monitor"), "Monitor= takes none or kernel");
      m->monitor_ = l;
    }
  }
  std::sort(m->disks_.begin(), m->disks_.end(), [](const SimDiskSpec& a, const SimDiskSpec& b) { return a.number < b.number; });
  out = std::move(m);
  return 0;
}

// Checks images and loop devices afresh on each call, so the result follows images and loops that
// come and go. A disk whose backing is missing is skipped, so positions in the result need not
// match those in disks_; use the number to get from one to the other.
std::vector<std::unique_ptr<clDisk>> clSimMachine::Scan() const {
  std::vector<std::unique_ptr<clDisk>> out;
  for (const SimDiskSpec& s : disks_) {
    DiskFacts f;
    if (!s.image.empty()) {
      struct stat st;
      if (::stat(s.image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      f.name = s.section;
      f.devPath = s.image;
      f.sysPath = "machine:" + s.section;
      f.kind = "disk";
      f.sizeBytes = static_cast<uint64_t>(st.st_size);
      f.logicalSectorSize = s.sectorSize ? s.sectorSize : 512;
      f.rotational = s.rotation != 1;
      f.identity = DiskIdentityKey(s.wwn, {{"ID_SERIAL", s.serial}}, "", f.sysPath);
      // The inode number serves as the sequence number of an image; writing to the file in place
      // does not change it.
      f.diskSeq = static_cast<uint64_t>(st.st_ino);
    } else {
      EnumOptions o;
      o.includeLoops = true;
      // substr(5) turns "/dev/loop3" into the block device name "loop3".
      if (!ReadBlockDevice(s.device.substr(5), o, f) || f.sizeBytes == 0) continue;  // detached loop
      // For a loop device, sector size, rotation and identity keep what ReadBlockDevice found
      // unless the machine file gives its own.
      if (s.sectorSize) f.logicalSectorSize = s.sectorSize;
      if (s.rotation >= 0) f.rotational = s.rotation != 1;
      if (!s.wwn.empty() || !s.serial.empty())
        f.identity = DiskIdentityKey(s.wwn, {{"ID_SERIAL", s.serial}}, "", f.sysPath);
    }
    f.bus = s.bus;  // SATA unless the file says otherwise
    f.transport = Lower(BusTypeName(f.bus));
    // From here on the code is common to images and loops. Bus, removable flag, WWN and USB vendor
    // are taken from the spec even when the file does not give them, so the spec's defaults
    // replace the loop's own facts; model and serial replace them only when set.
    f.excluded.clear();
    f.removable = s.removable;
    if (!s.model.empty()) {
      f.model = s.model;
      f.vendor.clear();
    }
    if (!s.serial.empty()) f.serial = s.serial;
    f.wwid = s.wwn;
    f.usbVendorId = s.usbVendor;
    auto disk = std::make_unique<clDisk>(f);
    disk->SetNumber(s.number);
    SimDiskSpec spec = s;
    // An image disk is always scripted. For a loop disk one of Identify=, Rotation= or Inquiry= is
    // enough, and then every command is answered by the simulation, including those for capacity.
    bool scripted = !s.image.empty() || !s.identify.empty() || s.rotation >= 0 || !s.inquiry.empty();
    uint64_t length = f.sizeBytes;
    if (scripted) {
      // spec and length are captured by value, so the factory does not refer to the machine or to
      // this loop's variables when it runs later.
      disk->SetTransportFactory([spec, length](const DiskFacts&) { return MakeSimTransport(spec, length); });
    } else {
      // A loop overlay without scripted answers gets the kernel's own answer to SG_IO.
      disk->SetTransportFactory([](const DiskFacts& facts) -> std::unique_ptr<clScsiTransport> {
        return OpenNodeTransport(facts.devPath);
      });
    }
    out.push_back(std::move(disk));
  }
  return out;
}

// The pointer refers into disks_, so it must not be used after the machine is destroyed. Null
// means that no section has the disk's number.
const SimDiskSpec* clSimMachine::SpecOf(const clDisk& disk) const {
  for (const SimDiskSpec& s : disks_)
    if (s.number == disk.Number()) return &s;
  return nullptr;
}

// False for every disk when System= was not given. Section names are compared without regard to
// case, as in Load.
bool clSimMachine::IsSystemDisk(const clDisk& disk) const {
  const SimDiskSpec* s = SpecOf(disk);
  return s && !system_.empty() && strcasecmp(s->section.c_str(), system_.c_str()) == 0;
}

}  // namespace korv
