// SPDX-License-Identifier: GPL-3.0-or-later
// The application's disk records: one clFunDisk per disk of the device layer, with the facts the
// selection lists show and the policy flags. The list keeps the offered disks in ascending number.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/cldevice.h"
#include "devices/diskpolicy.h"

namespace korv {

class clFunDisk {
 public:
  clDisk* device = nullptr;  // not owned; the record of the device layer
  int number = -1;
  uint32_t busType = 0;
  uint32_t bytesPerSector = 0;
  uint64_t length = 0;
  uint64_t sectorCount = 0;
  std::string driverKey;  // the disk's identity key across runs (settings [ORUK] Source)
  std::string model;      // display model: IDENTIFY model, else vendor and product
  bool isSsd = false;
  bool canBeSource = false;
  bool canBeTarget = false;
  std::string reason;     // why refused or limited; empty when offered as both
  // What IDENTIFY DEVICE told (empty when no ATA route answered).
  std::string ataRoute = "none";
  std::string ataSerial;
  std::string ataFirmware;
  int ataMajorVersion = 0;
};

// Builds the application record of a disk: bus, sector size, length, identity, policy, model and
// the solid-state test (IDENTIFY through the disk's ATA route; NVMe is solid state; without an
// answer sysfs `rotational` decides). `systemDisk` tells whether the disk holds the running system.
// A refused disk is not sent any command unless `probeRefused` asks for its IDENTIFY answer too.
std::unique_ptr<clFunDisk> MakeFunDisk(clDisk& disk, bool systemDisk, bool probeRefused = false);

// The application's disk list (offered disks only), ascending number.
class clFunDiskList {
 public:
  // Called when the device layer reports a disk as added: makes its record and keeps it when the
  // policy offers it; returns the record or none (refused disks are dropped).
  clFunDisk* OnDiskAdded(clDisk& disk, bool systemDisk);
  // Called when the device layer reports a disk as removed: drops its record, if any.
  void OnDiskRemoved(clDisk& disk);

  clFunDisk* First() const;
  clFunDisk* ByNumber(int number) const;
  clFunDisk* ByDevice(const clDisk* disk) const;
  clFunDisk* Smallest() const { return First(); }
  clFunDisk* NextAfter(int number) const;
  size_t Size() const { return disks_.size(); }

 private:
  std::vector<std::unique_ptr<clFunDisk>> disks_;  // sorted by number
};

}  // namespace korv
