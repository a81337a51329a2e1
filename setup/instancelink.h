// SPDX-License-Identifier: GPL-3.0-or-later
// Running instances of the product's programs, found through "${ROOT}/run/Korvanthel/":
// the cloning program listens on the socket "Korvanthel.sock" (requests "raise" and "close");
// the installer and the uninstaller each hold an flock on "<name>.lock" for their life.
#pragma once
#include <functional>
#include <string>

namespace korv::setup {

// "${ROOT}/run/Korvanthel/<name>.sock" and ".lock" (host paths).
std::string InstanceSocketPath(const std::string& name);
std::string InstanceLockPath(const std::string& name);

// Connects to the socket and sends "close". True when a listener took the request (the program
// runs); false when nobody listens (no socket, refused).
bool SendCloseRequest(const std::string& socketPath);

// True when no instance listens on the socket; otherwise sends it "close", then 20 times calls
// `pump` (pending window messages) and `sleep(50)` and returns false.
bool CloseRunningProgram(const std::string& socketPath, const std::function<void()>& pump,
                         const std::function<void(int ms)>& sleep);

// An flock on a lock file, held until destruction. Acquire makes the runtime folder (0700, root)
// when missing and returns false when another process holds the lock.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  bool Acquire(const std::string& name);
  void Release();

 private:
  int fd_ = -1;
};

// True when another process holds the lock `name`.
bool InstanceRunning(const std::string& name);

}  // namespace korv::setup
