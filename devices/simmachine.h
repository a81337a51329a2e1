// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated machine: disks described by a machine file (INI) instead of the machine's own
// block devices. A disk is backed by an image file (Image=, relative to the machine file) or by a
// real loop device (Device=/dev/loopN) whose facts sysfs fills in and the file overrides. Its SCSI
// and ATA answers (INQUIRY, READ CAPACITY, IDENTIFY DEVICE through SAT or a bridge's vendor
// command) come through the same transport interface as SG_IO, so bridge detection and IDENTIFY
// parsing run unchanged.
//
//   [Machine]  System=DiskN  Monitor=none|kernel
//   [DiskN]    Image=FILE | Device=/dev/loopN, Bus=, Model=, Serial=, Wwn=, Removable=0|1,
//              SectorSize=, UsbVendor=HEX, Letters=C,D, Identify=HEX(512 bytes) | Rotation=N,
//              Inquiry=HEX
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/cldevice.h"
#include "devices/passthrough.h"

namespace korv {

struct SimDiskSpec {
  std::string section;      // "Disk1"
  int number = -1;          // N of the section name
  std::string image;        // host path of the image, or empty
  std::string device;       // "/dev/loopN", or empty
  bool busGiven = false;
  uint32_t bus = kBusSata;
  std::string model, serial, wwn;
  bool removable = false;
  uint32_t sectorSize = 0;  // 0 = not given (512 for an image, the loop's own for a device)
  uint16_t usbVendor = 0;
  std::vector<char> letters;           // per partition in layout order, 0 = none
  std::vector<uint8_t> identify;       // 512 bytes, or empty
  int rotation = -1;                   // word 217 of a made-up IDENTIFY answer; -1 = none
  std::vector<uint8_t> inquiry;        // INQUIRY data, or empty
};

class clSimMachine {
 public:
  // Reads a machine file. Returns 0, or 2 with "FILE:LINE: what is wrong" in error.
  static int Load(const std::string& path, std::unique_ptr<clSimMachine>& out, std::string& error);

  // The disks present now: an image that exists, a loop device that is attached (size > 0).
  std::vector<std::unique_ptr<clDisk>> Scan() const;
  // True when the record is the disk named by System=.
  bool IsSystemDisk(const clDisk& disk) const;
  const SimDiskSpec* SpecOf(const clDisk& disk) const;

  const std::vector<SimDiskSpec>& Disks() const { return disks_; }
  const std::string& Monitor() const { return monitor_; }  // "none" or "kernel"
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string system_;  // section name
  std::string monitor_ = "none";
  std::vector<SimDiskSpec> disks_;
};

// The transport that answers for a simulated disk: INQUIRY (the given data, or a standard answer
// made from the model), READ CAPACITY(10)/(16), and IDENTIFY DEVICE through SAT, the JMicron and
// the ASMedia commands when the disk has an IDENTIFY answer (given, or made from Rotation=). Every
// other command fails with a device-reported error.
std::unique_ptr<clScsiTransport> MakeSimTransport(const SimDiskSpec& spec, uint64_t lengthBytes);

// A 512-byte IDENTIFY DEVICE answer with these texts, ATA8-ACS in word 80 and word 217 = rotation.
std::vector<uint8_t> MakeIdentify(const std::string& model, const std::string& serial,
                                  const std::string& firmware, uint16_t rotation);

// The machine file named by KORVANTHEL_MACHINE, or empty.
std::string MachineFileFromEnvironment();

}  // namespace korv
