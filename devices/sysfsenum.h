// SPDX-License-Identifier: GPL-3.0-or-later
// Enumeration of the machine's block devices from sysfs (under the root prefix), refined by the
// udev database in /run/udev/data when it is there. Pure reading: no device node is opened except
// for the disk sequence number, and that open is O_RDONLY|O_NONBLOCK.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/cldevice.h"

namespace korv {

struct EnumOptions {
  bool includeLoops = false;  // loop devices are disks of the list (a simulated machine's overlays)
};

// Every block device of /sys/block in natural order of kernel names, with `excluded` set for the
// ones that are not disks of the list (loop, ram, zram, optical, floppy, hidden paths, mmc boot areas).
std::vector<DiskFacts> EnumerateBlockDevices(const EnumOptions& options = {});

// Facts of one block device by kernel name ("sda", "loop3"); false when /sys/block has no such entry.
bool ReadBlockDevice(const std::string& kernelName, const EnumOptions& options, DiskFacts& out);

// The bus of a block device from its kernel name and its sysfs device path (the machine path the
// /sys/block link resolves to). Rules in order: loop, md, dm, USB ancestor, FireWire, NVMe (PCIe;
// fabrics transports are network disks), virtio/xen, libata, MMC/SD, SCSI transports (FC, iSCSI,
// SAS), plain SCSI. `transport` receives a short name of the route.
uint32_t BusFromSysPath(const std::string& kernelName, const std::string& sysPath, std::string& transport);

// The udev database entry of a block device (E: properties); empty when there is none.
std::map<std::string, std::string> UdevProperties(unsigned major, unsigned minor);

// Normalises an identity: trimmed, runs of blanks and unprintable bytes become one "_", only
// printable ASCII kept. May return empty.
std::string NormaliseIdentity(const std::string& raw);

// The identity key: the first non-empty of sysfs wwid, udev ID_WWN_WITH_EXTENSION, ID_SERIAL, the
// VPD page 0x80 serial, else "path:" + the sysfs path; normalised and never empty.
std::string DiskIdentityKey(const std::string& wwid, const std::map<std::string, std::string>& udev,
                            const std::string& vpdSerial, const std::string& sysPath);

// The disks of the list: every block device that is not excluded, as records whose transport is
// SG_IO on their node. Not numbered yet (MergeDiskScan numbers them).
std::vector<std::unique_ptr<clDisk>> ScanSysfsDisks(const EnumOptions& options = {});

// The disk sequence number of a node (BLKGETDISKSEQ); 0 when it cannot be read.
uint64_t DiskSequenceOfNode(const std::string& node);

}  // namespace korv
