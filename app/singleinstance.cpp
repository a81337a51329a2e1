// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/singleinstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/errors.h"
#include "platform/rootprefix.h"

namespace korv::app {

namespace {

// Keeps one copy of the program running by holding an flock on a lock file in a private folder.
// Acquire checks the folder, takes the lock and only then opens the sockets; a start that finds
// the lock taken sends "raise" to the holder instead. Ask is the client half of that exchange and
// Accept the server half: one short word, answered by "ok". After a successful Acquire the
// descriptors stay open until the destructor, since the lock lasts no longer than its descriptor.
constexpr int kAlreadyRunning = 183;

// The address of a path socket or (abstract = true) of "\0<name>.raise".
socklen_t MakeAddress(sockaddr_un& a, const std::string& text, bool abstract) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  size_t offset = abstract ? 1 : 0;
  size_t n = std::min(text.size(), sizeof(a.sun_path) - 1 - offset);
  std::memcpy(a.sun_path + offset, text.data(), n);
  // An abstract name is exactly the bytes counted, so its length leaves out the terminator that a
  // path includes: "Korvanthel.raise" gives 2 + 1 + 16 = 19.
  return socklen_t(offsetof(sockaddr_un, sun_path) + offset + n + (abstract ? 0 : 1));
}

// Sends a request and waits for "ok"; true when answered.
bool Ask(const sockaddr_un& a, socklen_t len, const char* request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0 &&
      write(fd, request, std::strlen(request)) == ssize_t(std::strlen(request))) {
    pollfd p{fd, POLLIN, 0};
    char answer[4] = {};
    // A peer that hangs up without answering also wakes poll, but read then returns 0 and the
    // result is false.
    ok = poll(&p, 1, 2000) == 1 && read(fd, answer, 2) == 2 && std::memcmp(answer, "ok", 2) == 0;
  }
  close(fd);
  return ok;
}

int Listen(const sockaddr_un& a, socklen_t len) {
  // Non-blocking, so accept4 in Accept cannot hang when a client goes away between poll and
  // accept.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

InstanceGuard::InstanceGuard(std::string name) : name_(std::move(name)) {}

InstanceGuard::~InstanceGuard() {
  // The socket file goes while the lock is still held; once the lock is released, this unlink
  // could remove the socket of a new copy.
  if (pathFd_ >= 0) {
    close(pathFd_);
    unlink((Folder() + "/" + name_ + ".sock").c_str());
  }
  if (abstractFd_ >= 0) close(abstractFd_);
  if (lockFd_ >= 0) close(lockFd_);
}

std::string InstanceGuard::Folder() const { return UnderRoot("/run/" + name_); }

int InstanceGuard::Acquire() {
  const std::string folder = Folder();
  mkdir(UnderRoot("/run").c_str(), 0755);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoToCode(errno);
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link fails S_ISDIR. Any group or other permission
  // bit refuses the folder: 0755 & 077 is 055.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077))
    return 5;  // not our private folder
  lockFd_ = open((folder + "/" + name_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) return ErrnoToCode(errno);
  sockaddr_un a;
  const std::string path = folder + "/" + name_ + ".sock";
  socklen_t len = MakeAddress(a, path, false);
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    close(lockFd_);
    lockFd_ = -1;
    Ask(a, len, "raise");
    return kAlreadyRunning;
  }
  unlink(path.c_str());  // left by a copy that ended without cleaning up; we hold the lock
  pathFd_ = Listen(a, len);
  if (pathFd_ < 0) return ErrnoToCode(errno);
  len = MakeAddress(a, name_ + ".raise", true);
  abstractFd_ = Listen(a, len);  // optional: a second start then just meets the lock
  return 0;
}

InstanceRequest InstanceGuard::Accept(int fd) {
  pollfd l{fd, POLLIN, 0};
  if (fd < 0 || poll(&l, 1, 2000) != 1) return InstanceRequest::None;
  int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return InstanceRequest::None;
  char buf[16] = {};
  pollfd p{c, POLLIN, 0};
  ssize_t n = poll(&p, 1, 200) == 1 ? read(c, buf, sizeof buf - 1) : -1;
  InstanceRequest r = InstanceRequest::None;
  if (n == 5 && std::memcmp(buf, "raise", 5) == 0) r = InstanceRequest::Raise;
  // The abstract name has no file permissions, so "close" counts only on the socket inside the
  // 0700 folder.
  if (fd == pathFd_ && n == 5 && std::memcmp(buf, "close", 5) == 0) r = InstanceRequest::Close;
  if (r != InstanceRequest::None) (void)!write(c, "ok", 2);
  close(c);
  return r;
}

bool InstanceGuard::AskToRaise(const std::string& name) {
  sockaddr_un a;
  socklen_t len = MakeAddress(a, name + ".raise", true);
  return Ask(a, len, "raise");
}

}  // namespace korv::app
