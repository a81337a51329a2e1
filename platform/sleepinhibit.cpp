// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/sleepinhibit.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

namespace {

// Takes a sleep lock for the length of a scope and reports through the log when none can be had.
// SleepInhibitGuard gets an inhibitor from MakeSleepInhibitor, which asks the process-wide factory
// first and falls back to logind. The lock lives as long as a descriptor is open, so closing it is
// the whole release. g_factory is shared between threads and is touched under g_factoryMutex.
std::mutex g_factoryMutex;
SleepInhibitorFactory g_factory;

// A method call that gets no answer (a hung bus) must not hold up the clone for long.
constexpr uint64_t kCallTimeoutUsec = 5 * 1000 * 1000;

}  // namespace

LogindSleepInhibitor::~LogindSleepInhibitor() { Release(); }

int LogindSleepInhibitor::Acquire(const std::string& why, std::string& reason) {
  // A second Acquire drops the earlier lock first; otherwise its descriptor would be overwritten
  // and stay open.
  Release();
  reason.clear();
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    reason = "no system bus";
    return ErrnoToCode(-r);
  }
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // sd-bus returns a negative errno on failure, hence the -r passed to ErrnoToCode.
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "sleep:idle", "Korvanthel", why.c_str(), "block");
  if (r < 0) {
    reason = error.message ? error.message : (error.name ? error.name : "the call to logind failed");
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return ErrnoToCode(-r);
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  if (r >= 0) {
    // The descriptor belongs to the message; the lock is our own duplicate.
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) r = -errno;
  }
  // Unreferencing the reply closes its descriptor, so the duplicate must exist by now.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (r < 0) {
    reason = "logind answered without a lock";
    return ErrnoToCode(-r);
  }
  return 0;
}

void LogindSleepInhibitor::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SetSleepInhibitorFactory(SleepInhibitorFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

std::unique_ptr<SleepInhibitor> MakeSleepInhibitor() {
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    // The factory runs with the mutex held, so it must not call SetSleepInhibitorFactory or
    // MakeSleepInhibitor itself.
    if (g_factory) return g_factory();
  }
  return std::make_unique<LogindSleepInhibitor>();
}

SleepInhibitGuard::SleepInhibitGuard(const std::string& why) : SleepInhibitGuard(MakeSleepInhibitor(), why) {}

SleepInhibitGuard::SleepInhibitGuard(std::unique_ptr<SleepInhibitor> inhibitor, const std::string& why)
    : inhibitor_(std::move(inhibitor)) {
  // A null inhibitor leaves held_ false and logs nothing.
  if (!inhibitor_) return;
  std::string reason;
  held_ = inhibitor_->Acquire(why, reason) == 0;
  if (!held_) LogText("The machine may suspend during the copy (no sleep lock: " + reason + ")");
}

SleepInhibitGuard::~SleepInhibitGuard() {
  if (held_) inhibitor_->Release();
}

}  // namespace korv
