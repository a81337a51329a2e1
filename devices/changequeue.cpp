// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/changequeue.h"

#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/rootprefix.h"

namespace korv {

namespace {

// Owns one reference to the udev context and one to the monitor, and gives both back in its
// destructor, the monitor first.
class clUdevMonitor : public clDeviceEventSource {
 public:
  clUdevMonitor(udev* u, udev_monitor* m) : udev_(u), mon_(m) {}
  ~clUdevMonitor() override {
    udev_monitor_unref(mon_);
    udev_unref(udev_);
  }
  void Drain(std::vector<DeviceEvent>& out, bool& lost) override {
    lost = false;
    for (;;) {
      // A null device can mean an empty queue or an error, and only errno tells them apart, so a
      // stale value has to be cleared before each call.
      errno = 0;
      udev_device* d = udev_monitor_receive_device(mon_);
      if (!d) {
        if (errno == ENOBUFS) {
          lost = true;
          continue;  // the queue overflowed; the rest may still be readable
        }
        break;
      }
      DeviceEvent e;
      const char* action = udev_device_get_action(d);
      std::string a = action ? action : "";
      e.action = a == "add" ? DeviceEvent::Action::Add
                 : a == "remove" ? DeviceEvent::Action::Remove
                 : a == "change" ? DeviceEvent::Action::Change
                                 : DeviceEvent::Action::Other;
      // The strings belong to the udev device, so they are copied into the event before the unref
      // below; a null one leaves its field empty.
      if (const char* s = udev_device_get_subsystem(d)) e.subsystem = s;
      if (const char* s = udev_device_get_sysname(d)) e.kernelName = s;
      if (const char* s = udev_device_get_devtype(d)) e.devType = s;
      out.push_back(e);
      udev_device_unref(d);
    }
  }
  int Fd() const override { return udev_monitor_get_fd(mon_); }

 private:
  udev* udev_;
  udev_monitor* mon_;
};

}  // namespace

// Ownership of u and m passes to the returned object at the very end, so each failure before that
// releases what has been opened so far.
std::unique_ptr<clDeviceEventSource> OpenUdevMonitor(std::string* sourceName) {
  udev* u = udev_new();
  if (!u) return nullptr;
  const char* name = ::access(UnderRoot("/run/udev/control").c_str(), F_OK) == 0 ? "udev" : "kernel";
  if (sourceName) *sourceName = name;
  udev_monitor* m = udev_monitor_new_from_netlink(u, name);
  if (!m) {
    udev_unref(u);
    return nullptr;
  }
  // The filters are set before receiving is enabled, so events of other subsystems do not get into
  // the queue first.
  udev_monitor_filter_add_match_subsystem_devtype(m, "block", nullptr);
  udev_monitor_filter_add_match_subsystem_devtype(m, "usb", nullptr);
  if (udev_monitor_enable_receiving(m) < 0) {
    udev_monitor_unref(m);
    udev_unref(u);
    return nullptr;
  }
  // The socket is non-blocking already; receive_device returns none when nothing is queued.
  return std::make_unique<clUdevMonitor>(u, m);
}

// The registry keeps the plain pointer and does not own the list, which must stay alive as long as
// it is registered.
bool DeviceRegistry::RegisterDeviceList(clDeviceList* list, Scanner scanner) {
  if (!list || lists_.size() >= static_cast<size_t>(kMaxLists)) return false;
  lists_.push_back({list, std::move(scanner)});
  return true;
}

// Scans at once and cancels a pending rescan, which this scan makes needless.
void DeviceRegistry::ScanDevices() {
  pending_ = false;
  countdown_ = 0;
  for (Entry& e : lists_)
    if (e.scanner) e.scanner(*e.list);
}

// Each call starts the countdown again, so a burst of events ends in one rescan. From 10, ten
// ticks count down to 0 and the eleventh scans, about 1.1 s after the last request at 100 ms a
// tick.
void DeviceRegistry::RequestRescan() {
  pending_ = true;
  countdown_ = kRescanTicks;
}

void DeviceRegistry::HandleEvent(const DeviceEvent& event) {
  if (event.subsystem != "block" && event.subsystem != "usb") return;
  if (event.action == DeviceEvent::Action::Other) return;
  if (event.action == DeviceEvent::Action::Remove && event.subsystem == "block") {
    // A known disk that goes away is marked at once, without the countdown; the application's
    // callback sees it at the next tick and destroys the record.
    bool known = false;
    for (Entry& e : lists_) {
      if (e.list->Kind() != DeviceKind::Disk) continue;
      for (clDevice* r : e.list->Records()) {
        // A record already marked removed must not count as known, or the removal of a newer disk
        // with the same name could end without a rescan.
        if (r->State() == DeviceState::Removed) continue;
        if (static_cast<clDisk*>(r)->Facts().name == event.kernelName) {
          r->SetState(DeviceState::Removed);
          known = true;
        }
      }
    }
    // A removed partition matches no disk name, so it does not stop here and leads to a rescan.
    if (known) return;
  }
  RequestRescan();
}

void DeviceRegistry::QueueEvents() {
  if (!source_) return;
  bool lost = false;
  source_->Drain(queued_, lost);
  // The flag is kept until DrainEvents takes it, so a loss seen in one call is not erased by a
  // later call without one.
  queuedLost_ = queuedLost_ || lost;
}

void DeviceRegistry::DrainEvents() {
  QueueEvents();
  std::vector<DeviceEvent> events;
  // Takes the whole batch and leaves the queue empty before the first event is handled.
  events.swap(queued_);
  const bool lost = queuedLost_;
  queuedLost_ = false;
  for (const DeviceEvent& e : events) HandleEvent(e);
  if (lost) RequestRescan();
}

void DeviceRegistry::PollDevices(const std::function<void(clDevice&)>& callback) {
  if (lists_.empty()) return;
  if (pending_) {
    if (countdown_ > 0) {
      --countdown_;
    } else {
      // Cleared before the scanners run, so a rescan requested during the scan stays pending.
      pending_ = false;
      for (Entry& e : lists_)
        if (e.scanner) e.scanner(*e.list);
    }
  } else {
    for (Entry& e : lists_) e.list->ForEach(callback);
  }
  // Runs after the scan or the callbacks, so what these events change is seen from the next tick
  // on.
  DrainEvents();
}

clDeviceList* DeviceRegistry::FindDeviceList(DeviceKind kind) const {
  for (const Entry& e : lists_)
    if (e.list->Kind() == kind) return e.list;
  return nullptr;
}

// Matches the found disks against the live records, appends the unmatched ones and then marks the
// live records nobody matched. live is filled before the first append, so a new record cannot be
// marked removed in the same pass.
std::vector<clDisk*> MergeDiskScan(clDeviceList& list, std::vector<std::unique_ptr<clDisk>> found) {
  std::vector<clDisk*> live;
  int nextNumber = 0;
  for (clDevice* r : list.Records()) {
    // Removed records count as well, so a number is not given out again while its old record is
    // still listed: with 0 live and 1 removed, a new disk gets 2.
    nextNumber = std::max(nextNumber, r->GetNumber() + 1);
    if (r->State() != DeviceState::Removed && r->Kind() == DeviceKind::Disk) live.push_back(static_cast<clDisk*>(r));
  }
  std::vector<bool> kept(live.size(), false);
  std::vector<clDisk*> added;
  for (auto& f : found) {
    const DiskFacts& nf = f->Facts();
    bool matched = false;
    for (size_t i = 0; i < live.size(); ++i) {
      const DiskFacts& of = live[i]->Facts();
      // All four values must agree. A disk plugged in again under the same name but with another
      // diskSeq gets a new record, and the old one is marked removed. kept lets each record match
      // only once.
      if (!kept[i] && of.name == nf.name && of.sysPath == nf.sysPath && of.identity == nf.identity &&
          of.diskSeq == nf.diskSeq) {
        kept[i] = true;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // A number set by the scan is respected; the next free one is given only when it is negative.
    if (f->GetNumber() < 0) f->SetNumber(nextNumber);
    nextNumber = std::max(nextNumber, f->GetNumber() + 1);
    added.push_back(static_cast<clDisk*>(list.Append(std::move(f))));
  }
  for (size_t i = 0; i < live.size(); ++i)
    if (!kept[i]) live[i]->SetState(DeviceState::Removed);
  return added;
}

}  // namespace korv
