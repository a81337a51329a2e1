// SPDX-License-Identifier: GPL-3.0-or-later
// Pass-through: the ATA channels, bridge detection and the IDENTIFY helpers against a scripted
// transport that expects exact command blocks and fails on any other.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "devices/cldevice.h"
#include "devices/diskquery.h"
#include "devices/passthrough.h"
#include "devices/simmachine.h"

namespace korv {
namespace {

using Bytes = std::vector<uint8_t>;

// One expected command: the exact CDB, and the answer (status and data).
struct Step {
  // Compared in full length, so a block of 12 bytes doesn't match the same command sent with 16.
  Bytes cdb;
  // Anything but 0 is returned to the caller as it stands, and data is then ignored.
  int status = 0;
  Bytes data;
};

// Shared by the transports one test opens (a disk opens a new transport per channel).
struct Script {
  // Consumed from the front. A test that checks for an empty queue at the end proves that no
  // expected command was left out.
  std::deque<Step> steps;
  // Records each command, unexpected ones included, so a test can also count them.
  std::vector<Bytes> sent;
  // Takes the data before the status, the reverse of the order in Step, so that the common
  // successful case can omit the status.
  void Expect(Bytes cdb, Bytes data, int status = 0) { steps.push_back({std::move(cdb), status, std::move(data)}); }
};

// Plays back a Script instead of talking to a device. The code under test owns the transport and
// may open several, while the shared script keeps its position across all of them.
class ScriptedTransport : public clScsiTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Takes the next step and compares its command with the one sent. An unexpected or different
  // command fails the test and also returns an error, so the caller never goes on with an answer
  // meant for something else. For commands that write, the payload isn't checked.
  int Exec(const uint8_t* cdb, size_t n, DataDirection dir, uint8_t* data, uint32_t length,
           uint32_t& transferred) override {
    Bytes got(cdb, cdb + n);
    s_->sent.push_back(got);
    // Set first so that all early returns report that nothing was transferred.
    transferred = 0;
    if (s_->steps.empty()) {
      ADD_FAILURE() << "unexpected command " << Hex(got);
      return kDeviceReportedError;
    }
    // Copied, because pop_front destroys the element.
    Step step = s_->steps.front();
    s_->steps.pop_front();
    EXPECT_EQ(Hex(step.cdb), Hex(got));
    if (step.cdb != got) return kDeviceReportedError;
    if (step.status != 0) return step.status;
    if (dir == DataDirection::In) {
      // The smaller of buffer and scripted answer. A short script answer therefore arrives as a
      // short transfer, which several tests use, and a long one can't overrun the caller's buffer.
      uint32_t k = static_cast<uint32_t>(std::min<size_t>(length, step.data.size()));
      std::memcpy(data, step.data.data(), k);
      transferred = k;
    }
    return 0;
  }
  // Leaves a space after each byte, the last one too, so expected strings must end in a space. Two
  // digits, the space and the terminator fill the four bytes of buf.
  static std::string Hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (uint8_t c : b) {
      std::snprintf(buf, sizeof buf, "%02X ", c);
      s += buf;
    }
    return s;
  }

 private:
  std::shared_ptr<Script> s_;
};

// The factory holds its own reference to the script and makes a new transport on each call.
// Commands for bridge detection and for the ATA channel thus run through one common sequence.
std::unique_ptr<clDisk> DiskOn(uint32_t bus, std::shared_ptr<Script> script, uint16_t usbVendor = 0) {
  DiskFacts f;
  f.name = "sdz";
  f.devPath = "/dev/sdz";
  f.sysPath = "/sys/test/sdz";
  f.bus = bus;
  f.usbVendorId = usbVendor;
  auto d = std::make_unique<clDisk>(f);
  d->SetTransportFactory([script](const DiskFacts&) { return std::make_unique<ScriptedTransport>(script); });
  return d;
}

// The fifth byte is the allocation length: 0x40 asks for 64 bytes, the next one for 38. The two
// inquiries differ in nothing else.
const Bytes kInquiry64 = {0x12, 0, 0, 0, 0x40, 0};
const Bytes kInquiry38 = {0x12, 0, 0, 0, 38, 0};
// ATA PASS-THROUGH (12) of the SAT standard: 0x08 selects the PIO data-in protocol, 0x0E says that
// one block comes from the device with its count in the sector count field, and 0xEC is IDENTIFY
// DEVICE.
const Bytes kSatIdentify = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00};

// Builds a full 64-byte answer of blanks, places the texts and only then cuts it to n bytes. A
// text may therefore be cut in the middle, which is how the boundary cases get an incomplete code.
// Texts have to end within the 64 bytes.
Bytes InquiryWith(size_t n, size_t at, const char* text, size_t vendorAt = 0, const char* vendor = nullptr) {
  Bytes b(64, ' ');
  b[0] = 0;
  std::memcpy(b.data() + at, text, std::strlen(text));
  if (vendor) std::memcpy(b.data() + vendorAt, vendor, std::strlen(vendor));
  b.resize(n);
  return b;
}

// Each code is tried with just enough bytes and, for several, with one byte fewer. The vectors are
// exactly n bytes long, so the parser has to check the length before it looks at an offset.
TEST(BridgeDetection, BoundaryLengthsOfTheInquiryAnswer) {
  struct Case {
    size_t n;
    Bytes data;
    uint16_t want;
  };
  // "VU3A" alone means 0x0700; with "TD" at offsets 54 and 55 it becomes 0x0750. The copies of 55
  // and 56 bytes differ only in whether the 'D' is still there.
  Bytes vu3aTd = InquiryWith(64, 36, "VU3A");
  vu3aTd[54] = 'T';
  vu3aTd[55] = 'D';
  Bytes vu3a55 = vu3aTd;
  vu3a55.resize(55);
  Bytes vu3a56 = vu3aTd;
  vu3a56.resize(56);
  std::vector<Case> cases = {
      {39, InquiryWith(39, 36, "j33"), 0},           // 39 bytes never reach the code table
      {40, InquiryWith(40, 36, "j335"), 0x2335},
      {40, InquiryWith(40, 36, "0576"), 0x0576},
      {40, InquiryWith(40, 36, "j539"), 0x0539},
      {40, InquiryWith(40, 36, "VU3A"), 0x0700},
      {55, vu3a55, 0x0700},                          // "TD" needs 56 bytes
      {56, vu3a56, 0x0750},
      {35, InquiryWith(35, 36 - 30, "x", 8, "SYMWAVE"), 0},
      {36, InquiryWith(36, 30, "x", 8, "SYMWAVE "), 0x1CA1},
      {40, InquiryWith(40, 36, "PLX"), 0x0525},
      {41, InquiryWith(41, 36, "SkyOT"), 0},
      {42, InquiryWith(42, 36, "SkyOTB"), 0x1516},
      {64, InquiryWith(64, 36, "WDC "), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, BridgeFromInquiry(c.data.data(), static_cast<uint32_t>(c.n))) << "n=" << c.n;
  }
  // The short answer carries the number itself, low byte first: 0x05 and 0x21 at offsets 36 and 37
  // give 0x2105. With a stated length of 37 the second byte doesn't count, although the buffer
  // holds it.
  Bytes asmedia(38, 0);
  asmedia[36] = 0x05;
  asmedia[37] = 0x21;
  EXPECT_EQ(0x2105, BridgeFromShortInquiry(asmedia.data(), 38));
  EXPECT_EQ(0, BridgeFromShortInquiry(asmedia.data(), 37));
}

// "none" matches no code, so the second inquiry has to follow. The result is kept in the disk, and
// the second DetectBridge call must leave the number of sent commands at two.
TEST(BridgeDetection, AsksTheShortInquiryOnlyWhenTheLongOneGivesNothing) {
  auto script = std::make_shared<Script>();
  Bytes shortAnswer(38, 0);
  shortAnswer[36] = 0x05;
  shortAnswer[37] = 0x21;
  script->Expect(kInquiry64, InquiryWith(64, 36, "none"));
  script->Expect(kInquiry38, shortAnswer);
  auto disk = DiskOn(kBusUsb, script);
  DetectBridge(*disk);
  EXPECT_EQ(0x2105, disk->BridgeId());
  EXPECT_TRUE(script->steps.empty());
  // Known already: nothing is sent again.
  DetectBridge(*disk);
  EXPECT_EQ(2u, script->sent.size());
}

// The vendor number 0x174C overrides what the chip code says. Only the long inquiry is scripted,
// so asking the short one as well would fail the test.
TEST(BridgeDetection, JMicronCodeInFrontOfAnASMediaDeviceIsASMedia) {
  auto script = std::make_shared<Script>();
  script->Expect(kInquiry64, InquiryWith(64, 36, "j329"));
  auto disk = DiskOn(kBusUsb, script, 0x174C);
  DetectBridge(*disk);
  EXPECT_EQ(0x2105, disk->BridgeId());
}

// The chip number decides how the port is found. For 0x2335 a register is read: 0x04 gives port
// 0x00, 0x40 gives 0x10, and anything else, a failure or a wrong length gives -1. For 0x2352 and
// 0x2551 a probe must answer with 'X' in its last byte before the port command is sent; doubtful
// answers there mean port 0x00 and not -1.
TEST(JMicronPort, RegisterAndProbeAnswers) {
  const Bytes reg = {0xDF, 0x10, 0x00, 0x00, 0x02, 0x00, 0x72, 0x0F, 0x00, 0x00, 0x00, 0xFD};
  const Bytes probe = {0xE0, 0xF4, 0xE7, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes portCmd = {0xFF, 0x04, 0x37, 0x04, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes x(16, 0);
  x[15] = 'X';
  struct Case {
    uint16_t id;
    std::vector<Step> steps;
    int want;
  };
  // The row with 'J', 'X' has a 1 in the port byte and still expects 0x00, so the byte counts only
  // behind the "JM" mark.
  std::vector<Case> cases = {
      {0x2335, {{reg, 0, {0x04, 0}}}, 0x00},
      {0x2335, {{reg, 0, {0x40, 0}}}, 0x10},
      {0x2335, {{reg, 0, {0x00, 0}}}, -1},
      {0x2335, {{reg, 0, {0x04}}}, -1},                 // one byte back: not exactly 2
      {0x2335, {{reg, kDeviceReportedError, {}}}, -1},
      {0x2352, {{probe, 0, x}, {portCmd, 0, {'J', 'M', 0, 1}}}, 0x10},
      {0x2551, {{probe, 0, x}, {portCmd, 0, {'J', 'M', 0, 0}}}, 0x00},
      {0x2551, {{probe, 0, x}, {portCmd, 0, {'J', 'X', 0, 1}}}, 0x00},
      {0x2352, {{probe, 0, Bytes(16, 0)}}, 0x00},       // no 'X': the port command is not sent
      {0x2339, {}, 0x00},                                // other JMicron chips: port 0, nothing sent
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    for (const Step& s : c.steps) script->steps.push_back(s);
    ScriptedTransport t(script);
    EXPECT_EQ(c.want, JMicronPort(t, c.id)) << std::hex << c.id;
    EXPECT_TRUE(script->steps.empty());
  }
}

// IDENTIFY words are stored low byte first, so word 80, the major version bits, lies at bytes 160
// and 161. The other parameter is word 217, the rotation rate.
Bytes ValidIdentify(uint16_t w80, uint16_t w217) {
  Bytes id = MakeIdentify("WDC WD10EZEX-00BN5A0", "WD-WCC3F1234567", "01.01A01", w217);
  id[160] = uint8_t(w80);
  id[161] = uint8_t(w80 >> 8);
  return id;
}

// ATA texts put the first character of each pair into the high byte of the word, so the readers
// have to swap pairs. Fields keep their full width: the 20-character model is padded to 40, the
// serial to 20.
TEST(Identify, TextsAreHighByteFirstAndNotTrimmed) {
  Bytes id = ValidIdentify(0x01F0, 1);
  EXPECT_EQ(std::string("WDC WD10EZEX-00BN5A0") + std::string(20, ' '), IdentifyModel(id.data()));
  EXPECT_EQ("WD-WCC3F1234567     ", IdentifySerial(id.data()));
  EXPECT_EQ("01.01A01", IdentifyFirmware(id.data()));
  // Raw byte order: word 27 holds 'W' in its high byte.
  EXPECT_EQ('D', id[54]);
  EXPECT_EQ('W', id[55]);
}

TEST(Identify, ValidityMajorVersionAndSolidState) {
  struct Case {
    const char* what;
    Bytes id;
    bool valid;
    int major;
    bool ssd;
  };
  Bytes tilde = ValidIdentify(0x01F0, 1);
  // Byte 57, the high byte of word 28 and so a character inside the model. '~' is 126 and too
  // high, while 'z' with 122 passes in the next copy.
  tilde[27 * 2 + 3] = '~';
  Bytes z = ValidIdentify(0x01F0, 1);
  z[27 * 2] = 'z';  // 122 is still allowed
  // 0xA5 in byte 510 announces a checksum in byte 511. All 512 bytes must then add up to 0 modulo
  // 256, which a plain 0 doesn't achieve here.
  Bytes checksumBad = ValidIdentify(0x01F0, 1);
  checksumBad[510] = 0xA5;
  checksumBad[511] = 0x00;
  Bytes checksumGood = checksumBad;
  uint8_t sum = 0;
  for (int i = 0; i < 511; ++i) sum = uint8_t(sum + checksumGood[i]);
  // The negative of the sum over the first 511 bytes brings the total to 0.
  checksumGood[511] = uint8_t(-sum);
  // The same wrong checksum byte but no 0xA5 in front of it, so it must not be checked.
  Bytes noSig = checksumBad;
  noSig[510] = 0;
  Bytes high = ValidIdentify(0x01F0, 1);
  high[27 * 2 + 1] = 0x80;
  // The major version is the highest usable bit set in word 80: 0x01F0 has bits 4 to 8 and gives
  // 8, 0x0800 gives 11. All zeros, all ones and bits 0, 1 and 15 alone give 0. Solid state needs a
  // version of at least 8 as well as word 217 equal to 1, so the ATA7 disk doesn't qualify.
  std::vector<Case> cases = {
      {"ATA8 solid state", ValidIdentify(0x01F0, 1), true, 8, true},
      {"ATA8 7200 rpm", ValidIdentify(0x01F0, 7200), true, 8, false},
      {"ATA7 reports 1", ValidIdentify(0x00F0, 1), true, 7, false},
      {"word 80 all ones", ValidIdentify(0xFFFF, 1), true, 0, false},
      {"word 80 zero", ValidIdentify(0x0000, 1), true, 0, false},
      {"only bits 0,1,15", ValidIdentify(0x8003, 1), true, 0, false},
      {"ACS-4 bit 11", ValidIdentify(0x0800, 1), true, 11, true},
      {"model with ~", tilde, false, 8, true},
      {"model with z", z, true, 8, true},
      {"byte 128+", high, false, 8, true},
      {"A5 with bad sum", checksumBad, false, 8, true},
      {"A5 with good sum", checksumGood, true, 8, true},
      {"same bytes without A5", noSig, true, 8, true},
  };
  // Version and solid state are read even from blocks that fail the validity check, as the '~' row
  // shows, so callers have to ask IdentifyValid themselves.
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, IdentifyValid(c.id.data())) << c.what;
    EXPECT_EQ(c.major, IdentifyMajorVersion(c.id.data())) << c.what;
    EXPECT_EQ(c.ssd, IdentifySolidState(c.id.data())) << c.what;
  }
}

// Opening a channel may already send inquiries and register reads; Identify then sends the last
// scripted command. Each script holds the complete traffic of its row, so a vendor command sent to
// an unknown bridge would fail the test.
TEST(AtaChannel, RouteByBusAndBridge) {
  Bytes identify = ValidIdentify(0x01F0, 1);
  const Bytes reg = {0xDF, 0x10, 0x00, 0x00, 0x02, 0x00, 0x72, 0x0F, 0x00, 0x00, 0x00, 0xFD};
  // IDENTIFY for the port 0x10 case: the next to last byte is the device register 0xA0 with the
  // port bit added, giving 0xB0. The last byte is the command.
  const Bytes jmIdentify = {0xDF, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB0, 0xEC};
  const Bytes asmIdentify = {0xE6, 0, 0, 0, 0xEC, 0, 0, 0, 0, 0xE0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    uint32_t bus;
    std::vector<Step> steps;  // everything that must be sent, in order
    const char* route;        // nullptr = no channel
  };
  // The last two rows differ on purpose: a 2336 bridge gets no channel at all, whereas a 2335
  // whose register names no port is still reached through SAT.
  std::vector<Case> cases = {
      {"SATA: SAT only", kBusSata, {{kSatIdentify, 0, identify}}, "sat"},
      {"SCSI: SAT only", kBusScsi, {{kSatIdentify, 0, identify}}, "sat"},
      {"NVMe: no channel, nothing sent", kBusNvme, {}, nullptr},
      {"Virtual: no channel", kBusVirtual, {}, nullptr},
      {"USB unknown bridge: inquiries then SAT, no vendor command", kBusUsb,
       {{kInquiry64, 0, InquiryWith(64, 36, "ABCD")}, {kInquiry38, 0, Bytes(38, 0)}, {kSatIdentify, 0, identify}}, "sat"},
      {"USB JMicron 2335 port 0x10", kBusUsb,
       {{kInquiry64, 0, InquiryWith(64, 36, "j335")}, {reg, 0, {0x40, 0}}, {jmIdentify, 0, identify}},
       "jmicron port 0x10"},
      {"USB ASMedia", kBusUsb,
       {{kInquiry64, 0, InquiryWith(64, 36, "none")}, {kInquiry38, 0, InquiryWith(38, 36, "\x05\x21")},
        {asmIdentify, 0, identify}},
       "asmedia"},
      {"USB 2336: no channel", kBusUsb, {{kInquiry64, 0, InquiryWith(64, 36, "j336")}}, nullptr},
      {"USB JMicron without a port falls back to SAT", kBusUsb,
       {{kInquiry64, 0, InquiryWith(64, 36, "j335")}, {reg, 0, {0, 0}}, {kSatIdentify, 0, identify}}, "sat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = std::make_shared<Script>();
    for (const Step& s : c.steps) script->steps.push_back(s);
    auto disk = DiskOn(c.bus, script);
    std::unique_ptr<clAta> ata = OpenAtaChannel(*disk);
    if (!c.route) {
      EXPECT_EQ(nullptr, ata);
    } else {
      ASSERT_NE(nullptr, ata);
      EXPECT_EQ(c.route, ata->RouteName());
      uint8_t buf[512];
      EXPECT_TRUE(ata->Identify(buf));
      EXPECT_EQ(0, std::memcmp(buf, identify.data(), 512));
    }
    // The transport catches commands too many; this catches commands too few, also in the rows
    // without a channel.
    EXPECT_TRUE(script->steps.empty()) << script->steps.size() << " expected commands not sent";
  }
}

// The first answer succeeds but is one byte short of 512, the second reports an error. On SATA the
// route is known without asking, so the channel opens in both cases and only Identify fails.
TEST(AtaChannel, ShortOrFailedIdentifyIsRefused) {
  for (const Step& answer : {Step{kSatIdentify, 0, Bytes(511, 0x20)}, Step{kSatIdentify, kDeviceReportedError, {}}}) {
    auto script = std::make_shared<Script>();
    script->steps.push_back(answer);
    auto disk = DiskOn(kBusSata, script);
    auto ata = OpenAtaChannel(*disk);
    ASSERT_NE(nullptr, ata);
    uint8_t buf[512];
    EXPECT_FALSE(ata->Identify(buf));
  }
}

// The fields all have different values except command and the device byte at port 0x10, so a
// swapped position shows up in the text. 0xB0 with 0xD0 and 0x4F, 0xC2 are SMART register values.
TEST(AtaChannel, GeneralCommandFormsOfEachRoute) {
  TaskFile tf;
  tf.features = 0xD0;
  tf.count = 1;
  tf.lbaLow = 0x11;
  tf.lbaMid = 0x4F;
  tf.lbaHigh = 0xC2;
  tf.device = 0xA0;
  tf.command = 0xB0;
  uint8_t cdb[16];
  // Without data the count byte is 0 although tf.count is 1; in the data-out form below it is
  // passed on and the direction bit is cleared, turning 0x0E into 0x06.
  SatCdb(tf, DataDirection::None, cdb);
  EXPECT_EQ("A1 06 0E D0 00 11 4F C2 A0 B0 00 00 ", ScriptedTransport::Hex(Bytes(cdb, cdb + 12)));
  SatCdb(tf, DataDirection::Out, cdb);
  EXPECT_EQ("A1 0A 06 D0 01 11 4F C2 A0 B0 00 00 ", ScriptedTransport::Hex(Bytes(cdb, cdb + 12)));
  // Byte 3 is the high byte of the transfer length: 02 00 is 512 bytes, and it is 0 for a command
  // without data. Of the two B0 at the end, the first is device 0xA0 plus port 0x10 and the second
  // is the command; at port 0x00 below they read A0 B0.
  JmCdb(tf, DataDirection::Out, 0x10, cdb);
  EXPECT_EQ("DF 00 00 02 00 D0 01 11 4F C2 B0 B0 ", ScriptedTransport::Hex(Bytes(cdb, cdb + 12)));
  JmCdb(tf, DataDirection::None, 0x00, cdb);
  EXPECT_EQ("DF 00 00 00 00 D0 01 11 4F C2 A0 B0 ", ScriptedTransport::Hex(Bytes(cdb, cdb + 12)));
  // This form is 16 bytes long, with the command ahead of the features and the count near the end.
  // It has no parameter for a direction.
  AsmCdb(tf, cdb);
  EXPECT_EQ("E6 00 00 00 B0 D0 11 4F C2 A0 00 00 00 00 01 00 ", ScriptedTransport::Hex(Bytes(cdb, cdb + 16)));
}

// The device reports its last block address, not the number of blocks, so one is added before
// multiplying. All ones in the 10-byte form mean that the address doesn't fit in 32 bits, and the
// 16-byte form has to be asked.
TEST(ReadCapacity, TenThenSixteenWhenTheAddressOverflows) {
  const Bytes rc10 = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes rc16 = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0};
  {
    auto script = std::make_shared<Script>();
    // Both numbers are big-endian: last address 0x1FFFF and block length 0x200, so 0x20000 * 512 =
    // 67108864.
    script->Expect(rc10, {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00});
    ScriptedTransport t(script);
    uint64_t bytes = 0;
    uint32_t block = 0;
    ASSERT_EQ(0, ReadCapacity(t, bytes, block));
    EXPECT_EQ(0x4000000u, bytes);  // 64 MiB
    EXPECT_EQ(512u, block);
  }
  {
    auto script = std::make_shared<Script>();
    script->Expect(rc10, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00});
    // Here the address takes eight bytes and the block length the next four. The length differs
    // from the 512 in the first answer, so the result shows that both values come from the second
    // one.
    Bytes a16(32, 0);
    a16[3] = 0x01;  // last LBA 0x1_0000_0000 (2 TiB + 512 bytes with 512-byte blocks)
    a16[10] = 0x10; // 4096-byte blocks
    script->Expect(rc16, a16);
    ScriptedTransport t(script);
    uint64_t bytes = 0;
    uint32_t block = 0;
    ASSERT_EQ(0, ReadCapacity(t, bytes, block));
    EXPECT_EQ((0x100000000ull + 1) * 4096, bytes);
    EXPECT_EQ(4096u, block);
    EXPECT_TRUE(script->steps.empty());
  }
  {
    auto script = std::make_shared<Script>();
    // The command succeeds but returns 2 of 8 bytes; the result must be an error and not a size
    // built from missing bytes.
    script->Expect(rc10, {0x00, 0x01}, 0);  // short answer
    ScriptedTransport t(script);
    uint64_t bytes = 0;
    uint32_t block = 0;
    EXPECT_EQ(1, ReadCapacity(t, bytes, block));
  }
}

}  // namespace
}  // namespace korv
