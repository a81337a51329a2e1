// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/cldevice.h"

#include <strings.h>

#include <map>
#include <mutex>

#include "devices/passthrough.h"

namespace korv {

namespace {

struct BusName {
  uint32_t code;
  const char* name;
};
constexpr BusName kBusNames[] = {
    {kBusUnknown, "Unknown"}, {kBusScsi, "SCSI"},   {kBusAtapi, "ATAPI"},  {kBusAta, "ATA"},
    {kBus1394, "1394"},       {kBusSsa, "SSA"},     {kBusFibre, "Fibre"},  {kBusUsb, "USB"},
    {kBusRaid, "RAID"},       {kBusIscsi, "iSCSI"}, {kBusSas, "SAS"},      {kBusSata, "SATA"},
    {kBusSd, "SD"},           {kBusMmc, "MMC"},     {kBusVirtual, "Virtual"},
    {kBusFileBackedVirtual, "FileBackedVirtual"},   {kBusSpaces, "Spaces"}, {kBusNvme, "Nvme"},
};

}  // namespace

// A code missing from the table gives "Unknown", the same text as kBusUnknown.
const char* BusTypeName(uint32_t bus) {
  for (const BusName& b : kBusNames)
    if (b.code == bus) return b.name;
  return "Unknown";
}

// Ignores case, so "usb" and "USB" both give kBusUsb. An unlisted name returns false and leaves
// bus untouched, while "Unknown" is itself listed and succeeds.
bool ParseBusType(const std::string& name, uint32_t& bus) {
  for (const BusName& b : kBusNames) {
    if (strcasecmp(b.name, name.c_str()) == 0) {
      bus = b.code;
      return true;
    }
  }
  return false;
}

clDisk::clDisk(DiskFacts facts) : clDevice(DeviceKind::Disk), facts_(std::move(facts)) {
  SetPath(facts_.devPath);
  // The node number comes from the sysfs path; without one the device path takes its place, so
  // that disks lacking a sysfs path do not all share the number of the empty string.
  SetDevNode(DevNodeOf(facts_.sysPath.empty() ? facts_.devPath : facts_.sysPath));
}

// Keeps a name that is already set. Otherwise it joins vendor and model with a space, or uses
// whichever is present; with neither, the name stays unset.
void clDisk::LoadName() {
  if (Name()) return;
  std::string text;
  if (!facts_.vendor.empty() && !facts_.model.empty())
    text = facts_.vendor + " " + facts_.model;
  else
    text = facts_.vendor.empty() ? facts_.model : facts_.vendor;
  if (!text.empty()) SetName(text);
}

// Gives null when no factory is set, so a caller has to test the result.
std::unique_ptr<clScsiTransport> clDisk::OpenTransport() const {
  if (transportFactory_) return transportFactory_(facts_);
  return nullptr;
}

// The list takes ownership and returns a plain pointer, valid until the record is destroyed. The
// state becomes Added whatever it was before.
clDevice* clDeviceList::Append(std::unique_ptr<clDevice> record) {
  record->owner_ = this;
  record->state_ = DeviceState::Added;
  records_.push_back(std::move(record));
  return records_.back().get();
}

// Erasing the entry also deletes the record, so other pointers to it dangle afterwards. A record
// that is not in this list is ignored.
void clDeviceList::Destroy(clDevice* record) {
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->get() == record) {
      records_.erase(it);
      return;
    }
  }
}

void clDeviceList::ForEach(const std::function<void(clDevice&)>& f) {
  for (auto it = records_.begin(); it != records_.end();) {
    auto next = std::next(it);  // read before the call: the callback may destroy *it
    f(**it);
    it = next;
  }
}

// Like the two searches below, passes over removed records, which stay listed until they are
// destroyed; a new device with the same key is found instead.
clDevice* clDeviceList::FindByDevNode(uint32_t devNode) const {
  for (const auto& r : records_)
    if (r->State() != DeviceState::Removed && r->DevNode() == devNode) return r.get();
  return nullptr;
}

clDevice* clDeviceList::FindByPath(const std::string& path) const {
  for (const auto& r : records_) {
    const std::string* p = r->GetPath();
    if (r->State() != DeviceState::Removed && p && *p == path) return r.get();
  }
  return nullptr;
}

clDisk* clDeviceList::FindDiskByNumber(int number) const {
  for (const auto& r : records_)
    if (r->State() != DeviceState::Removed && r->Kind() == DeviceKind::Disk && r->GetNumber() == number)
      return static_cast<clDisk*>(r.get());
  return nullptr;
}

// A snapshot of plain pointers in list order, removed records included; callers test the state
// themselves.
std::vector<clDevice*> clDeviceList::Records() const {
  std::vector<clDevice*> out;
  for (const auto& r : records_) out.push_back(r.get());
  return out;
}

// Gives each distinct path a number in order of first use: the first gets 1, the next 2, and a
// repeated path its old number. Entries are not erased, so a number holds for the life of the
// process but not across runs. The lock guards the shared map.
uint32_t DevNodeOf(const std::string& sysPath) {
  static std::mutex lock;
  static std::map<std::string, uint32_t> ids;
  std::lock_guard<std::mutex> guard(lock);
  auto it = ids.find(sysPath);
  if (it != ids.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(ids.size()) + 1;
  ids.emplace(sysPath, id);
  return id;
}

// Walks both names in step, one run of digits or non-digits at a time, and the first differing run
// decides. For "sda2" and "sda10" the runs "sda" are equal, then "2" is shorter than "10", so
// "sda2" comes first.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    bool da = isDigit(a[i]), db = isDigit(b[j]);
    size_t ei = i, ej = j;
    while (ei < a.size() && isDigit(a[ei]) == da) ++ei;
    while (ej < b.size() && isDigit(b[ej]) == db) ++ej;
    std::string ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
    if (da && db) {
      // Numeric runs: strip leading zeros, then the shorter number is smaller.
      size_t za = ra.find_first_not_of('0'), zb = rb.find_first_not_of('0');
      // A run of zeros becomes empty, so "0" and "00" are equal and both sort before "1". With the
      // zeros gone, length decides first and digit order second, without a conversion that could
      // overflow.
      std::string na = za == std::string::npos ? "" : ra.substr(za);
      std::string nb = zb == std::string::npos ? "" : rb.substr(zb);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
    } else if (da != db) {
      return da;  // a number sorts before letters
    } else if (ra != rb) {
      // Letter runs of one family ("sdb", "sdaa") follow the kernel's naming: shorter first.
      if (ra[0] == rb[0] && ra.size() != rb.size()) return ra.size() < rb.size();
      return ra < rb;
    }
    i = ei;
    j = ej;
  }
  // One name has run out: the one with less left is smaller, so "sda" comes before "sda1". Equal
  // names give false both ways, as a sort's comparison must.
  return a.size() - i < b.size() - j;
}

}  // namespace korv
