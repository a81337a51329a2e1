// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/runcontrol.h"

#include <pwd.h>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTime>
#include <QTimer>

#include <chrono>

#include "app/frmkorvanthel.h"
#include "app/runpanel.h"
#include "devices/simmachine.h"
#include "engine/clclonesourcedisk.h"
#include "engine/currentpath.h"
#include "platform/errors.h"
#include "platform/fileutil.h"
#include "platform/formatutil.h"
#include "platform/logfileutil.h"
#include "platform/rootprefix.h"
#include "platform/utf16.h"
#include "run/runselection.h"
#include "ui/uistyle.h"
#include "ui/winmsgdialogfun.h"

namespace korv::app {

using namespace korv::ui;

// Runs one clone on a worker thread while the window thread stays responsive, and turns the run's
// figures into texts for the panel. StartClicked copies the selection into paths_, RunClone resets
// the run's state, starts the worker and waits in a nested event loop, and FinishClone shows the
// last values and the end message. The worker reports through the RunControl callbacks, which
// leave their values in atomics and in the fields under lock_. Tick and Refresh pick them up from
// there. The state must be reset before the worker starts, and the worker joined before
// FinishClone.
RunClock RunClock::System() {
  RunClock c;
  c.monotonicMs = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
  };
  c.secondOfDay = [] { return QTime::currentTime().msecsSinceStartOfDay() / 1000; };
  return c;
}

// Hours are not wrapped, so 90061 seconds give 25:01:01.
QString DurationText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                           static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
}

QString ClockText(int64_t secondOfDay) {
  int64_t s = secondOfDay % 86400;
  // The remainder of a negative number is negative in C++: -60 stays -60 and becomes 86340 here,
  // shown as 23:59:00.
  if (s < 0) s += 86400;
  return DurationText(s);
}

QString ElapsedText(int64_t elapsedSeconds) { return elapsedSeconds <= 0 ? QString() : DurationText(elapsedSeconds); }

// With start second 86000, offset 30, 100 seconds copied and a total of 600, remaining is 500
// seconds (00:08:20), and completion is 86630, past midnight, so 00:03:50. The subtraction is
// signed and 64 bits wide: a copy that outlasts its estimate goes negative and shows as 00:00:00
// instead of wrapping to a huge value.
void CopyEstimates(int startSecond, int copyOffset, float percent, uint32_t copyElapsed, uint32_t estimatedTotal,
                   QString& remaining, QString& completion) {
  // Before the first byte the estimate is 0, which says nothing about the time left.
  remaining = percent <= 0 ? QString()
                           : DurationText(static_cast<int64_t>(estimatedTotal) - static_cast<int64_t>(copyElapsed));
  completion = ClockText(static_cast<int64_t>(startSecond) + estimatedTotal + copyOffset);
}

// Everything between the first backslash at or after index `keep` and the last one becomes "...".
// In "C:\Windows\System32\drivers\hosts", keep 3 finds the backslash at index 10 and keeps
// "C:\Windows\", while keep 2 finds the one at index 2. `out` is written only on success.
bool ShortenDisplayPath(const QString& path, int keep, QString& out) {
  const int last = path.lastIndexOf(QLatin1Char('\\'));
  if (last < 0 || last == keep) return false;
  const int first = path.indexOf(QLatin1Char('\\'), keep);
  // With both backslashes the same there is no folder to drop, as in "C:\Windows\hosts" with keep
  // 3.
  if (first < 0 || first == last) return false;
  QString r = path.left(first + 1) + QStringLiteral("...") + path.mid(last);
  if (r.size() > 32768) return false;
  out = r;
  return true;
}

QString FitPathToWidth(const QString& path, int width, const std::function<int(const QString&)>& measure) {
  if (width >= measure(path)) return path;
  QString shortened;
  if (ShortenDisplayPath(path, 3, shortened) && width >= measure(shortened)) return shortened;
  if (ShortenDisplayPath(path, 2, shortened)) return shortened;
  return path;
}

namespace {

std::string HostPath(const clFunDisk& d) {
  if (!d.device) return {};
  std::string p = d.device->Facts().devPath;
  // Only paths that start with /dev/ are moved under the root prefix; other paths are used as they
  // are.
  return p.rfind("/dev/", 0) == 0 ? UnderRoot(p) : p;
}

}  // namespace

CloneRunner::CloneRunner(FormKorvanthel& form, SelectionController& selection) : form_(form), sel_(selection) {
  // std::thread throws when no thread can be made, and RunClone needs that as a false result.
  // worker_ must not be joinable here, since assigning over a joinable thread ends the program;
  // RunClone therefore joins before it returns.
  startThread = [this](std::function<void()> body) {
    try {
      worker_ = std::thread(std::move(body));
      return true;
    } catch (...) {
      return false;
    }
  };
  openLog = [](const std::string& logPath) {
    // The log opens in the desktop of the user who started the program, not as root.
    InvokingUser user = GetInvokingUser();
    const QString file = QString::fromStdString(logPath);
    // runuser takes a user name, not a number.
    const struct passwd* pw = user.uid != 0 ? ::getpwuid(user.uid) : nullptr;
    if (pw && pw->pw_name && *pw->pw_name) {
      // The arguments go as a list without a shell, so a log path with spaces stays one argument.
      QProcess::startDetached(QStringLiteral("runuser"),
                              {QStringLiteral("-u"), QString::fromLocal8Bit(pw->pw_name), QStringLiteral("--"),
                               QStringLiteral("xdg-open"), file});
    } else if (user.uid == 0) {
      QProcess::startDetached(QStringLiteral("xdg-open"), {file});
    }  // a user without a name is not given a viewer running as root
  };
  // The form's panel must exist before this object is built, because Panel() dereferences
  // form_.Run().
  Panel().onCancel = [this] { CancelClicked(); };
}

CloneRunner::~CloneRunner() {
  // Destroying a joinable std::thread would end the program.
  if (worker_.joinable()) worker_.join();
}

RunPanel& CloneRunner::Panel() { return *form_.Run(); }

void CloneRunner::StartClicked() {
  // The nested loop in RunClone still delivers clicks, so a second Start can arrive during a run.
  if (running_.load()) return;
  if (sel_.Ready() != 0) return;
  if (sel_.Group().HasTargetDisk() && !Ask(Msg(kMsgOverwrite))) return;
  // The screen as it is at Start goes into the report.
  screen_ = ScreenFacts();
  if (QScreen* s = form_.screen() ? form_.screen() : QGuiApplication::primaryScreen()) {
    screen_.present = true;
    screen_.width = s->size().width();
    screen_.height = s->size().height();
    QRect a = s->availableGeometry();
    screen_.workAreaKnown = true;
    screen_.left = a.left();
    screen_.top = a.top();
    // QRect::right() is the last pixel inside the rectangle. For left 0 and width 1920 it is 1919,
    // and the stored edge is 1920, one past the end.
    screen_.right = a.right() + 1;
    screen_.bottom = a.bottom() + 1;
  }
  const CloneGroup& g = sel_.Group();
  // The worker reads these strings instead of the selection. They are written only here, before
  // the thread starts.
  paths_ = RunPaths();
  if (g.sourceDisk) {
    paths_.source = HostPath(*g.sourceDisk);
    paths_.sourceIsSystem = isSystemDisk && isSystemDisk(*g.sourceDisk);
  } else {
    paths_.source = g.sourceImage;
  }
  // Empty slots are skipped, so an index in paths_.targets is not a slot number.
  for (const clFunDisk* t : g.targets)
    if (t) paths_.targets.push_back(HostPath(*t));
  paths_.image = g.targetImage;
  paths_.excludes = g.excludes;
  paths_.skipPartitions = g.skipPartitions;
  if (sequenceOverride) {
    RunClone(sequenceOverride);
  } else {
    RunClone([this](RunControl& c) { return RealSequence(c); });
  }
  Panel().End();
  form_.StartButton()->show();
  form_.UpdateStatus();
}

void CloneRunner::RunClone(Sequence sequence) {
  // 1-2. Cover and panel.
  form_.StartButton()->hide();
  Panel().Begin();
  // 3. Flags.
  ticks_ = 0;
  refreshes = 0;
  Aborted.store(false);
  phase_.store(kPhasePrepare);
  {
    std::lock_guard<std::mutex> lock(lock_);
    root_ = nullptr;
    jobEnded_ = false;
    finalKnown_ = false;
  }
  // While this is false, ShowElapsed does nothing, so a refresh cannot use the start time of the
  // previous run.
  started_.store(false);
  copyOffset_.store(0);
  lastMessage = 0;
  lastMessageText.clear();
  result_ = RunResult();
  sel_.SetRunning(true);
  // Set before the thread starts; if the worker set it, the wait below could see false and finish
  // before the run had begun.
  running_.store(true);
  QEventLoop loop;
  // 4. The worker.
  auto body = [this, sequence, &loop] {
    try {
      // Both start values are stored before started_ turns true, because the readers check
      // started_ first.
      startSecond_.store(clock.secondOfDay());
      startMs_.store(clock.monotonicMs());
      started_.store(true);
      QMetaObject::invokeMethod(
          &form_,
          [this] {
            Panel().SetStartTime(ClockText(startSecond_.load()));
            Panel().SetElapsed(QString());
            Panel().SetCompletion(QString());
            Panel().SetRemaining(QString());
          },
          Qt::QueuedConnection);
      result_ = sequence(*this);
    } catch (...) {
      // The sequence's scopes have ended the run; the window thread shows its end.
    }
    QMetaObject::invokeMethod(
        &form_, [this] { Panel().CancelButton()->hide(); }, Qt::QueuedConnection);
    // Cleared before the quit is posted, so that the woken wait loop finds false and ends instead
    // of going back into exec.
    running_.store(false);
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  };
  if (!startThread(body)) {
    LogError("Create clone thread fail");
    // The wait is then skipped, but FinishClone still runs.
    running_.store(false);
  }
  // 5. The window stays alive until the worker has ended (woken by it, or every 100 ms).
  QTimer poll;
  poll.setInterval(100);
  QObject::connect(&poll, &QTimer::timeout, &loop, &QEventLoop::quit);
  // A quit that arrives while the loop is not in exec has no effect; the timer turns that into a
  // short wait instead of a hang.
  poll.start();
  while (running_.load()) loop.exec();
  poll.stop();
  // The worker clears running_ before its last use of `loop`, so only the join proves that it is
  // done with this local object.
  if (worker_.joinable()) worker_.join();
  // The wake-up call may still be queued for the loop that is about to go.
  QCoreApplication::removePostedEvents(&loop);
  // 6.
  FinishClone();
  phase_.store(kPhaseIdle);
  sel_.SetRunning(false);
}

void CloneRunner::Tick() {
  if (!running_.load()) return;
  ++ticks_;
  // True on ticks 8, 16, 24 and so on; the first refresh therefore comes with the eighth tick, not
  // at once.
  if ((ticks_ & 7) != 0) return;
  Refresh();
}

void CloneRunner::ShowElapsed() {
  if (!started_.load()) return;
  // Whole seconds only: 999 ms give 0 and an empty text, 1000 ms give 00:00:01.
  Panel().SetElapsed(ElapsedText((clock.monotonicMs() - startMs_.load()) / 1000));
}

void CloneRunner::Refresh() {
  ++refreshes;
  switch (phase_.load()) {
    case kPhasePrepare:
      Panel().SetStep(Msg(kMsgPrepare));
      ShowElapsed();
      break;
    case kPhaseSnapshot:
      Panel().SetStep(Msg(kMsgSnapshot));
      ShowElapsed();
      break;
    case kPhaseCopy: {
      float percent = 0;
      uint32_t elapsed = 0, total = 0;
      {
        std::lock_guard<std::mutex> lock(lock_);
        // The phase can be copy while no root step is set; the panel then keeps its last values.
        // Holding the lock while reading makes OnRootStep(nullptr) wait, so the step cannot be
        // withdrawn in the middle of these calls.
        if (!root_) break;
        root_->Tick();
        percent = root_->GetPercent();
        root_->GetTimes(percent, elapsed, total);
      }
      // The widgets are updated after the lock is released, so the worker does not wait for them.
      Panel().SetPath(QString::fromStdU16String(CurrentPath().Get()));
      ShowElapsed();
      Panel().SetPercent(percent);
      QString remaining, completion;
      CopyEstimates(startSecond_.load(), copyOffset_.load(), percent, elapsed, total, remaining, completion);
      Panel().SetRemaining(remaining);
      Panel().SetCompletion(completion);
      break;
    }
    case kPhaseDetails: {
      // "Making details file (1,234,567)": the bytes written to the details image so far.
      QString text = Msg(kMsgDetails);
      if (const uint64_t written = DetailsBytesWritten())
        text += QStringLiteral(" (") + QString::fromStdU16String(ThousandsText(written)) + QStringLiteral(")");
      Panel().SetStep(text);
      break;
    }
    default:
      break;
  }
}

void CloneRunner::CancelClicked() {
  Panel().CancelButton()->SetEnabled(false);
  if (Ask(Msg(kMsgAskCancel)) && CancelClone()) return;
  // The run can end while the question is open. The button comes back only if the run is still
  // going; after a successful cancel it stays disabled until the next Begin.
  if (running_.load()) Panel().CancelButton()->SetEnabled(true);
}

bool CloneRunner::CancelClone() {
  if (!running_.load()) return false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Once the job has ended there is nothing left to stop: a finished clone stays finished.
    if (!root_ || jobEnded_) return false;
    // Called under the lock, so the worker cannot withdraw root_ between the check and this call.
    root_->CancelStep();
    Aborted.store(true);
    LogErrorCode("Clone Aborted", kCancelled);
  }
  // Outside the lock, so OnRootStep and OnJobEnd are not held up meanwhile.
  CancelRunSnapshots();
  return true;
}

void CloneRunner::FinishClone() {
  // 1. The lines emptied and the progress shown once more with the run's last values.
  Panel().ClearLines();
  bool known;
  float percent;
  uint32_t elapsed, total;
  {
    std::lock_guard<std::mutex> lock(lock_);
    known = finalKnown_;
    percent = finalPercent_;
    elapsed = finalElapsed_;
    total = finalTotal_;
  }
  // The final values are known only if the root step went away in the copy phase or later. A run
  // that failed earlier shows no progress.
  if (known && started_.load()) {
    ShowElapsed();
    Panel().SetPercent(percent);
    QString remaining, completion;
    CopyEstimates(startSecond_.load(), copyOffset_.load(), percent, elapsed, total, remaining, completion);
    Panel().SetRemaining(remaining);
    Panel().SetCompletion(completion);
  }
  const int errors = ErrorCount.load();
  // The error count decides first; the abort flag only chooses between the two error messages. The
  // log is kept in this branch because its message offers to open it.
  if (errors > 0) {
    const bool aborted = Aborted.load();
    lastMessage = aborted ? kMsgAborted : kMsgFinishedWithErrors;
    lastMessageText = MsgFormat(lastMessage, {Utf8ToUtf16(ResultFolderPath())});
    const std::string log = LogFilePath();
    ShowRunEndMessage(lastMessageText, aborted, [this, log] {
      if (openLog && !log.empty()) openLog(log);
    });
  } else {
    lastMessage = kMsgCompleted;
    lastMessageText = Msg(kMsgCompleted);
    ShowInfo(lastMessageText);
    DiscardCloneLog();
  }
}

// --- worker side ---

void CloneRunner::OnLogOpened() {}

void CloneRunner::OnRootStep(clStep* root) {
  std::lock_guard<std::mutex> lock(lock_);
  if (root) {
    root_ = root;
    return;
  }
  if (root_) {
    // The last values are read before the pointer is dropped, as FinishClone can no longer ask the
    // step.
    root_->Tick();
    finalPercent_ = root_->GetPercent();
    root_->GetTimes(finalPercent_, finalElapsed_, finalTotal_);
    finalKnown_ = phase_.load() >= kPhaseCopy;
  }
  root_ = nullptr;
}

void CloneRunner::OnPhase(int phase) {
  // The offset is stored before the phase, so a refresh that sees the copy phase also has its
  // offset. With a start at 5000 ms and the copy at 35000 ms it is 30.
  if (phase == kPhaseCopy && started_.load())
    copyOffset_.store(static_cast<int>((clock.monotonicMs() - startMs_.load()) / 1000));
  phase_.store(phase);
}

void CloneRunner::OnJobEnd() {
  // CancelClone tests jobEnded_ under the same lock, so a cancel falls wholly before or wholly
  // after the job's end.
  std::lock_guard<std::mutex> lock(lock_);
  jobEnded_ = true;
}

void CloneRunner::OnReport() {
  ReportInputs inputs;
  inputs.version = VersionText().toStdString();
  inputs.screen = screen_;
  inputs.machineFile = MachineFileFromEnvironment();
  WriteDeviceInfoReport(inputs);
}


RunResult CloneRunner::RealSequence(RunControl& control) {
  // Lines logged while the selection is opened go into the run's log once it exists.
  HoldLogLinesUntilOpen();
  RunSource source;
  std::vector<std::unique_ptr<clCustomDiskObject>> targets;
  bool ok = true;
  std::string refusal;
  const RunPaths& paths = paths_;
  // The source is opened only if it was identified; either failure leaves its reason in `refusal`.
  if (IdentifyRunSource(paths.source, source, refusal) != 0 || OpenRunSource(paths.source, source, refusal) != 0) {
    LogError(refusal);
    ok = false;
  }
  if (ok) {
    if (paths.sourceIsSystem && !source.source.isImage) source.source.disk->isSystemDisk = true;
    std::vector<std::pair<int, std::string>> excludes;
    for (const std::string& text : paths.excludes) {
      std::pair<int, std::string> e;
      if (ParseExcludeText(text, e)) excludes.push_back(e);
    }
    refusal = ApplyPartitionChoices(source.drives, paths.skipPartitions, excludes);
    if (!refusal.empty()) {
      LogError(refusal);
      ok = false;
    }
  }
  // Stops at the first target that cannot be opened. Those already opened stay in `targets` and
  // are released on return.
  for (size_t i = 0; ok && i < paths.targets.size(); ++i) {
    std::unique_ptr<clCustomDiskObject> t;
    if (OpenRunTarget(paths.targets[i], t, refusal) != 0) {
      LogError(refusal);
      ok = false;
    } else {
      targets.push_back(std::move(t));
    }
  }
  // A selection that cannot be opened still runs the sequence: the job cannot be made, which is
  // logged, and the run ends with its log and report like any failed run.
  RunSelection selection;
  if (ok) selection = MakeRunSelection(source, std::move(targets), paths.image, useSnapshots);
  return RunCloneSequence(selection, control);
}

}  // namespace korv::app
