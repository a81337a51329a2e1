// SPDX-License-Identifier: GPL-3.0-or-later
// ATA and SCSI pass-through: one transport interface for SCSI command blocks (SG_IO on a real
// disk, scripted answers in tests and the simulated machine), the ATA channels that wrap ATA
// commands in SCSI command blocks (SAT, JMicron, ASMedia), USB bridge detection from INQUIRY data
// and the IDENTIFY DEVICE helpers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace korv {

class clDisk;

enum class DataDirection { None, In, Out };

// Sends SCSI command blocks to one device. Exec returns 0 when the command completed with SCSI
// status 0, host status 0 and no sense data; `transferred` is the number of data bytes moved.
// Otherwise an error code (an errno mapped by platform/errors, or 1117 for a device-reported
// failure). Not thread-safe; one user at a time.
class clScsiTransport {
 public:
  virtual ~clScsiTransport() = default;
  virtual int Exec(const uint8_t* cdb, size_t cdbLength, DataDirection direction, uint8_t* data,
                   uint32_t length, uint32_t& transferred) = 0;
};

constexpr int kDeviceReportedError = 1117;  // the device answered with bad status or sense data

// The 8 ATA registers handed to an ATA channel.
struct TaskFile {
  uint8_t features = 0, count = 0, lbaLow = 0, lbaMid = 0, lbaHigh = 0, device = 0, command = 0,
          reserved = 0;
};

// An ATA command channel. Only IDENTIFY DEVICE is used by the program; the other operations belong
// to the interface and answer false where the route has none.
class clAta {
 public:
  virtual ~clAta() = default;
  virtual bool NonData(const TaskFile& tf) { (void)tf; return false; }
  virtual bool DataIn(const TaskFile& tf, uint8_t* buffer, uint32_t length) {
    (void)tf; (void)buffer; (void)length;
    return false;
  }
  virtual bool DataOut(const TaskFile& tf, const uint8_t* buffer, uint32_t length) {
    (void)tf; (void)buffer; (void)length;
    return false;
  }
  // IDENTIFY DEVICE (0xEC) into a 512-byte buffer.
  virtual bool Identify(uint8_t* buffer);
  // Short name of the route ("sat", "jmicron", "asmedia").
  virtual std::string RouteName() const = 0;
  uint8_t device = 0xA0;  // device register used when the command gives none
};

// SAT: ATA PASS-THROUGH(12).
class clSatAta : public clAta {
 public:
  explicit clSatAta(std::unique_ptr<clScsiTransport> t) : t_(std::move(t)) {}
  bool NonData(const TaskFile& tf) override;
  bool DataIn(const TaskFile& tf, uint8_t* buffer, uint32_t length) override;
  bool DataOut(const TaskFile& tf, const uint8_t* buffer, uint32_t length) override;
  std::string RouteName() const override { return "sat"; }

 private:
  std::unique_ptr<clScsiTransport> t_;
};

// JMicron vendor command 0xDF; port 0x00 or 0x10 selects the drive behind a two-port bridge.
class clJmAta : public clAta {
 public:
  clJmAta(std::unique_ptr<clScsiTransport> t, uint8_t port) : t_(std::move(t)), port_(port) {}
  bool NonData(const TaskFile& tf) override;
  bool DataIn(const TaskFile& tf, uint8_t* buffer, uint32_t length) override;
  bool DataOut(const TaskFile& tf, const uint8_t* buffer, uint32_t length) override;
  bool Identify(uint8_t* buffer) override;
  std::string RouteName() const override;

 private:
  std::unique_ptr<clScsiTransport> t_;
  uint8_t port_;
};

// ASMedia vendor command 0xE6.
class clAsmAta : public clAta {
 public:
  explicit clAsmAta(std::unique_ptr<clScsiTransport> t) : t_(std::move(t)) {}
  bool NonData(const TaskFile& tf) override;
  bool DataIn(const TaskFile& tf, uint8_t* buffer, uint32_t length) override;
  bool DataOut(const TaskFile& tf, const uint8_t* buffer, uint32_t length) override;
  bool Identify(uint8_t* buffer) override;
  std::string RouteName() const override { return "asmedia"; }

 private:
  std::unique_ptr<clScsiTransport> t_;
};

// Bridge identifier from INQUIRY data of n bytes (the 64-byte answer); 0 when no rule matches.
uint16_t BridgeFromInquiry(const uint8_t* data, uint32_t n);
// The ASMedia rule on the 38-byte answer.
uint16_t BridgeFromShortInquiry(const uint8_t* data, uint32_t n);
// Identifies the bridge chip in front of a USB disk (once: only while its bridgeId is 0).
void DetectBridge(clDisk& disk);
// The JMicron port of a bridge: 0x00 or 0x10; -1 when no channel can be made.
int JMicronPort(clScsiTransport& t, uint16_t bridgeId);
// True for the identifiers served by the JMicron channel.
bool IsJMicronBridge(uint16_t bridgeId);

// The ATA channel of a disk by its bus: SAT for ATA/SATA/SCSI/RAID/iSCSI disks, and for USB disks
// the route of the identified bridge. None for other buses and when no transport opens.
std::unique_ptr<clAta> OpenAtaChannel(clDisk& disk);

// IDENTIFY DEVICE helpers on the 512-byte answer (little-endian words).
std::string IdentifyString(const uint8_t* id, int firstWord, int words);  // high byte first, not trimmed
std::string IdentifyModel(const uint8_t* id);     // words 27-46
std::string IdentifySerial(const uint8_t* id);    // words 10-19
std::string IdentifyFirmware(const uint8_t* id);  // words 23-26
bool IdentifyValid(const uint8_t* id);
int IdentifyMajorVersion(const uint8_t* id);
bool IdentifySolidState(const uint8_t* id);

// Builds the CDBs of the routes (exposed for tests and the simulated machine).
void SatCdb(const TaskFile& tf, DataDirection dir, uint8_t cdb[12]);
void JmCdb(const TaskFile& tf, DataDirection dir, uint8_t port, uint8_t cdb[12]);
void AsmCdb(const TaskFile& tf, uint8_t cdb[16]);

}  // namespace korv
