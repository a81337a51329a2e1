// SPDX-License-Identifier: GPL-3.0-or-later
// Keeping the machine from suspending while a clone copies: a logind inhibitor lock
// ("sleep:idle", mode "block") taken over the system bus and held until released.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace korv {

// One lock on sleep and idle. Acquire and Release are called on one thread.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Takes the lock for `why` (shown by the system to the user). 0 when held, else an error code
  // and `reason` (one sentence: why the machine may still suspend).
  virtual int Acquire(const std::string& why, std::string& reason) = 0;
  // Gives the lock back; nothing when none is held.
  virtual void Release() = 0;
};

// The lock of systemd-logind: org.freedesktop.login1.Manager.Inhibit("sleep:idle", "Korvanthel",
// why, "block") on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). The lock is the descriptor
// the call returns; it is held until Release or the object's end.
class LogindSleepInhibitor : public SleepInhibitor {
 public:
  LogindSleepInhibitor() = default;
  ~LogindSleepInhibitor() override;
  LogindSleepInhibitor(const LogindSleepInhibitor&) = delete;
  LogindSleepInhibitor& operator=(const LogindSleepInhibitor&) = delete;
  int Acquire(const std::string& why, std::string& reason) override;
  void Release() override;

 private:
  int fd_ = -1;
};

// Makes the inhibitor of this process: the logind one, unless a factory was set (for tests;
// nullptr restores the logind one).
using SleepInhibitorFactory = std::function<std::unique_ptr<SleepInhibitor>()>;
void SetSleepInhibitorFactory(SleepInhibitorFactory factory);
std::unique_ptr<SleepInhibitor> MakeSleepInhibitor();

// Holds a sleep lock for its scope: taken at construction, given back at destruction (every
// exit path of the scope). When no lock can be had (no system bus, no logind, refused) the work
// goes on and one information line of the clone log says so.
class SleepInhibitGuard {
 public:
  explicit SleepInhibitGuard(const std::string& why);
  SleepInhibitGuard(std::unique_ptr<SleepInhibitor> inhibitor, const std::string& why);
  ~SleepInhibitGuard();
  SleepInhibitGuard(const SleepInhibitGuard&) = delete;
  SleepInhibitGuard& operator=(const SleepInhibitGuard&) = delete;
  bool Held() const { return held_; }

 private:
  std::unique_ptr<SleepInhibitor> inhibitor_;
  bool held_ = false;
};

}  // namespace korv
