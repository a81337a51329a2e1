// SPDX-License-Identifier: GPL-3.0-or-later
// The system report "DeviceInfo.txt": a UTF-16LE text (byte-order mark, CR LF lines) written into
// the run's result folder after a clone run that logged error lines, so a failed run can be
// diagnosed from the folder alone. It lists the operating system, the user, memory, the screen,
// the processor, the firmware's SMBIOS table, network adapters, storage and USB controllers, USB
// devices, disks with their layouts and IDENTIFY data, volumes with their boot-sector parameters
// and the drive letters. It only reads; every query that fails writes its failure line and the
// report goes on. Qt-free, so the command line and the window program share it.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/netadapters.h"

namespace korv {

// The screen the window program runs on, captured by the caller (the report has no display).
struct ScreenFacts {
  bool present = false;  // false: no screen (the command line) -> "[none]" values
  int width = 0, height = 0;
  bool workAreaKnown = false;
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct ReportInputs {
  std::string version = "1.00.07";  // the program's version text
  ScreenFacts screen;
  // The simulated machine file whose disks stand in for the machine's own; empty: sysfs.
  std::string machineFile;
  // Lists the network adapters; empty: ListNetAdapters.
  std::function<int(std::vector<NetAdapter>&)> listAdapters;
};

// The whole report as UTF-16 text (byte-order mark first, CR LF line ends).
std::u16string BuildDeviceInfoText(const ReportInputs& inputs);

// Writes the report as DeviceInfo.txt into the open result folder (CreateResultFile: created
// anew, no link followed, handed to the invoking user). 0; 2 when no result folder is open; else
// the error code of the create or the write (logged once).
int WriteDeviceInfoReport(const ReportInputs& inputs);

}  // namespace korv
