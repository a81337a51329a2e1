// SPDX-License-Identifier: GPL-3.0-or-later
// One end of the snapshot pipe: an AF_UNIX SOCK_SEQPACKET socket with its own reader thread that
// polls in 10 ms steps. The cloning program listens (and accepts only the peer it allows); the
// snapshot server connects. Both ends frame messages with snapshot/pipeprotocol.h.
//
// Threads: Listen/Connect/Close run on the owner's thread; Write may be called from any thread (one
// lock covers each message); the callbacks run on the reader thread, except OnConnect of Connect
// and OnDisconnect of Close, which run on the caller's thread.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korv {

class PipeEndpoint {
 public:
  // Received bytes: `data` holds what was left over from the last record followed by the new
  // record; `fd` is a descriptor that came with the record (SCM_RIGHTS) or -1, and belongs to the
  // callee. Returns the bytes used; a value below n keeps the rest for the next record, n or more
  // drops everything.
  using DataFn = std::function<size_t(const uint8_t* data, size_t n, int fd)>;
  // Decides on a peer by its credentials (SO_PEERCRED); false closes that connection.
  using PeerFn = std::function<bool(pid_t pid, uid_t uid)>;

  PipeEndpoint();
  ~PipeEndpoint();
  PipeEndpoint(const PipeEndpoint&) = delete;
  PipeEndpoint& operator=(const PipeEndpoint&) = delete;

  std::function<void()> onConnect;
  std::function<void()> onDisconnect;
  DataFn onData;
  PeerFn acceptPeer;                                 // listening side: which connector to keep
  std::function<void(pid_t, uid_t)> onRefusedPeer;   // listening side: a connection was refused

  // Binds and listens on `socketPath` (a stale socket of that name is replaced) and starts the
  // reader thread, which accepts connections only while accepting is set. 0, or an error code.
  int Listen(const std::string& socketPath);
  // Lets the reader thread accept connections (after the expected peer is known).
  void SetAccepting(bool on) { accepting_.store(on); }
  // Connects to `socketPath`; `acceptServer` checks the listener's credentials (refusal: 5). Calls
  // OnConnect on this thread and starts the reader thread. 0, or an error code.
  int Connect(const std::string& socketPath, const PeerFn& acceptServer);
  // Sends one message as one record; with `passFd` >= 0 that descriptor goes along (SCM_RIGHTS).
  // 0; 2 when no peer is connected; else the mapped errno. Waits in 10 ms steps while the socket is
  // full, until sent or the endpoint is closing.
  int Write(const uint8_t* data, size_t n, int passFd = -1);
  // Stops and joins the reader thread, closes the sockets and calls OnDisconnect unless the
  // current connection's end was already reported. Returns the reader's result (0, or an error).
  int Close();

  bool IsOpen() const { return thread_.joinable(); }
  bool Connected() const { return connFd_.load() >= 0; }

 private:
  void ListenLoop();
  void ConnectLoop();
  // Reads what is ready on the connection: 0 go on, 1 the peer is gone, else an error code.
  int ReadReady();
  void ReportDisconnect();

  std::thread thread_;
  std::atomic<bool> stop_{true};
  std::atomic<bool> accepting_{false};
  std::atomic<int> result_{0};
  std::atomic<int> listenFd_{-1};
  std::atomic<int> connFd_{-1};
  std::atomic<bool> disconnectReported_{true};
  std::mutex writeLock_;
  std::string socketPath_;  // the bound name, removed by Close
  std::vector<uint8_t> buffer_;
  size_t pending_ = 0;  // bytes kept at the front of buffer_ for the next record
};

// Checks (and with `create`, first makes) the private folder of the pipe socket: a real folder
// (lstat; not a link) owned by root, with no group or other permission bits. 0, or 5 when it is
// anything else, or the mapped errno of mkdir / lstat.
int PreparePipeFolder(const std::string& hostFolder, bool create = true);

}  // namespace korv
