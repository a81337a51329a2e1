// SPDX-License-Identifier: GPL-3.0-or-later
// The cloning program's device side: the machine (the real one through sysfs, or a simulated
// machine file), the disk list with its change registry and the offered-disk list the selection
// uses. Qt-free; window thread only. The udev monitor's descriptor is handed to the window's event
// loop, which only drains it into the registry; records change on ticks only.
#pragma once
#include <memory>
#include <string>

#include "app/clonegrouputil.h"
#include "devices/changequeue.h"
#include "devices/cldevice.h"
#include "devices/clfundisk.h"
#include "devices/simmachine.h"

namespace korv::app {

class AppDevices {
 public:
  AppDevices();
  ~AppDevices();
  AppDevices(const AppDevices&) = delete;
  AppDevices& operator=(const AppDevices&) = delete;

  // Loads the simulated machine named by `machineFile` (empty: the real machine), registers the
  // disk list, opens the change monitor (unless the machine says Monitor=none) and runs the first
  // enumeration. Returns 0, or 2 with `error` set when the machine file is bad.
  int Init(const std::string& machineFile, std::string& error);

  // One 100 ms tick outside a run: new disks are offered to the selection (automatic source),
  // removed ones leave it first and are then destroyed.
  void Tick(SelectionController& selection, const std::string& sourcePreference);

  // True when the disk holds the running system (the simulated machine says so, or its root mount).
  bool IsSystemDisk(const clDisk& d) const;
  clFunDiskList& Offered() { return offered_; }
  DeviceRegistry& Registry() { return registry_; }
  clDeviceList& Disks() { return disks_; }
  const clSimMachine* Machine() const { return sim_.get(); }
  // "udev", "kernel" or "none".
  const std::string& MonitorSource() const { return monitorSource_; }

 private:
  std::unique_ptr<clSimMachine> sim_;
  clDeviceList disks_{DeviceKind::Disk};
  DeviceRegistry registry_;
  clFunDiskList offered_;
  std::string monitorSource_ = "none";
};

}  // namespace korv::app
