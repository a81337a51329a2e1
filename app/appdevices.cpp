// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/appdevices.h"

#include "devices/diskidentity.h"
#include "devices/diskinuse.h"
#include "devices/sysfsenum.h"
#include "platform/rootprefix.h"

namespace korv::app {

// Feeds disks from one scan, the simulated machine's when a file was named and sysfs otherwise,
// into the registry, and carries their state changes on to the offered list and the selection.
// Init must come first, since it registers the list and its scan; Tick then settles the disk
// records the poll hands it.
AppDevices::AppDevices() = default;
AppDevices::~AppDevices() = default;

int AppDevices::Init(const std::string& machineFile, std::string& error) {
  if (!machineFile.empty()) {
    if (int rc = clSimMachine::Load(machineFile, sim_, error)) return rc;
  }
  registry_.RegisterDeviceList(&disks_, [this](clDeviceList& list) {
    MergeDiskScan(list, sim_ ? sim_->Scan() : ScanSysfsDisks());
  });
  // A simulated machine listens to kernel events only if it asks for them. When no monitor opens,
  // the source name becomes "none" and a null source is registered.
  if (!sim_ || sim_->Monitor() == "kernel") {
    auto monitor = OpenUdevMonitor(&monitorSource_);
    if (!monitor) monitorSource_ = "none";
    registry_.SetEventSource(std::move(monitor));
  }
  registry_.ScanDevices();
  return 0;
}

bool AppDevices::IsSystemDisk(const clDisk& d) const {
  if (sim_) return sim_->IsSystemDisk(d);
  DiskIdentity id;
  std::string message;
  return IdentifyDisk(UnderRoot(d.Facts().devPath), id, message) == 0 && HoldsRootFileSystem(id);
}

void AppDevices::Tick(SelectionController& selection, const std::string& sourcePreference) {
  registry_.PollDevices([&](clDevice& r) {
    if (r.Kind() != DeviceKind::Disk) return;
    clDisk& d = static_cast<clDisk&>(r);
    if (r.State() == DeviceState::Added) {
      bool system = IsSystemDisk(d);
      r.SetState(DeviceState::Seen);
      if (clFunDisk* fd = offered_.OnDiskAdded(d, system)) selection.OnDiskArrived(*fd, system, sourcePreference);
    } else if (r.State() == DeviceState::Changed) {
      r.SetState(DeviceState::Seen);
    } else if (r.State() == DeviceState::Removed) {
      // The selection lets go first, then the offered list, because both still refer to the record
      // destroyed last.
      if (clFunDisk* fd = offered_.ByDevice(&d)) selection.OnDiskRemoved(*fd);
      offered_.OnDiskRemoved(d);
      r.Owner()->Destroy(&r);  // destroys the record this callback was given
    }
  });
}

}  // namespace korv::app
