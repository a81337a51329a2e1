// SPDX-License-Identifier: GPL-3.0-or-later
#include "snapshot/tollvaneclient.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/logfileutil.h"
#include "platform/rootprefix.h"
#include "snapshot/pipeprotocol.h"

namespace korv {

namespace {

// Runs the snapshot server as a child process and talks to it over the pipe, one awaited request
// at a time. Start listens, spawns the server and waits until it connects; requests then go
// through Send, which numbers them, and WaitReply, which sleeps until OnData has seen the matching
// reply or the connection is gone. The endpoint's callbacks and the callers share atomics, with
// stateLock_ guarding the returned path. Stop closes the pipe, waits for the child, forces it to
// end if needed and removes its folder. Timeouts come from environment variables, with a default
// for malformed values.
int EnvMs(const char* name, int def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (*end == 0 && n >= 0 && n < INT_MAX) ? static_cast<int>(n) : def;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 0 running, 1 ended (status filled), -1 error.
int PollChild(pid_t pid, int& status) {
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return 1;
  return r == 0 ? 0 : -1;
}

// Removes the private folder of a server that ended without cleaning up (killed): its copies.
// Logical-volume snapshots it left are removed by the next server's start (they are tagged).
void RemoveServerFolder(pid_t pid) {
  const std::string folder = UnderRoot(kPipeFolder) + "/snap-" + std::to_string(pid);
  // The entries are unlinked relative to this descriptor, so they are removed from the folder that
  // was opened even if its path changes. A folder that is gone already, as after an orderly end,
  // is no error.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  if (DIR* d = ::fdopendir(dfd)) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ::unlinkat(dfd, e->d_name, 0);
    ::closedir(d);
  } else {
    ::close(dfd);
  }
  ::rmdir(folder.c_str());
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

}  // namespace

std::string DefaultTollvanePath() {
  if (const char* v = std::getenv(kEnvTollvanePath); v && *v) return v;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "korvanthel-tollvane";
  std::string dir(self, static_cast<size_t>(n));
  dir.erase(dir.find_last_of('/') + 1);
  return dir + "korvanthel-tollvane";
}

TollvaneClient::TollvaneClient() {
  endpoint_.onConnect = [this] {
    // Numbering starts anew with a connection, so its first message is number 1; the reset comes
    // before connected_ lets a sender go ahead.
    counter_.store(0);
    connected_.store(true);
    Wake();
  };
  endpoint_.onDisconnect = [this] {
    disconnected_.store(true);
    Wake();
  };
  endpoint_.onData = [this](const uint8_t* data, size_t n, int fd) { return OnData(data, n, fd); };
  // child_ is 0 while no child is known, so pid > 0 keeps a peer without a pid from matching it.
  endpoint_.acceptPeer = [this](pid_t pid, uid_t uid) { return pid == child_.load() && pid > 0 && uid == 0; };
  endpoint_.onRefusedPeer = [](pid_t pid, uid_t uid) {
    LogError(Format("Tollvane pipe: refused a connection of process %d (user %u)", static_cast<int>(pid),
                    static_cast<unsigned>(uid)));
  };
}

TollvaneClient::~TollvaneClient() { Stop(); }

void TollvaneClient::Wake() {
  std::lock_guard<std::mutex> lock(stateLock_);
  wake_.notify_all();
}

ClientReply ReadReply(const pipe::MessageView& m, int32_t awaited) {
  ClientReply r;
  if (m.sequence != awaited) return r;
  switch (m.command) {
    case pipe::kReplySnapshotDone:
    case pipe::kReplyLogOpened:
    case pipe::kReplyLogClosed:
      r.accepted = m.length == static_cast<int32_t>(pipe::kHeaderSize);
      break;
    case pipe::kReplyDevice:
      // Accepted even if the path does not decode: the wait ends and the query answers nullopt,
      // instead of waiting on.
      r.accepted = true;
      r.isDevice = true;
      r.path = pipe::DecodeDevicePath(m.payload, m.payloadSize);
      break;
    default:
      break;
  }
  return r;
}

size_t TollvaneClient::OnData(const uint8_t* data, size_t n, int fd) {
  if (fd >= 0) ::close(fd);  // the server never sends descriptors
  return pipe::ParseMessages(data, n, [this](const pipe::MessageView& m) {
    ClientReply r = ReadReply(m, awaited_.load());
    if (!r.accepted) return;
    if (r.isDevice) {
      std::lock_guard<std::mutex> lock(stateLock_);
      lastPath_ = std::move(r.path);
    }
    // Set after the path is stored, so a waiter that sees the flag finds the path belonging to it.
    reply_.store(true);
    Wake();
  });
}

bool TollvaneClient::Start(const std::string& serverPath, const std::function<bool()>& cancelled) {
  Stop();
  const std::string folder = UnderRoot(kPipeFolder);
  const std::string name = "ClonePipe." + std::to_string(::getpid());
  int r = PreparePipeFolder(folder);
  if (r == 0) r = endpoint_.Listen(folder + "/" + name);
  if (r != 0) {
    LogErrorCode("Open PipeServer fail", r);
    return false;
  }
  connected_.store(false);
  disconnected_.store(false);

  // A clean environment: a fixed PATH and locale, the pipe's name, and the machine facts.
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                  std::string(kEnvPipeName) + "=" + name};
  for (const char* key : kServerEnvironment)
    if (const char* v = std::getenv(key)) env.push_back(std::string(key) + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = serverPath;
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);  // ignored signals of this program do not carry over
  // A process group of its own keeps terminal signals such as Ctrl-C for this program from
  // reaching the server.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  r = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (r != 0) {
    LogErrorCode("CreateProcess for Tollvane fail", ErrnoToCode(r));
    endpoint_.Close();
    return false;
  }
  child_.store(pid);
  // Only now, because acceptPeer compares the peer with child_; a connection checked before the
  // pid is stored would be refused.
  endpoint_.SetAccepting(true);
  LogText("Tollvane is Started.");

  const int64_t deadline = NowMs() + EnvMs(kEnvConnectMs, 30000);
  int code = 0;
  for (;;) {
    if (connected_.load()) {
      LogText("Tollvane is Connectted.");
      code = 0;
      break;
    }
    if (disconnected_.load()) {
      LogText("Tollvane is Cancelled.");
      code = kCancelled;
      break;
    }
    int status = 0;
    int ended = PollChild(pid, status);
    const bool late = NowMs() >= deadline || (cancelled && cancelled());
    // EndChild reads child_, so the pid is cleared only after it; once cleared, the Stop below has
    // no reaped process left to signal.
    if (ended == 0 && late) ended = EndChild(status) == 0 ? 1 : -1;
    if (ended != 0) {
      child_.store(0);
      LogError("Tollvane is Terminated.");
      if (ended == 1) {
        code = ExitCodeOf(status);
        LogError(Format("ExitCode = %i", code));
        if (code == 0) code = 1;  // ended without connecting: nothing to talk to
      } else {
        code = LastErrorCode();
        LogErrorCode("Get ExitCode fail", code);
      }
      endpoint_.Close();
      break;
    }
    std::unique_lock<std::mutex> lock(stateLock_);
    // The flags are tested without the lock, so a wake can fall just before the wait; the 10 ms
    // limit bounds that delay.
    wake_.wait_for(lock, std::chrono::milliseconds(10));
  }
  if (code != 0) {
    Stop();
    return false;
  }
  return true;
}

// Asks with SIGTERM, allows 5 seconds by default, then uses SIGKILL, which cannot be ignored, and
// waits without a limit. 0 means the child was reaped and status is filled; clearing child_ is
// left to the caller.
int TollvaneClient::EndChild(int& status) {
  const pid_t pid = child_.load();
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  const int64_t deadline = NowMs() + EnvMs(kEnvKillMs, 5000);
  for (;;) {
    int r = PollChild(pid, status);
    if (r != 0) return r == 1 ? 0 : -1;
    if (NowMs() >= deadline) break;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  return ::waitpid(pid, &status, 0) == pid ? 0 : -1;
}

bool TollvaneClient::Send(uint8_t command, const std::vector<uint8_t>& payload, int passFd) {
  // Shared with CancelSnapshot, so a number is not used twice and messages go out in order. It is
  // not held during WaitReply, which lets a cancel through while a snapshot is awaited.
  std::lock_guard<std::mutex> lock(sendLock_);
  int32_t seq = counter_.load() + 1;
  counter_.store(seq);
  // Set before the write, because the reply can arrive before Write returns.
  awaited_.store(seq);
  reply_.store(false);
  std::vector<uint8_t> m = pipe::BuildMessage(seq, command, payload.data(), payload.size());
  if (m.empty()) return false;
  return endpoint_.Write(m.data(), m.size(), passFd) == 0;
}

bool TollvaneClient::WaitReply() {
  for (;;) {
    // No deadline here: a reply or a disconnect ends the wait, and a disconnect wins even if a
    // reply has arrived.
    if (disconnected_.load()) return false;
    if (reply_.load()) return true;
    std::unique_lock<std::mutex> lock(stateLock_);
    wake_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

bool TollvaneClient::OpenServerLog(const std::string& logPath) {
  if (disconnected_.load()) return false;
  int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  bool sent = Send(pipe::kCmdOpenLog, pipe::EncodeLogPath(logPath), fd);
  if (fd >= 0) ::close(fd);
  return sent && WaitReply();
}

bool TollvaneClient::RequestSnapshots(const std::vector<std::u16string>& volumes) {
  if (volumes.empty() || disconnected_.load()) return false;
  // The reply is a bare header, so true says that the server is done; which volumes have a
  // snapshot is learned through QuerySnapshotDevice.
  return Send(pipe::kCmdSnapshot, pipe::EncodeVolumeList(volumes)) && WaitReply();
}

std::optional<std::u16string> TollvaneClient::QuerySnapshotDevice(int32_t index) {
  if (disconnected_.load()) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    lastPath_.reset();
  }
  if (!Send(pipe::kCmdQueryDevice, pipe::EncodeIndex(index)) || !WaitReply()) return std::nullopt;
  std::lock_guard<std::mutex> lock(stateLock_);
  return lastPath_;
}

bool TollvaneClient::CancelSnapshot() {
  if (!connected_.load() || disconnected_.load()) return false;
  std::lock_guard<std::mutex> lock(sendLock_);
  // The next number, without touching the awaited number or the reply flag.
  int32_t seq = counter_.load() + 1;
  // With the snapshot request sent as 2, the cancel goes out as 3 and awaited_ stays 2, so the
  // waiting thread still gets its reply.
  counter_.store(seq);
  std::vector<uint8_t> m = pipe::BuildMessage(seq, pipe::kCmdCancel, nullptr, 0);
  return endpoint_.Write(m.data(), m.size()) == 0;
}

void TollvaneClient::Stop() {
  endpoint_.Close();
  // Frees a thread in WaitReply and makes requests answer false until the next Start.
  disconnected_.store(true);
  connected_.store(false);
  const pid_t pid = child_.exchange(0);
  if (pid > 0) {
    int status = 0;
    const int64_t deadline = NowMs() + EnvMs(kEnvStopMs, 10000);
    int r = 0;
    while ((r = PollChild(pid, status)) == 0 && NowMs() < deadline) ::usleep(10000);
    if (r == 0) {
      // Put back because EndChild takes the pid from child_.
      child_.store(pid);
      r = EndChild(status) == 0 ? 1 : -1;
      child_.store(0);
      LogError("Tollvane is Terminated.");
    }
    exitCode_ = r == 1 ? ExitCodeOf(status) : -1;
    RemoveServerFolder(pid);
  }
  std::lock_guard<std::mutex> lock(stateLock_);
  lastPath_.reset();
}

}  // namespace korv
