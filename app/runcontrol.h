// SPDX-License-Identifier: GPL-3.0-or-later
// The clone run control of the window program: Start (the overwrite question), the run on one
// worker thread through the shared run sequence (run/clonerun), the run panel refreshed on every
// 8th tick of the main 100 ms timer, Cancel and the end-of-run message. The worker touches no
// widget: it writes atomics (running, phase) and hands its values to the window thread through
// queued calls. The root step is shared under a short lock, never held across engine work.
#pragma once
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/clonegrouputil.h"
#include "engine/clstep.h"
#include "report/deviceinfoutil.h"
#include "run/clonerun.h"

namespace korv::app {

class FormKorvanthel;
class RunPanel;

// Message ids of the run.
inline constexpr int kMsgOverwrite = 20042;
inline constexpr int kMsgAskCancel = 20043;
inline constexpr int kMsgCompleted = 20044;
inline constexpr int kMsgFinishedWithErrors = 20045;
inline constexpr int kMsgAborted = 20046;
inline constexpr int kMsgPrepare = 20073;
inline constexpr int kMsgSnapshot = 20074;
inline constexpr int kMsgDetails = 20075;

// The clocks of the run: a monotonic one for durations and the local wall clock for the shown
// times. Tests replace both.
struct RunClock {
  std::function<int64_t()> monotonicMs;
  std::function<int()> secondOfDay;  // local time, seconds since midnight
  static RunClock System();
};

// "%02d:%02d:%02d" of a duration in seconds (hours may pass 23; negatives count as 0).
QString DurationText(int64_t seconds);
// "%02d:%02d:%02d" of a clock time, taken modulo 24 hours.
QString ClockText(int64_t secondOfDay);
// The elapsed value: empty while the elapsed seconds are 0.
QString ElapsedText(int64_t elapsedSeconds);
// The copy phase's estimates from the root step's percent and its GetTimes values: remaining =
// total - copy elapsed (empty while percent is 0: nothing is known yet); completion = start
// second + total + copy offset as a clock time.
void CopyEstimates(int startSecond, int copyOffset, float percent, uint32_t copyElapsed, uint32_t estimatedTotal,
                   QString& remaining, QString& completion);

// Shortening of a path around its backslashes, keeping `keep` leading characters before the
// first kept folder: "C:\Windows\...\hosts" (keep 3), "C:\...\hosts" (keep 2). False when not
// possible.
bool ShortenDisplayPath(const QString& path, int keep, QString& out);
// The path as the path line shows it in `width` pixels: whole when it fits, else keep 3 when
// that fits, else keep 2 (not measured), else whole.
QString FitPathToWidth(const QString& path, int width, const std::function<int(const QString&)>& measure);

// What a run opens, taken from the selection on the window thread at Start.
struct RunPaths {
  std::string source;
  bool sourceIsSystem = false;
  std::vector<std::string> targets;
  std::string image;
  std::vector<std::string> excludes;  // "N:PATH"
  std::vector<int> skipPartitions;    // 1-based
};

class CloneRunner : public RunControl {
 public:
  using Sequence = std::function<RunResult(RunControl&)>;

  CloneRunner(FormKorvanthel& form, SelectionController& selection);
  ~CloneRunner() override;

  // The Start button: the overwrite question when a target slot holds a disk, then the run; the
  // panel is hidden and Start shown again afterwards.
  void StartClicked();
  // Runs `sequence` on the worker and keeps the window alive until it has ended, then FinishClone.
  void RunClone(Sequence sequence);
  // A main-timer tick during a run (refresh on every 8th).
  void Tick();
  // The Cancel button: disables it, asks 20043, cancels on Yes.
  void CancelClicked();
  // The cancel itself; false when no run is active (also once the job has ended).
  bool CancelClone();

  bool Running() const { return running_.load(); }
  int Phase() const { return phase_.load(); }
  RunPanel& Panel();

  // The sequence of a Start: default builds the selection from CloneGroup and runs
  // RunCloneSequence; tests put a fake engine here.
  std::function<RunResult(RunControl&)> sequenceOverride;
  RunClock clock = RunClock::System();
  // Starts the worker; false when no thread could be made. Replaceable for tests.
  std::function<bool(std::function<void()>)> startThread;
  // "View detail": opens the log as the invoking user (xdg-open through runuser by default).
  std::function<void(const std::string& logPath)> openLog;
  // Snapshots of the source volumes (the command line's --no-snapshot is the same switch).
  bool useSnapshots = true;
  // Whether a disk holds the running system (the machine's answer).
  std::function<bool(const clFunDisk&)> isSystemDisk;
  // What the last Start took from the selection.
  const RunPaths& Paths() const { return paths_; }
  // The last end-of-run message id (0 none) and its text; refresh count (for tests).
  int lastMessage = 0;
  QString lastMessageText;
  int refreshes = 0;

  // RunControl (worker thread).
  void OnLogOpened() override;
  void OnRootStep(clStep* root) override;
  void OnPhase(int phase) override;
  void OnJobEnd() override;
  void OnReport() override;

 private:
  RunResult RealSequence(RunControl& control);
  void Refresh();
  void FinishClone();
  void ShowElapsed();

  FormKorvanthel& form_;
  SelectionController& sel_;
  std::atomic<bool> running_{false};
  std::atomic<int> phase_{kPhaseIdle};
  std::atomic<bool> loopDone_{false};
  uint32_t ticks_ = 0;
  RunPaths paths_;
  std::thread worker_;
  RunResult result_;
  ScreenFacts screen_;

  // Shared between the threads; short holds only.
  std::mutex lock_;
  clStep* root_ = nullptr;
  bool jobEnded_ = false;
  // The last values of the root step, kept when it goes (the final refresh shows them).
  float finalPercent_ = 0;
  uint32_t finalElapsed_ = 0, finalTotal_ = 0;
  bool finalKnown_ = false;

  // Start second and monotonic start (worker writes before the first queued call; the window
  // thread reads after it arrives).
  std::atomic<int> startSecond_{0};
  std::atomic<int64_t> startMs_{0};
  std::atomic<int> copyOffset_{0};
  std::atomic<bool> started_{false};
};

}  // namespace korv::app
