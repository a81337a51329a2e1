// SPDX-License-Identifier: GPL-3.0-or-later
#include "setup/instancelink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/rootprefix.h"
#include "setup/setupfiles.h"
#include "setup/setupplaces.h"

namespace korv::setup {

namespace {

// Returns a connected descriptor that the caller must close, or -1.
int ConnectTo(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below that of sun_path, so that the zeroed structure leaves a terminating
  // null after the copied path.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, and SendCloseRequest needs the reason why connect failed.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int OpenLockFile(const std::string& name) {
  MakeSystemFolder(FolderOf(kRuntimeFolder));
  const std::string folder = UnderRoot(kRuntimeFolder);
  // The umask can take bits from the mkdir mode, so a new folder is set to 0700 explicitly; an
  // existing one keeps its mode.
  if (::mkdir(folder.c_str(), 0700) == 0) ::chmod(folder.c_str(), 0700);
  // O_NOFOLLOW refuses a symbolic link in place of the lock file. O_CLOEXEC matters because a
  // child that inherited the descriptor would keep the lock alive.
  return ::open(InstanceLockPath(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

std::string InstanceSocketPath(const std::string& name) {
  return UnderRoot(std::string(kRuntimeFolder) + "/" + name + ".sock");
}

std::string InstanceLockPath(const std::string& name) {
  return UnderRoot(std::string(kRuntimeFolder) + "/" + name + ".lock");
}

bool SendCloseRequest(const std::string& socketPath) {
  // The listener may use datagram-like or stream sockets; try the sequenced kind first.
  int fd = ConnectTo(socketPath, SOCK_SEQPACKET);
  // These two errors mean a mismatch of socket type, so only they are worth a second try as a
  // stream.
  if (fd < 0 && (errno == EPROTOTYPE || errno == EPROTONOSUPPORT)) fd = ConnectTo(socketPath, SOCK_STREAM);
  if (fd < 0) return false;
  static const char request[] = "close";
  ssize_t n;
  // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
  // would end this process.
  do n = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  return true;
}

bool CloseRunningProgram(const std::string& socketPath, const std::function<void()>& pump,
                         const std::function<void(int ms)>& sleep) {
  // No connection means that nobody is listening, so there is nothing to wait for.
  if (!SendCloseRequest(socketPath)) return true;
  for (int i = 0; i < 20; ++i) {
    if (pump) pump();
    if (sleep) sleep(50);
  }
  return false;
}

InstanceLock::~InstanceLock() { Release(); }

bool InstanceLock::Acquire(const std::string& name) {
  // A lock held by this object would conflict with the new descriptor, even within one process, so
  // it is dropped first.
  Release();
  int fd = OpenLockFile(name);
  if (fd < 0) return false;
  // Does not wait: a lock held elsewhere makes this fail at once.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void InstanceLock::Release() {
  // Closing the descriptor drops the lock; the file itself stays.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Probes without creating the file, so a missing lock file counts as not running. The shared lock
// keeps two simultaneous probes from taking each other for the program.
bool InstanceRunning(const std::string& name) {
  int fd = ::open(InstanceLockPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace korv::setup
