// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/diskpolicy.h"

#include <cstdio>

#include "devices/cldevice.h"

namespace korv {

// The first rule that applies decides and returns. Both flags start out false, so a refusal only
// has to fill in the reason, which RoleText later puts into words. The remaining functions format
// sizes and list entries and add up the space a target needs; none of them keeps state.
DiskPolicy ApplyDiskPolicy(const DiskPolicyInput& in) {
  DiskPolicy p;
  if (in.bus == kBusUsb && in.removable) {
    p.reason = "bus USB (removable)";
    return p;
  }
  if (in.length <= 0) {
    p.reason = "no medium";
    return p;
  }
  if (!in.hasIdentity) {
    p.reason = "no identity";
    return p;
  }
  if (in.bytesPerSector != 512) {
    p.reason = std::to_string(in.bytesPerSector) + "-byte sectors";
    return p;
  }
  // This stands after the sector test, so a system disk with 4096-byte sectors is refused
  // outright, and before the bus switch, so a bus refused there can still be a source.
  if (in.systemDisk) {
    p.canBeSource = true;
    p.reason = "system disk";
    return p;
  }
  switch (in.bus) {
    case kBusScsi:
    case kBusAta:
    case kBusRaid:
    case kBusSata:
      p.canBeSource = p.canBeTarget = true;
      return p;
    case kBusNvme:
      if (in.networkTransport) {
        p.reason = "bus Nvme over a network transport";
        return p;
      }
      p.canBeSource = p.canBeTarget = true;
      return p;
    default:
      p.reason = std::string("bus ") + BusTypeName(in.bus);
      return p;
  }
}

std::string RoleText(const DiskPolicy& p) {
  if (p.canBeSource && p.canBeTarget) return "source, target";
  if (p.canBeSource) return "source only (" + p.reason + ")";
  if (p.canBeTarget) return "target only (" + p.reason + ")";
  return "refused: " + p.reason;
}

std::string SizeText(uint64_t bytes) {
  char buf[64];
  if (bytes == 0) return "0 Byte";
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu Bytes", static_cast<unsigned long long>(bytes));
    return buf;
  }
  static const char kUnits[] = {'K', 'M', 'G', 'T'};
  float v = static_cast<float>(bytes) / 1024.0f;
  int unit = 0;
  // T is the last unit, so larger values just grow: 2^50 bytes give "1024T". Rounding happens
  // after the unit is chosen, so 1048575 bytes stay below 1024 K here and print as "1024K".
  while (unit < 3 && v >= 1024.0f) {
    v /= 1024.0f;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%.f%c", static_cast<double>(v), kUnits[unit]);
  return buf;
}

std::string DiskItemText(int number, uint64_t length, const std::string& model) {
  std::string s = "Disk " + std::to_string(number) + " - " + SizeText(length) + " / " + model;
  // The text starts with "Disk", so in practice the trim removes blanks that pad the end of the
  // model.
  size_t b = s.find_first_not_of(' ');
  size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

uint64_t RequiredTargetSize(const std::vector<uint64_t>& sizes) {
  uint64_t sum = 0;
  for (uint64_t s : sizes) sum += s;
  return sum ? sum + 0x800000 : 0;
}

}  // namespace korv
