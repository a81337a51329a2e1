// SPDX-License-Identifier: GPL-3.0-or-later
// The snapshot server's work: it connects to the cloning program's pipe, answers its messages and
// takes one snapshot set per process through the snapshot providers. The reader thread only sets
// the cancel flag or fills the single pending slot; the main thread (Run) handles the messages
// and runs the snapshot sequence.
//
// Log lines (UTF-16LE, no byte-order mark and no time stamp, CR LF, each line one append-mode
// write, nothing before CMD_OPEN_LOG): " * VssError : <step>, code=[<signed HRESULT>]" and
// " * Cancelled.".
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "snapshot/componentrules.h"
#include "snapshot/pipeendpoint.h"
#include "snapshot/snapshotprovider.h"

namespace korv {

struct WriterEntry {
  std::u16string name;
  std::vector<ComponentEntry> components;
  std::vector<bool> added;
};

// Reads the writers a simulated machine declares in its writers file (named by
// $KORVANTHEL_WRITERS): sections "[WriterN]" with Name= and
// ComponentK=<logical path>|<name>|<selectable 0 or 1>|<type>. No file: no writers.
inline constexpr const char* kEnvWriters = "KORVANTHEL_WRITERS";
int LoadMachineWriters(const std::string& writersFile, std::vector<WriterEntry>& writers);

// HRESULT_FROM_WIN32 of a code of this system; -1 (a tool failed without an errno) is E_FAIL.
int32_t HResultOf(int code);
inline constexpr int32_t kEFail = static_cast<int32_t>(0x80004005u);

class TollvaneServer {
 public:
  // Makes the provider for volume `index` named `name`; nullptr with `error` when the name is not
  // a volume this machine knows.
  using ProviderFactory =
      std::function<std::unique_ptr<SnapshotProvider>(const std::string& name, int index, int& error)>;

  struct Options {
    ProviderFactory makeProvider;
    std::function<int(std::vector<WriterEntry>&)> loadWriters;  // unset: none
    std::function<int()> removeStale;                           // unset: nothing to remove
    PipeEndpoint::PeerFn acceptListener;                        // the listener's credentials
    std::function<bool()> externalQuit;                         // a signal asked to end
    // Test knobs: a step name whose check fails with `faultCode` (a code, -1 for E_FAIL), and a
    // step name whose check first waits `delayMs` (ends early on cancel or quit).
    std::string faultStep;
    int faultCode = -1;
    std::string delayStep;
    int delayMs = 0;
  };

  explicit TollvaneServer(Options options);
  ~TollvaneServer();

  // Connects to `socketPath`, serves until the pipe breaks or a quit is asked, then completes and
  // cleans up. The exit code: 0 when the connection was made, 1 otherwise.
  int Run(const std::string& socketPath);

  // Parses the server's knobs "STEP" or "STEP=CODE" and "STEP=MS" from the environment.
  static void ReadTestKnobs(Options& options);

 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    int fd = -1;
  };
  size_t OnData(const uint8_t* data, size_t n, int fd);
  void Handle(Pending& message);
  void Reply(int32_t sequence, uint8_t command, const std::vector<uint8_t>& payload = {});
  void OpenLog(const uint8_t* payload, size_t size, int fd);
  void WriteLine(const std::u16string& line);
  bool Stopping() const;
  // CheckStep: false (and one line) on a failing result or a set cancel flag.
  bool Check(int32_t hr, const char* step);
  // The same for completion and clean-up: logs failures only.
  void Note(int32_t hr, const char* step);
  bool Sequence(const std::vector<std::u16string>& names);
  void Completion();
  void Cleanup();
  int ReleaseAll();

  Options options_;
  PipeEndpoint endpoint_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> quit_{false};
  std::mutex slotLock_;
  std::condition_variable wake_;
  std::unique_ptr<Pending> slot_;
  int logFd_ = -1;

  // The snapshot context.
  bool backup_ = false;
  bool taken_ = false;
  bool completionPending_ = true;
  bool failed_ = false;
  bool sequenceRan_ = false;
  std::vector<WriterEntry> writers_;
  std::vector<std::unique_ptr<SnapshotProvider>> providers_;
  std::vector<bool> hasId_;
  std::vector<std::string> devicePaths_;
};

}  // namespace korv
