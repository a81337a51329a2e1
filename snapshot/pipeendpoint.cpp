// SPDX-License-Identifier: GPL-3.0-or-later
#include "snapshot/pipeendpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/errors.h"
#include "snapshot/pipeprotocol.h"

namespace korv {

namespace {

// Carries messages over a local record socket, with one reader thread per endpoint. Listen and
// Connect set up buffer and flags and then start the thread, which loops over ReadReady, hands
// received bytes to onData and reports the peer's departure. The listening loop goes back to
// accepting after that, while the connecting loop ends. Atomic descriptors and flags link the
// threads: stop_ ends the loops and the waits in Write, and -1 in connFd_ means no peer. Close
// joins the thread before it releases sockets and buffer.
constexpr int kPollMs = 10;
constexpr int kAccessDenied = 5;
constexpr int kNameTooLong = 206;

int MakeAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A filesystem name only: an empty name or a leading NUL would reach the abstract namespace.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return kBadParameter;
  // The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, the longest name is
  // 107.
  if (path.size() >= sizeof addr.sun_path) return kNameTooLong;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return 0;
}

bool PeerCredentials(int fd, pid_t& pid, uid_t& uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  pid = cred.pid;
  uid = cred.uid;
  return true;
}

void CloseFd(std::atomic<int>& fd) {
  // The exchange hands the old descriptor to one caller alone, so it cannot be closed twice.
  int old = fd.exchange(-1);
  if (old >= 0) ::close(old);
}

}  // namespace

int PreparePipeFolder(const std::string& hostFolder, bool create) {
  if (create && ::mkdir(hostFolder.c_str(), 0700) != 0 && errno != EEXIST) return LastErrorCode();
  struct stat st;
  if (::lstat(hostFolder.c_str(), &st) != 0) return LastErrorCode();
  // A folder that already existed passes mkdir's EEXIST and is judged here. Mode 0750, for
  // example, leaves 050 after the mask and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) return kAccessDenied;
  return 0;
}

PipeEndpoint::PipeEndpoint() = default;

PipeEndpoint::~PipeEndpoint() {
  // The reader thread ends before the callbacks are dropped: the owner is going away and must not
  // hear of the disconnect.
  if (thread_.joinable()) {
    stop_.store(true);
    thread_.join();
  }
  // With the callback gone, the ReportDisconnect inside Close has nothing to call.
  onDisconnect = nullptr;
  Close();
}

int PipeEndpoint::Listen(const std::string& socketPath) {
  if (IsOpen()) return 0;
  sockaddr_un addr;
  socklen_t len = 0;
  int r = MakeAddress(socketPath, addr, len);
  if (r != 0) return r;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return LastErrorCode();
  struct stat st;
  // Removes a leftover socket, since bind fails on an existing name; a file of another type is
  // left alone and makes bind fail.
  if (::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) {
    r = LastErrorCode();
    ::close(fd);
    return r;
  }
  ::chmod(socketPath.c_str(), 0600);
  buffer_.assign(pipe::kMaxMessage, 0);
  pending_ = 0;
  socketPath_ = socketPath;
  listenFd_.store(fd);
  // The state is reset before the thread starts, as the loop would end at once on a stop_ left
  // over from an earlier Close.
  stop_.store(false);
  result_.store(0);
  disconnectReported_.store(false);
  thread_ = std::thread([this] { ListenLoop(); });
  return 0;
}

int PipeEndpoint::Connect(const std::string& socketPath, const PeerFn& acceptServer) {
  if (IsOpen()) return 0;
  sockaddr_un addr;
  socklen_t len = 0;
  int r = MakeAddress(socketPath, addr, len);
  if (r != 0) return r;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastErrorCode();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    r = LastErrorCode();
    ::close(fd);
    return r;
  }
  pid_t pid = 0;
  uid_t uid = 0;
  if (!PeerCredentials(fd, pid, uid) || (acceptServer && !acceptServer(pid, uid))) {
    ::close(fd);
    return kAccessDenied;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  buffer_.assign(pipe::kMaxMessage, 0);
  pending_ = 0;
  connFd_.store(fd);
  stop_.store(false);
  result_.store(0);
  disconnectReported_.store(false);
  // Runs before the thread exists, so onData cannot arrive ahead of it.
  if (onConnect) onConnect();
  thread_ = std::thread([this] { ConnectLoop(); });
  return 0;
}

void PipeEndpoint::ReportDisconnect() {
  // The exchange limits this to one call per connection, whether the reader loop or Close gets
  // here first.
  if (!disconnectReported_.exchange(true) && onDisconnect) onDisconnect();
}

int PipeEndpoint::ReadReady() {
  const int fd = connFd_.load();
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int pr = ::poll(&p, 1, kPollMs);
  if (pr < 0) return errno == EINTR ? 0 : LastErrorCode();
  if (pr == 0) return 0;
  // The size of the next record, whatever the buffer's size (SEQPACKET would truncate it).
  ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (size < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN) return 1;
    return LastErrorCode();
  }
  // A size of 0 means either an empty record or end of stream; the hangup flags tell them apart.
  if (size == 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) return 1;
  // The record is appended to the bytes kept from earlier ones, so the buffer must hold both. It
  // grows in steps of kMaxMessage.
  size_t need = pending_ + static_cast<size_t>(size);
  if (need > buffer_.size()) {
    size_t grown = buffer_.size();
    while (grown < need) grown += pipe::kMaxMessage;
    try {
      buffer_.resize(grown);
    } catch (...) {
      return kNoMemory;
    }
  }
  iovec iov{buffer_.data() + pending_, buffer_.size() - pending_};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN) return 1;
    return LastErrorCode();
  }
  int passed = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int f;
      std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
      if (passed < 0) passed = f; else ::close(f);  // one descriptor per message at most
    }
  }
  // An empty record without a descriptor is not passed to onData.
  if (got == 0 && size == 0 && passed < 0) return 0;  // an empty record
  size_t n = pending_ + static_cast<size_t>(got);
  size_t used = onData ? onData(buffer_.data(), n, passed) : n;
  if (!onData && passed >= 0) ::close(passed);
  // With n = 100 and used = 60, the last 40 bytes move to the front, and a following record of 20
  // makes n = 60. A remainder above kMaxMessage is dropped, which bounds what is carried over.
  if (used >= n || n - used > pipe::kMaxMessage) {
    pending_ = 0;
  } else {
    std::memmove(buffer_.data(), buffer_.data() + used, n - used);
    pending_ = n - used;
  }
  return 0;
}

void PipeEndpoint::ListenLoop() {
  int result = 0;
  while (!stop_.load()) {
    // One peer is served at a time; further connectors wait in the listen backlog until this one
    // is gone.
    if (connFd_.load() < 0) {
      if (!accepting_.load()) {
        ::usleep(kPollMs * 1000);
        continue;
      }
      pollfd p{listenFd_.load(), POLLIN, 0};
      int pr = ::poll(&p, 1, kPollMs);
      if (pr <= 0) continue;
      int fd = ::accept4(listenFd_.load(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      pid_t pid = 0;
      uid_t uid = 0;
      if (!PeerCredentials(fd, pid, uid) || (acceptPeer && !acceptPeer(pid, uid))) {
        ::close(fd);
        if (onRefusedPeer) onRefusedPeer(pid, uid);
        continue;
      }
      // Leftover bytes of the previous peer must not be joined to the new one's first record.
      pending_ = 0;
      connFd_.store(fd);
      disconnectReported_.store(false);
      if (onConnect) onConnect();
      continue;
    }
    int r = ReadReady();
    if (r == 1) {
      // Closed before reporting, so Connected() is already false inside the callback.
      CloseFd(connFd_);
      ReportDisconnect();  // then listen again
    } else if (r != 0) {
      // The thread ends here, but IsOpen stays true until Close joins it and returns this code.
      result = r;
      break;
    }
  }
  result_.store(result);
}

void PipeEndpoint::ConnectLoop() {
  int result = 0;
  while (!stop_.load()) {
    int r = ReadReady();
    if (r == 1) {
      CloseFd(connFd_);
      ReportDisconnect();
      break;  // the connecting side never reconnects
    }
    if (r != 0) {
      result = r;
      break;
    }
  }
  result_.store(result);
}

int PipeEndpoint::Write(const uint8_t* data, size_t n, int passFd) {
  // Keeps concurrent writers from overlapping; it is held through the waits below, so other
  // writers queue behind a full socket.
  std::lock_guard<std::mutex> lock(writeLock_);
  const int fd = connFd_.load();
  if (fd < 0) return kNoDevice;
  iovec iov{const_cast<uint8_t*>(data), n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (passFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // The kernel gives the receiver its own duplicate, so the caller still has to close passFd.
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  for (;;) {
    // A record goes out whole or not at all, so there is no partial send to resume. MSG_NOSIGNAL
    // turns a vanished peer into an error code instead of SIGPIPE.
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return 0;
    if (errno != EAGAIN && errno != EINTR) return LastErrorCode();
    // A 0 returned here means the endpoint is stopping, not that the record was sent.
    if (stop_.load()) return 0;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, kPollMs);
  }
}

int PipeEndpoint::Close() {
  int result = 0;
  if (thread_.joinable()) {
    stop_.store(true);
    // Must not be reached from a callback on the reader thread, which would then join itself.
    thread_.join();
    result = result_.load();
  }
  accepting_.store(false);
  // Taken before the descriptors are reset, so that closing an unopened endpoint reports nothing.
  // A listener that never had a peer does report once, because Listen cleared the flag.
  const bool hadEndpoint = listenFd_.load() >= 0 || connFd_.load() >= 0;
  CloseFd(connFd_);
  CloseFd(listenFd_);
  if (!socketPath_.empty()) {
    ::unlink(socketPath_.c_str());
    socketPath_.clear();
  }
  if (hadEndpoint) ReportDisconnect();
  buffer_.clear();
  buffer_.shrink_to_fit();
  pending_ = 0;
  return result;
}

}  // namespace korv
