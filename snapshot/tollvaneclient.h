// SPDX-License-Identifier: GPL-3.0-or-later
// The cloning program's side of the snapshot pipe: starts the snapshot server for one run, sends
// it the log, the volume list and the device queries, and stops it. Requests run on the clone-run
// thread; CancelSnapshot may come from any other thread.
//
// Log lines (through the clone log): "Open PipeServer fail", "CreateProcess for Tollvane fail",
// "Tollvane is Started.", "Tollvane is Connectted.", "Tollvane is Cancelled.",
// "Tollvane is Terminated.", "ExitCode = %i", "Get ExitCode fail".
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "snapshot/pipeendpoint.h"

namespace korv {

// Environment of the start and stop limits (milliseconds), for tests.
inline constexpr const char* kEnvTollvanePath = "KORVANTHEL_TOLLVANE";
inline constexpr const char* kEnvConnectMs = "KORVANTHEL_TOLLVANE_CONNECT_MS";  // default 30,000
inline constexpr const char* kEnvKillMs = "KORVANTHEL_TOLLVANE_KILL_MS";        // default 5,000
inline constexpr const char* kEnvStopMs = "KORVANTHEL_TOLLVANE_STOP_MS";        // default 10,000
// The name of the pipe socket inside the pipe folder, handed to the server in its environment.
inline constexpr const char* kEnvPipeName = "KORVANTHEL_PIPE";
// The pipe folder below the root prefix.
inline constexpr const char* kPipeFolder = "/run/Korvanthel";
// Variables handed on to the server when set (the machine it works on and test knobs); nothing
// else of the caller's environment reaches it.
inline constexpr const char* kServerEnvironment[] = {"KORVANTHEL_ROOT", "KORVANTHEL_MACHINE",
                                                     "KORVANTHEL_WRITERS", "KORVANTHEL_TOLLVANE_FAULT",
                                                     "KORVANTHEL_TOLLVANE_DELAY", "KORVANTHEL_LVM_BIN"};

// How the client takes a reply while it awaits `awaited`: REPLY_SNAPSHOT_DONE, REPLY_LOG_OPENED and
// REPLY_LOG_CLOSED only with that sequence and length 19; REPLY_DEVICE with that sequence (its
// path, or nothing for a payload of 0 or 1 bytes or one whose last whole unit is not NUL); any
// other code or sequence is skipped.
struct ClientReply {
  bool accepted = false;
  bool isDevice = false;
  std::optional<std::u16string> path;
};
namespace pipe {
struct MessageView;
}
ClientReply ReadReply(const pipe::MessageView& m, int32_t awaited);

// The server program: $KORVANTHEL_TOLLVANE, else "korvanthel-tollvane" beside this program.
std::string DefaultTollvanePath();

class TollvaneClient {
 public:
  TollvaneClient();
  ~TollvaneClient();
  TollvaneClient(const TollvaneClient&) = delete;
  TollvaneClient& operator=(const TollvaneClient&) = delete;

  // Listens and starts `serverPath` (no arguments, its own process group, stdin/out/err on
  // /dev/null, a clean environment). True once the server is connected; false after the logged
  // failure (then nothing is running). `cancelled` ends the wait for the connection early.
  bool Start(const std::string& serverPath, const std::function<bool()>& cancelled = nullptr);
  // Sends CMD_OPEN_LOG with the log's path and its open descriptor, and waits for the reply.
  bool OpenServerLog(const std::string& logPath);
  // False at once for an empty list or when disconnected; else CMD_SNAPSHOT and the wait.
  bool RequestSnapshots(const std::vector<std::u16string>& volumes);
  // The snapshot device path of a volume index; nothing when disconnected or there is none.
  std::optional<std::u16string> QuerySnapshotDevice(int32_t index);
  // Sends CMD_CANCEL when the pipe is connected; waits for nothing. Any thread.
  bool CancelSnapshot();
  // Closes the pipe, waits (bounded) for the server to exit and reaps it.
  void Stop();

  pid_t ServerPid() const { return child_; }
  // The exit code of the last server that Stop reaped (128 + signal when a signal ended it); -1
  // when none was reaped.
  int ServerExitCode() const { return exitCode_; }
  bool Connected() const { return connected_.load(); }
  bool Disconnected() const { return disconnected_.load(); }
  // Exposed for tests: the request number of the last request sent.
  int32_t RequestCounter() const { return counter_.load(); }

 private:
  bool Send(uint8_t command, const std::vector<uint8_t>& payload, int passFd = -1);
  bool WaitReply();
  size_t OnData(const uint8_t* data, size_t n, int fd);
  void Wake();
  // Ends the child: SIGTERM, then SIGKILL after the kill limit; reaps it. Returns its status.
  int EndChild(int& status);

  PipeEndpoint endpoint_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> disconnected_{true};
  std::atomic<bool> reply_{false};
  std::atomic<int32_t> counter_{0};
  std::atomic<int32_t> awaited_{0};
  std::atomic<pid_t> child_{0};
  std::mutex sendLock_;
  std::mutex stateLock_;  // guards lastPath_ and the wake-up condition
  std::condition_variable wake_;
  std::optional<std::u16string> lastPath_;
  int exitCode_ = -1;
};

}  // namespace korv
