// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/passthrough.h"

#include <cstring>
#include <vector>

#include "devices/cldevice.h"

namespace korv {

namespace {

// ATA commands travel as task files packed into SCSI command blocks, in one of three layouts, over
// a transport that the channel owns. OpenAtaChannel picks the layout: SAT for the buses it accepts
// other than USB, and for USB the one that fits the bridge id, which DetectBridge finds from
// INQUIRY answers and stores in the disk. The functions at the end read fields out of the 512-byte
// IDENTIFY answer and check that it is plausible.
constexpr uint8_t kCmdIdentify = 0xEC;
constexpr uint32_t kSectorBytes = 512;

// `got` is written only on success, so callers test the result before they look at the count.
bool Send(clScsiTransport& t, const uint8_t* cdb, size_t n, DataDirection dir, uint8_t* data, uint32_t length,
          uint32_t* got = nullptr) {
  uint32_t transferred = 0;
  if (t.Exec(cdb, n, dir, data, length, transferred) != 0) return false;
  if (got) *got = transferred;
  return true;
}

// A data command of a wrapping channel must move exactly one sector.
bool DataCall(clScsiTransport* t, const uint8_t* cdb, size_t n, DataDirection dir, uint8_t* data,
              uint32_t length) {
  // The length must match what the command blocks announce: SatCdb sets a count of one block and
  // JmCdb a length of 0x0200. A channel without a transport fails here instead of dereferencing
  // null.
  if (!t || length != kSectorBytes) return false;
  uint32_t got = 0;
  return Send(*t, cdb, n, dir, data, length, &got) && got == kSectorBytes;
}

}  // namespace

bool clAta::Identify(uint8_t* buffer) {
  TaskFile tf;
  tf.command = kCmdIdentify;
  tf.device = device;
  return DataIn(tf, buffer, kSectorBytes);
}

// Builds ATA PASS-THROUGH(12) of the SAT standard. Byte 1 is the protocol shifted left by one: 3
// for no data, 4 for PIO in and 5 for PIO out give 0x06, 0x08 and 0x0A.
void SatCdb(const TaskFile& tf, DataDirection dir, uint8_t cdb[12]) {
  std::memset(cdb, 0, 12);
  cdb[0] = 0xA1;
  cdb[1] = dir == DataDirection::None ? 0x06 : dir == DataDirection::In ? 0x08 : 0x0A;
  // 0x06 says that the length stands in the count field and is measured in blocks; the added 0x08
  // marks a transfer from the device.
  cdb[2] = dir == DataDirection::Out ? 0x06 : 0x0E;
  cdb[3] = tf.features;
  cdb[4] = dir == DataDirection::None ? 0 : 1;
  cdb[5] = tf.lbaLow;
  cdb[6] = tf.lbaMid;
  cdb[7] = tf.lbaHigh;
  cdb[8] = tf.device;
  cdb[9] = tf.command;
}

// All twelve bytes are assigned, so the caller's array needs no clearing first.
void JmCdb(const TaskFile& tf, DataDirection dir, uint8_t port, uint8_t cdb[12]) {
  cdb[0] = 0xDF;
  cdb[1] = dir == DataDirection::In ? 0x10 : 0x00;
  cdb[2] = 0;
  cdb[3] = dir == DataDirection::None ? 0x00 : 0x02;  // transfer length 0x0200, big-endian
  cdb[4] = 0;
  cdb[5] = tf.features;
  cdb[6] = tf.count;
  cdb[7] = tf.lbaLow;
  cdb[8] = tf.lbaMid;
  cdb[9] = tf.lbaHigh;
  // The port is merged into the device byte: device 0 becomes 0xA0, and with port 0x10 the byte
  // sent is 0xB0.
  cdb[10] = static_cast<uint8_t>((tf.device ? tf.device : 0xA0) | port);
  cdb[11] = tf.command;
}

// This layout carries neither direction nor length; both reach the transport only as arguments of
// Exec.
void AsmCdb(const TaskFile& tf, uint8_t cdb[16]) {
  std::memset(cdb, 0, 16);
  cdb[0] = 0xE6;
  cdb[4] = tf.command;
  cdb[5] = tf.features;
  cdb[6] = tf.lbaLow;
  cdb[7] = tf.lbaMid;
  cdb[8] = tf.lbaHigh;
  cdb[9] = tf.device;
  cdb[14] = tf.count;
}

bool clSatAta::NonData(const TaskFile& tf) {
  uint8_t cdb[12];
  SatCdb(tf, DataDirection::None, cdb);
  return t_ && Send(*t_, cdb, 12, DataDirection::None, nullptr, 0);
}
bool clSatAta::DataIn(const TaskFile& tf, uint8_t* buffer, uint32_t length) {
  uint8_t cdb[12];
  SatCdb(tf, DataDirection::In, cdb);
  return DataCall(t_.get(), cdb, 12, DataDirection::In, buffer, length);
}
bool clSatAta::DataOut(const TaskFile& tf, const uint8_t* buffer, uint32_t length) {
  uint8_t cdb[12];
  SatCdb(tf, DataDirection::Out, cdb);
  // The cast is needed because DataCall has one pointer type for both directions; Out marks the
  // buffer as the source.
  return DataCall(t_.get(), cdb, 12, DataDirection::Out, const_cast<uint8_t*>(buffer), length);
}

bool clJmAta::NonData(const TaskFile& tf) {
  uint8_t cdb[12];
  JmCdb(tf, DataDirection::None, port_, cdb);
  return t_ && Send(*t_, cdb, 12, DataDirection::None, nullptr, 0);
}
bool clJmAta::DataIn(const TaskFile& tf, uint8_t* buffer, uint32_t length) {
  uint8_t cdb[12];
  JmCdb(tf, DataDirection::In, port_, cdb);
  return DataCall(t_.get(), cdb, 12, DataDirection::In, buffer, length);
}
bool clJmAta::DataOut(const TaskFile& tf, const uint8_t* buffer, uint32_t length) {
  uint8_t cdb[12];
  JmCdb(tf, DataDirection::Out, port_, cdb);
  return DataCall(t_.get(), cdb, 12, DataDirection::Out, const_cast<uint8_t*>(buffer), length);
}
// The port is not set here, since JmCdb adds it to the device byte.
bool clJmAta::Identify(uint8_t* buffer) {
  TaskFile tf;
  tf.command = kCmdIdentify;
  tf.device = 0xA0;
  return DataIn(tf, buffer, kSectorBytes);
}
std::string clJmAta::RouteName() const { return port_ == 0x10 ? "jmicron port 0x10" : "jmicron port 0x00"; }

bool clAsmAta::NonData(const TaskFile& tf) {
  uint8_t cdb[16];
  AsmCdb(tf, cdb);
  return t_ && Send(*t_, cdb, 16, DataDirection::None, nullptr, 0);
}
bool clAsmAta::DataIn(const TaskFile& tf, uint8_t* buffer, uint32_t length) {
  uint8_t cdb[16];
  AsmCdb(tf, cdb);
  return DataCall(t_.get(), cdb, 16, DataDirection::In, buffer, length);
}
bool clAsmAta::DataOut(const TaskFile& tf, const uint8_t* buffer, uint32_t length) {
  uint8_t cdb[16];
  AsmCdb(tf, cdb);
  return DataCall(t_.get(), cdb, 16, DataDirection::Out, const_cast<uint8_t*>(buffer), length);
}
bool clAsmAta::Identify(uint8_t* buffer) {
  TaskFile tf;
  tf.command = kCmdIdentify;
  tf.device = 0xE0;
  return DataIn(tf, buffer, kSectorBytes);
}

namespace {

struct CodeRule {
  const char* code;  // INQUIRY bytes 36-39
  uint16_t id;
};
constexpr CodeRule kCodes[] = {
    {"j335", 0x2335}, {"j336", 0x2336}, {"j337", 0x2337}, {"j338", 0x2338}, {"j339", 0x2339},
    {"j329", 0x2329}, {"j352", 0x2352}, {"j353", 0x2353}, {"j355", 0x2355}, {"j356", 0x2356},
    {"j509", 0x2509}, {"j519", 0x2519}, {"j551", 0x2551}, {"j539", 0x0539}, {"j566", 0x0566},
    {"j567", 0x0567}, {"j568", 0x0568}, {"j569", 0x0569}, {"0576", 0x0576},
};

// Narrower than kCodes: 0x2336, 0x0566 to 0x0569 and 0x0576 are recognised there but do not count
// as JMicron bridges. OpenAtaChannel therefore does not use clJmAta for them.
constexpr uint16_t kJMicronIds[] = {0x0539, 0x2329, 0x2335, 0x2337, 0x2338, 0x2339, 0x2352,
                                    0x2353, 0x2355, 0x2356, 0x2509, 0x2519, 0x2551};

}  // namespace

// Each test first checks that the answer reaches the bytes it compares; "SkyOTB" at offset 36, for
// example, needs 42. The result is 0 when nothing matches.
uint16_t BridgeFromInquiry(const uint8_t* d, uint32_t n) {
  if (n >= 40) {
    for (const CodeRule& r : kCodes)
      if (std::memcmp(d + 36, r.code, 4) == 0) return r.id;
    // "VU3A" settles the matter at once: 0x0750 if "TD" follows at bytes 54 and 55, and 0x0700
    // otherwise, also when the answer is too short to tell.
    if (std::memcmp(d + 36, "VU3A", 4) == 0) return (n >= 56 && d[54] == 'T' && d[55] == 'D') ? 0x0750 : 0x0700;
  }
  if (n >= 36 && std::memcmp(d + 8, "SYMWAVE ", 8) == 0) return 0x1CA1;
  if (n >= 40 && std::memcmp(d + 36, "PLX", 3) == 0) return 0x0525;
  if (n >= 42 && std::memcmp(d + 36, "SkyOTB", 6) == 0) return 0x1516;
  return 0;
}

// The two bytes are the id with its low byte first: 0x05, 0x21 stands for 0x2105.
uint16_t BridgeFromShortInquiry(const uint8_t* d, uint32_t n) {
  return (n >= 38 && d[36] == 0x05 && d[37] == 0x21) ? 0x2105 : 0;
}

bool IsJMicronBridge(uint16_t id) {
  for (uint16_t j : kJMicronIds)
    if (j == id) return true;
  return false;
}

void DetectBridge(clDisk& disk) {
  // An id already stored is kept and nothing is sent. A bridge that stays unrecognised leaves 0,
  // so the next call probes again.
  if (disk.BridgeId() != 0) return;
  std::unique_ptr<clScsiTransport> t = disk.OpenTransport();
  if (!t) return;
  uint16_t id = 0;
  uint8_t answer[64] = {};
  uint32_t n = 0;
  const uint8_t inquiry64[6] = {0x12, 0, 0, 0, 0x40, 0};
  if (Send(*t, inquiry64, 6, DataDirection::In, answer, 64, &n)) id = BridgeFromInquiry(answer, n);
  if (id == 0) {
    // Clearing keeps bytes of the first answer from being taken for part of the second.
    std::memset(answer, 0, sizeof answer);
    const uint8_t inquiry38[6] = {0x12, 0, 0, 0, 38, 0};
    if (Send(*t, inquiry38, 6, DataDirection::In, answer, 38, &n)) id = BridgeFromShortInquiry(answer, n);
  }
  t.reset();
  // A JMicron code in front of an ASMedia USB device (vendor 0x174C) is the ASMedia chip.
  if (id == 0x2329 && disk.Facts().usbVendorId == 0x174C) id = 0x2105;
  if (id != 0) disk.SetBridgeId(id);
}

// Returns 0x00 or 0x10, or -1 when the port cannot be told. Only id 0x2335 can lead to -1, which
// makes OpenAtaChannel fall back to SAT.
int JMicronPort(clScsiTransport& t, uint16_t id) {
  if (id == 0x2335) {
    const uint8_t cdb[12] = {0xDF, 0x10, 0x00, 0x00, 0x02, 0x00, 0x72, 0x0F, 0x00, 0x00, 0x00, 0xFD};
    uint8_t reg[2] = {};
    uint32_t got = 0;
    if (!Send(t, cdb, 12, DataDirection::In, reg, 2, &got) || got != 2) return -1;
    // Bit 0x04 is tested first and wins when both are set: 0x44 gives port 0x00, while 0x40 gives
    // 0x10.
    if (reg[0] & 0x04) return 0x00;
    if (reg[0] & 0x40) return 0x10;
    return -1;
  }
  if (id == 0x2352 || id == 0x2551) {
    const uint8_t probe[12] = {0xE0, 0xF4, 0xE7, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t a[16] = {};
    uint32_t got = 0;
    // The second command is sent only after the first has returned 16 bytes ending in 'X'. A
    // failure at either step means port 0x00, not an error.
    if (Send(t, probe, 12, DataDirection::In, a, 16, &got) && got == 16 && a[15] == 'X') {
      const uint8_t port[12] = {0xFF, 0x04, 0x37, 0x04, 0, 0, 0, 0, 0, 0, 0, 0};
      uint8_t b[4] = {};
      if (Send(t, port, 12, DataDirection::In, b, 4, &got) && got == 4 && b[0] == 'J' && b[1] == 'M' && b[3] == 1)
        return 0x10;
    }
    return 0x00;
  }
  return 0x00;
}

std::unique_ptr<clAta> OpenAtaChannel(clDisk& disk) {
  switch (disk.Facts().bus) {
    case kBusScsi:
    case kBusRaid:
    case kBusIscsi:
    case kBusAtapi:
    case kBusAta:
    case kBusSata: {
      // libata and SCSI disks take ATA commands through SAT on the whole-disk node.
      auto t = disk.OpenTransport();
      if (!t) return nullptr;
      return std::make_unique<clSatAta>(std::move(t));
    }
    case kBusUsb: {
      // Detection must come before the id is read, as it is what fills it in. It opens and
      // releases a transport of its own.
      DetectBridge(disk);
      uint16_t id = disk.BridgeId();
      auto t = disk.OpenTransport();
      if (!t) return nullptr;
      if (IsJMicronBridge(id)) {
        // The port is asked while the transport is still held here; after the move below it
        // belongs to the channel.
        int port = JMicronPort(*t, id);
        if (port >= 0) return std::make_unique<clJmAta>(std::move(t), static_cast<uint8_t>(port));
        return std::make_unique<clSatAta>(std::move(t));
      }
      if (id == 0x2105) return std::make_unique<clAsmAta>(std::move(t));
      // This bridge gets no ATA channel at all, not even SAT, so callers must expect null for a
      // USB disk whose transport did open.
      if (id == 0x2336) return nullptr;
      return std::make_unique<clSatAta>(std::move(t));
    }
    default:
      return nullptr;
  }
}

// IDENTIFY text has the two characters of each word swapped, so the bytes "TS" read as "ST".
// Padding blanks and zero bytes stay in the result, which is 2 * words long.
std::string IdentifyString(const uint8_t* id, int firstWord, int words) {
  std::string s;
  for (int w = firstWord; w < firstWord + words; ++w) {
    s.push_back(static_cast<char>(id[w * 2 + 1]));
    s.push_back(static_cast<char>(id[w * 2]));
  }
  return s;
}
// Words 27 to 46 are bytes 54 to 93, 40 characters.
std::string IdentifyModel(const uint8_t* id) { return IdentifyString(id, 27, 20); }
std::string IdentifySerial(const uint8_t* id) { return IdentifyString(id, 10, 10); }
std::string IdentifyFirmware(const uint8_t* id) { return IdentifyString(id, 23, 4); }

bool IdentifyValid(const uint8_t* id) {
  auto textOk = [&](int first, int words) {
    // Zero bytes pass as padding; otherwise the range runs from blank (32) to 'z' (122), so '{'
    // already makes the answer invalid.
    for (int i = first * 2; i < (first + words) * 2; ++i)
      if (id[i] != 0 && (id[i] < 32 || id[i] > 122)) return false;
    return true;
  };
  if (!textOk(10, 10) || !textOk(27, 20) || !textOk(23, 4)) return false;
  // The signature 0xA5 says that byte 511 is a checksum, chosen so that all 512 bytes add up to 0
  // modulo 256. Without it the sum is not tested.
  if (id[510] == 0xA5) {
    uint8_t sum = 0;
    for (int i = 0; i < 512; ++i) sum = static_cast<uint8_t>(sum + id[i]);
    if (sum != 0) return false;
  }
  return true;
}

int IdentifyMajorVersion(const uint8_t* id) {
  uint16_t w80 = static_cast<uint16_t>(id[160] | (id[161] << 8));
  if (w80 == 0 || w80 == 0xFFFF) return 0;
  // Each set bit names a supported version and the highest one counts: 0x01F0 has bits 4 to 8 set
  // and gives 8.
  for (int n = 14; n >= 2; --n)
    if (w80 & (1u << n)) return n;
  return 0;
}

bool IdentifySolidState(const uint8_t* id) {
  uint16_t w217 = static_cast<uint16_t>(id[434] | (id[435] << 8));
  // Word 217 is 1 for a medium that does not rotate. It is believed only from version 8 on, so a
  // device reporting version 7 gives false whatever the word holds.
  return IdentifyMajorVersion(id) > 7 && w217 == 1;
}

}  // namespace korv
