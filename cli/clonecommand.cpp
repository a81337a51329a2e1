// SPDX-License-Identifier: GPL-3.0-or-later
// The clone command: checks the selection, runs the clone-run sequence (run/clonerun) on a worker
// thread and shows progress until it ends or is cancelled.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "cli/commands.h"
#include "cli/machinedisks.h"
#include "devices/diskidentity.h"
#include "devices/diskinuse.h"
#include "devices/simmachine.h"
#include "devices/sourcedisk.h"
#include "engine/clwindiskobject.h"
#include "engine/jobassembly.h"
#include "platform/errors.h"
#include "platform/formatutil.h"
#include "platform/logfileutil.h"
#include "platform/sleepinhibit.h"
#include "platform/utf16.h"
#include "report/deviceinfoutil.h"
#include "run/clonerun.h"
#include "run/runselection.h"

namespace korv::cli {

namespace {

std::atomic<int> g_signal{0};

void OnSignal(int sig) {
  // Only lock-free atomic stores here. The steps are never touched: the run's thread may be
  // freeing them. The main loop (50 ms) cancels the steps under the lock and logs the cancel.
  g_signal.store(sig, std::memory_order_relaxed);
  Aborted.store(true, std::memory_order_relaxed);
}

int Refuse(const std::string& message) {
  std::fprintf(stderr, "korvanthel-cli: %s\n", message.c_str());
  return kExitRefused;
}

std::string ErrorText(int code) {
  std::string t = Utf16ToUtf8(SystemErrorText(code));
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return "error " + std::to_string(code) + (t.empty() ? "" : " (" + t + ")");
}

// Asks on the terminal before anything is written; `imageExists` names an existing image file that
// the run replaces.
bool Confirm(const CloneOptions& o, bool imageExists) {
  if (o.yes) return true;
  if (!isatty(STDIN_FILENO)) return false;
  if (!o.targets.empty()) {
    std::fprintf(stderr, "All data on the target disk will be overwritten:\n");
    for (const auto& t : o.targets) std::fprintf(stderr, "  %s\n", t.c_str());
  }
  if (imageExists) std::fprintf(stderr, "The image file will be replaced:\n  %s (will be replaced)\n", o.image.c_str());
  std::fprintf(stderr, "Type yes to start the clone: ");
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "yes" || answer == "YES" || answer == "y";
}

// The image target: its folder must exist and be writable and lie on no target disk; the path must
// not be a folder; an existing file is replaced only when it is neither the source nor a target
// and nothing has it attached or mounted. `targets` holds the source first, then the targets.
int CheckImageTarget(const std::string& image, const std::vector<DiskIdentity>& seen, bool& exists) {
  size_t slash = image.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : image.substr(0, slash);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return Refuse("image folder " + folder + " does not exist");
  if (!S_ISDIR(st.st_mode)) return Refuse("image folder " + folder + " is not a folder");
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return Refuse("image folder " + folder + " is not writable: " + ErrorText(LastErrorCode()));
  exists = ::stat(image.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return Refuse("image " + image + " is a folder; give a file name");
    if (!S_ISREG(st.st_mode)) return Refuse("image " + image + " exists and is not a regular file");
    DiskIdentity id;
    std::string message;
    if (IdentifyDisk(image, id, message) == 0) {
      for (const auto& other : seen)
        if (SameStorage(id, other)) return Refuse("image " + image + " is the source or a target");
      std::string refusal = TargetRefusal(image, id, FindDiskUse(id));
      if (!refusal.empty()) return Refuse("image " + refusal);
    }
  }
  MountEntry holder;
  if (MountHoldingPath(folder, holder))
    for (size_t i = 1; i < seen.size(); ++i)
      if (LeavesIntersect(holder.leaves, seen[i].leaves))
        return Refuse("image folder " + folder + " lies on a target: " + holder.source + " (mounted on " +
                      holder.mountPoint + ") is stored on " + seen[i].path + "; choose a folder on another disk");
  return 0;
}

}  // namespace

int RunClone(const CloneOptions& o) {
  // Lines logged while the selection is built (a source sector that cannot be read) go into the
  // run's log once it is opened; a refused run opens none and drops them.
  HoldLogLinesUntilOpen();
  // --- source ---
  RunSource src;
  std::string refusal;
  if (IdentifyRunSource(o.source, src, refusal) != 0) return Refuse(refusal);
  const DiskIdentity& sourceId = src.id;
  std::string message;
  int r = 0;
  // With a simulated machine, a path that is one of its disks follows the machine's disk policy.
  MachineDisks machine;
  if (int rc = machine.Load()) return rc;
  std::string machineRefusal = machine.Refusal(sourceId, false);
  if (!machineRefusal.empty()) return Refuse("source " + o.source + " is " + machineRefusal);
  if (OpenRunSource(o.source, src, refusal) != 0) return Refuse(refusal);
  if (!src.source.isImage && machine.IsSystemDisk(sourceId)) src.source.disk->isSystemDisk = true;
  // File systems mounted writable on the source's storage change while it is read. The snapshot
  // server holds the volumes nothing has open; a mounted one gets no snapshot and is read live, and
  // the run says so.
  std::vector<MountEntry> liveMounts = FindDiskUse(sourceId).WritableMounts();
  std::vector<std::unique_ptr<clFunDrive>>& drives = src.drives;
  refusal = ApplyPartitionChoices(drives, o.skipPartitions, o.excludes);
  if (!refusal.empty()) return Refuse(refusal);

  // --- targets ---
  // Every pair among source, targets and image is compared on the storage that finally holds the
  // bytes (loops followed to their backing files, partitions to their disks, dm/md to their slaves).
  std::vector<DiskIdentity> seen = {sourceId};
  std::vector<std::unique_ptr<clCustomDiskObject>> targets;
  uint64_t smallest = 0;
  for (const auto& t : o.targets) {
    DiskIdentity id;
    if (IsDirectoryPath(t)) return Refuse("target " + t + " is a directory, not a disk or a disk file");
    if (IdentifyDisk(t, id, message) != 0) return Refuse("target " + message);
    if (id.isPartition)
      return Refuse("target " + t + " is a partition of " + id.wholeDiskPath + "; give the whole disk");
    if (SameStorage(id, sourceId)) return Refuse("target " + t + " is the source");
    machineRefusal = machine.Refusal(id, true);
    if (!machineRefusal.empty()) return Refuse("target " + t + " is " + machineRefusal);
    for (size_t i = 1; i < seen.size(); ++i)
      if (SameStorage(id, seen[i])) return Refuse("target " + t + " is named twice");
    seen.push_back(id);
  }
  // The image is checked before the targets' uses, so an image folder on a target's mounted file
  // system is named as such.
  bool imageExists = false;
  if (!o.image.empty()) {
    r = CheckImageTarget(o.image, seen, imageExists);
    if (r != 0) return r;
  }
  for (size_t i = 0; i < o.targets.size(); ++i) {
    const std::string& t = o.targets[i];
    std::string refusal = TargetRefusal(t, seen[i + 1], FindDiskUse(seen[i + 1]));
    if (!refusal.empty()) return Refuse("target " + refusal);
    std::unique_ptr<clCustomDiskObject> disk;
    if (OpenRunTarget(t, disk, refusal) != 0) return Refuse(refusal);
    uint64_t cap = disk->CapacityBytes();
    smallest = smallest == 0 ? cap : std::min(smallest, cap);
    targets.push_back(std::move(disk));
  }

  // --- size ---
  uint64_t required = 0;
  uint64_t copied = 0;
  for (auto& d : drives)
    if (d->Mark() != kMarkExcluded) {
      required += d->MinimumCopySize();
      ++copied;
    }
  if (required != 0) required += 0x800000;
  // Aligned starts give up less than one boundary per partition.
  if (required != 0) required += o.alignBytes * copied;
  if (!targets.empty() && required >= smallest)
    return Refuse("the target is too small: the selection needs " + ThousandsTextNarrow(required) +
                  " bytes, the smallest target holds " + ThousandsTextNarrow(smallest) + " bytes");

  if (!Confirm(o, imageExists))
    return Refuse(std::string("not confirmed: nothing was written") +
                  (imageExists ? "; the image " + o.image + " exists and would be replaced" : "") +
                  " (pass --yes to clone without asking)");

  // --- run ---
  // The run itself (log, job, snapshot server, copy, details image) is the shared sequence of
  // run/clonerun; this thread shows progress and turns signals into a cancel.
  SetResultBaseFolder(o.logDir);
  Aborted.store(false);
  g_signal.store(0);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Snapshots need the server, which only talks to root.
  RunSelection selection = MakeRunSelection(src, std::move(targets), o.image, !o.noSnapshot);
  selection.alignBytes = o.alignBytes;
  if (o.verify) {
    selection.verifyCopies = o.targets;
    if (!o.image.empty()) selection.verifyCopies.push_back(o.image);
  }

  // The progress display and the root step it reads are shared with the run's thread: the root step
  // goes away only after the display has finished with it.
  struct Shared {
    std::mutex lock;
    clStep* root = nullptr;
    std::unique_ptr<ProgressDisplay> progress;
    bool cancelLogged = false;
  } shared;
  // Turns a signal into the run's cancel, once: the snapshot server's, the root step's and the
  // log line. Called with the lock held, by this thread's loop and by the run's thread when its job
  // ends (so a signal is logged even when the worker has just stopped because of it).
  static auto LogCancelIfSignalled = [](Shared& s) {
    if (g_signal.load() == 0 || s.cancelLogged || !s.root) return;
    s.cancelLogged = true;
    CancelRunSnapshots();
    s.root->CancelStep();
    Aborted.store(true);
    if (s.progress) s.progress->Finish();
    LogErrorCode("Clone Aborted", kCancelled);
  };
  class Control : public RunControl {
   public:
    Control(const CloneOptions& o, const std::vector<MountEntry>& mounts, Shared& s) : o_(o), mounts_(mounts), s_(s) {}
    void OnLogOpened() override {
      SetLogObserver([](const std::u16string& line, bool isError) {
        if (isError) std::fprintf(stderr, "\r%s\n", Utf16ToUtf8(line).c_str());
      });
      for (const auto& m : mounts_) {
        std::string warning = "Warning: " + m.source + " is mounted writable on " + m.mountPoint +
                              " and is read live, without a snapshot";
        LogText(warning);
        std::fprintf(stderr, "korvanthel-cli: warning: source %s: %s is mounted writable on %s; it is read live\n",
                     o_.source.c_str(), m.source.c_str(), m.mountPoint.c_str());
      }
    }
    void OnJobEnd() override {
      std::lock_guard<std::mutex> lock(s_.lock);
      LogCancelIfSignalled(s_);
    }
    void OnRootStep(clStep* root) override {
      std::lock_guard<std::mutex> lock(s_.lock);
      if (root) {
        s_.root = root;
        s_.progress = std::make_unique<ProgressDisplay>(o_.progress, *root);
        if (g_signal.load() != 0)  // a signal came before the step existed
          for (clStep* st = root; st; st = st->parent) st->cancelled.store(true, std::memory_order_relaxed);
        return;
      }
      LogCancelIfSignalled(s_);
      if (s_.progress) {
        if (!s_.cancelLogged) s_.progress->Refresh();
        s_.progress->Finish();
      }
      s_.progress.reset();
      s_.root = nullptr;
    }

    void OnVerify(const std::string& copy) override {
      if (o_.progress != ProgressMode::None) std::fprintf(stderr, "\rVerifying %s against the source...\n", copy.c_str());
    }
    // The outcome goes to the terminal too: the log of a clean run is not kept.
    void OnVerified(const std::string& copy, const std::string& outcome) override {
      std::fprintf(stderr, "\rVerify %s: %s\n", copy.c_str(), outcome.c_str());
    }

    // Error lines were logged: the system report goes next to the log (no screen here).
    void OnReport() override {
      ReportInputs inputs;
      inputs.machineFile = MachineFileFromEnvironment();
      WriteDeviceInfoReport(inputs);
    }

   private:
    const CloneOptions& o_;
    const std::vector<MountEntry>& mounts_;
    Shared& s_;
  } control(o, liveMounts, shared);

  RunResult result;
  {
    // The worker wakes this thread when it ends, so a short run does not wait out a poll period;
    // the 50 ms period remains for the signal flag and the progress display.
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    // The machine must not suspend while the disks are written; released when this block ends.
    SleepInhibitGuard awake("Cloning a disk");
    std::thread worker([&] {
      result = RunCloneSequence(selection, control);
      std::lock_guard<std::mutex> lock(doneMutex);
      done = true;
      doneSignal.notify_all();
    });
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      bool finished = false;
      {
        std::unique_lock<std::mutex> lock(doneMutex);
        finished = doneSignal.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
      }
      {
        std::lock_guard<std::mutex> lock(shared.lock);
        // A signal is logged even when the worker has just stopped because of it.
        LogCancelIfSignalled(shared);
        if (!finished && shared.progress && std::chrono::steady_clock::now() >= next) {
          shared.progress->Refresh();
          next += std::chrono::milliseconds(800);
        }
      }
      if (finished) break;
    }
    worker.join();
  }
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  SetLogObserver(nullptr);
  if (!result.logOpened) {
    std::fprintf(stderr, "korvanthel-cli: cannot create the log in %s: %s\n", ResultFolderPath().c_str(),
                 CloneLogOpenError().c_str());
    return kExitErrors;
  }

  const bool cancelled = result.cancelled;
  const int errors = result.errors;
  if (errors == 0) {
    DiscardCloneLog();
    std::fprintf(stderr, "Clone completed.\n");
    return kExitOk;
  }
  if (cancelled) {
    std::fprintf(stderr, "Clone aborted! The details have been saved in the folder \"%s\".\n",
                 ResultFolderPath().c_str());
    return kExitCancelled;
  }
  std::fprintf(stderr, "Clone finished, there are error(s) during clone. The details have been saved in the folder \"%s\".\n",
               ResultFolderPath().c_str());
  return kExitErrors;
}

}  // namespace korv::cli
