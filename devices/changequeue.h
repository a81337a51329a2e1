// SPDX-License-Identifier: GPL-3.0-or-later
// The device registry: the registered device lists, the change events that feed them and the
// rescan countdown polled from the 100 ms timer. All calls on one thread (the window thread, or
// the command's main thread).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/cldevice.h"

namespace korv {

// One change event of the machine's devices.
struct DeviceEvent {
  enum class Action { Add, Change, Remove, Other };
  Action action = Action::Other;
  std::string subsystem;  // "block" or "usb"
  std::string kernelName; // "sda"
  std::string devType;    // "disk", "partition", "usb_device", ...
};

// A source of device events (the udev monitor, or a fake in tests).
class clDeviceEventSource {
 public:
  virtual ~clDeviceEventSource() = default;
  // Takes every event that arrived since the last call, without waiting. Sets `lost` when events
  // were dropped (the socket buffer overflowed), which asks for a rescan.
  virtual void Drain(std::vector<DeviceEvent>& out, bool& lost) = 0;
  // The descriptor that becomes readable when events arrive (an event loop watches it); -1 when
  // the source has none.
  virtual int Fd() const { return -1; }
};

// The libudev monitor of the block and usb subsystems: the "udev" source when udevd runs
// (/run/udev/control exists under the root prefix), else the "kernel" source. None on failure.
std::unique_ptr<clDeviceEventSource> OpenUdevMonitor(std::string* sourceName = nullptr);

class DeviceRegistry {
 public:
  static constexpr int kMaxLists = 10;
  static constexpr int kRescanTicks = 10;
  // Rescans one list: adds records for new devices, marks removed the ones that vanished.
  using Scanner = std::function<void(clDeviceList&)>;

  // Registers a list with its scanner; false once kMaxLists lists are registered.
  bool RegisterDeviceList(clDeviceList* list, Scanner scanner);
  void SetEventSource(std::unique_ptr<clDeviceEventSource> source) { source_ = std::move(source); }

  // First enumeration of every registered list, in registration order.
  void ScanDevices();
  // Handles one event: a removal of a known disk marks its record removed at once; every other
  // add/change/remove of a block or usb device asks for a rescan.
  void HandleEvent(const DeviceEvent& event);
  // Sets the pending flag and (re)starts the countdown at 10 ticks.
  void RequestRescan();
  // One timer tick: when a rescan is pending, counts down or rescans (no callbacks on that tick);
  // otherwise calls callback for every record of every list, which may destroy the record it is
  // given. Then drains the event source, so an event is acted on at the next tick.
  void PollDevices(const std::function<void(clDevice&)>& callback);

  // The event source's descriptor, or -1: a window's event loop watches it and calls QueueEvents
  // when it is readable.
  int EventFd() const { return source_ ? source_->Fd() : -1; }
  // Reads the events that have arrived into the queue without acting on them; the next tick acts
  // on them (records change on ticks only).
  void QueueEvents();
  size_t QueuedEvents() const { return queued_.size(); }

  clDeviceList* FindDeviceList(DeviceKind kind) const;
  bool RescanPending() const { return pending_; }
  int Countdown() const { return countdown_; }
  size_t ListCount() const { return lists_.size(); }

 private:
  struct Entry {
    clDeviceList* list;
    Scanner scanner;
  };
  void DrainEvents();
  std::vector<Entry> lists_;
  std::unique_ptr<clDeviceEventSource> source_;
  std::vector<DeviceEvent> queued_;
  bool queuedLost_ = false;
  bool pending_ = false;
  int countdown_ = 0;
};

// Brings a disk list up to date with a fresh enumeration: a record whose kernel name, identity and
// disk sequence number all match a found disk is kept (with its number and cached facts); a found
// disk without such a record is appended (state added, next free number); a record without a found
// disk is marked removed. Returns the appended records.
std::vector<clDisk*> MergeDiskScan(clDeviceList& list, std::vector<std::unique_ptr<clDisk>> found);

}  // namespace korv
