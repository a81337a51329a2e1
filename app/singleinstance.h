// SPDX-License-Identifier: GPL-3.0-or-later
// One running copy of the cloning program. The first copy holds a lock file in the private
// runtime folder "${ROOT}/run/Korvanthel/" (mode 0700) and listens there on a UNIX socket that
// accepts the requests "raise" and "close"; it also listens on an abstract-namespace socket that
// accepts only "raise", so that an unprivileged second start (before any pkexec prompt) can bring
// it to the front. Qt-free; the listening descriptors are watched by the window's event loop.
#pragma once
#include <string>

namespace korv::app {

enum class InstanceRequest { None, Raise, Close };

class InstanceGuard {
 public:
  // `name` names the lock, the socket and the abstract socket ("Korvanthel").
  explicit InstanceGuard(std::string name = "Korvanthel");
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Takes the lock and starts listening: 0; 183 when another copy holds the lock (it was asked
  // to raise itself); otherwise the error of the folder, lock or socket.
  int Acquire();
  // Descriptors to watch for a connection (-1 when not listening).
  int PathSocket() const { return pathFd_; }
  int AbstractSocket() const { return abstractFd_; }
  // Accepts one connection on `fd` (waiting up to 2 s for it) and reads its request (at most
  // 200 ms more). The abstract
  // socket answers only "raise"; anything else is refused.
  InstanceRequest Accept(int fd);

  // Asks a running copy through the abstract socket to raise itself; true when it answered.
  static bool AskToRaise(const std::string& name = "Korvanthel");

  std::string Folder() const;

 private:
  std::string name_;
  int lockFd_ = -1;
  int pathFd_ = -1;
  int abstractFd_ = -1;
};

}  // namespace korv::app
