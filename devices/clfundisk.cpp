// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/clfundisk.h"

#include <algorithm>

#include "devices/diskquery.h"
#include "devices/passthrough.h"

namespace korv {

namespace {

// Inner blanks stay, so " AB  1 " becomes "AB  1"; text made of blanks alone becomes empty.
std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The C string of an IDENTIFY text (it ends at the first NUL).
std::string CText(const std::string& s) { return TrimBlanks(s.substr(0, s.find('\0'))); }

}  // namespace

// Sizes come first because the policy judges them, and the policy comes before IDENTIFY because it
// decides whether a command may be sent at all. The record keeps a plain pointer to the disk, so
// the disk must outlive it.
std::unique_ptr<clFunDisk> MakeFunDisk(clDisk& disk, bool systemDisk, bool probeRefused) {
  auto f = std::make_unique<clFunDisk>();
  const DiskFacts& facts = disk.Facts();
  f->device = &disk;
  f->number = disk.GetNumber();
  f->busType = facts.bus;
  f->bytesPerSector = DiskSectorSize(disk);
  int64_t length = DiskLength(disk);
  // A failed or negative length becomes 0 in the record, while the policy below still gets the
  // signed value.
  f->length = length > 0 ? static_cast<uint64_t>(length) : 0;
  f->sectorCount = f->bytesPerSector ? f->length / f->bytesPerSector : 0;
  f->driverKey = facts.identity;

  DiskPolicyInput in;
  in.bus = facts.bus;
  in.bytesPerSector = f->bytesPerSector;
  in.length = length;
  in.systemDisk = systemDisk;
  in.removable = facts.removable;
  // The hyphen matters: "nvme-tcp" counts as a network transport, plain "nvme" does not.
  in.networkTransport = facts.bus == kBusNvme && facts.transport.rfind("nvme-", 0) == 0;
  in.hasIdentity = !f->driverKey.empty();
  DiskPolicy p = ApplyDiskPolicy(in);
  f->canBeSource = p.canBeSource;
  f->canBeTarget = p.canBeTarget;
  f->reason = p.reason;

  // IDENTIFY DEVICE through the disk's ATA route; a USB disk without one gets plain SAT.
  bool probe = probeRefused || f->canBeSource || f->canBeTarget;
  // Without a probe this stays null, and the later steps fall back to the enumeration's facts.
  std::unique_ptr<clAta> ata = probe ? OpenAtaChannel(disk) : nullptr;
  if (probe && !ata && facts.bus == kBusUsb) {
    if (auto t = disk.OpenTransport()) ata = std::make_unique<clSatAta>(std::move(t));
  }
  uint8_t id[512] = {};
  bool identified = ata && ata->Identify(id) && IdentifyValid(id);
  if (identified) {
    f->ataRoute = ata->RouteName();
    f->model = CText(IdentifyModel(id));
    f->ataSerial = CText(IdentifySerial(id));
    f->ataFirmware = CText(IdentifyFirmware(id));
    f->ataMajorVersion = IdentifyMajorVersion(id);
  }
  // LoadName must run before Name is read. This also covers a disk that answered with a blank
  // model.
  if (f->model.empty()) {
    disk.LoadName();
    f->model = disk.Name().value_or("");
  }
  if (facts.bus == kBusNvme)
    f->isSsd = true;
  else if (identified)
    f->isSsd = IdentifySolidState(id);
  else
    f->isSsd = !facts.rotational;
  return f;
}

// None means either refused or already listed; ByDevice tells the two apart.
clFunDisk* clFunDiskList::OnDiskAdded(clDisk& disk, bool systemDisk) {
  if (ByDevice(&disk)) return nullptr;
  std::unique_ptr<clFunDisk> f = MakeFunDisk(disk, systemDisk);
  if (!f->canBeSource && !f->canBeTarget) return nullptr;
  // Finds the first higher number, so adding 1 to 0, 2 lands between them. First and NextAfter
  // depend on this order.
  auto at = std::upper_bound(disks_.begin(), disks_.end(), f->number,
                             [](int n, const std::unique_ptr<clFunDisk>& d) { return n < d->number; });
  return disks_.insert(at, std::move(f))->get();
}

// Matches by address, so call it while the disk still exists. Pointers handed out for the dropped
// record become invalid.
void clFunDiskList::OnDiskRemoved(clDisk& disk) {
  disks_.erase(std::remove_if(disks_.begin(), disks_.end(),
                              [&](const std::unique_ptr<clFunDisk>& d) { return d->device == &disk; }),
               disks_.end());
}

clFunDisk* clFunDiskList::First() const { return disks_.empty() ? nullptr : disks_.front().get(); }

clFunDisk* clFunDiskList::ByNumber(int number) const {
  for (const auto& d : disks_)
    if (d->number == number) return d.get();
  return nullptr;
}

clFunDisk* clFunDiskList::ByDevice(const clDisk* disk) const {
  for (const auto& d : disks_)
    if (d->device == disk) return d.get();
  return nullptr;
}

// The number itself need not be listed: with 0, 2, 5, the one after 3 is 5, and after 5 there is
// none.
clFunDisk* clFunDiskList::NextAfter(int number) const {
  for (const auto& d : disks_)
    if (d->number > number) return d.get();
  return nullptr;
}

}  // namespace korv
