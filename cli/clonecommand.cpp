// The clone command: checks the selection, assembles the job, runs it on a worker thread and
// shows progress until it ends or is cancelled.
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
#include "cli/targetcheck.h"
#include "devices/sourcedisk.h"
#include "engine/clwindiskobject.h"
#include "engine/jobassembly.h"
#include "platform/errors.h"
#include "platform/formatutil.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"

namespace korv::cli {

namespace {

std::atomic<int> g_signal{0};
std::atomic<clStep*> g_rootForSignal{nullptr};

void OnSignal(int sig) {
  // Only lock-free atomic stores here; the main loop logs the cancel.
  g_signal.store(sig, std::memory_order_relaxed);
  Aborted.store(true, std::memory_order_relaxed);
  if (clStep* root = g_rootForSignal.load(std::memory_order_relaxed))
    for (clStep* s = root; s; s = s->parent) s->cancelled.store(true, std::memory_order_relaxed);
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

bool Confirm(const CloneOptions& o) {
  if (o.yes) return true;
  if (!isatty(STDIN_FILENO)) return false;
  std::fprintf(stderr, "All data on the target disk will be overwritten:\n");
  for (const auto& t : o.targets) std::fprintf(stderr, "  %s\n", t.c_str());
  std::fprintf(stderr, "Type yes to start the clone: ");
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "yes" || answer == "YES" || answer == "y";
}

}  // namespace

int RunClone(const CloneOptions& o) {
  // --- source ---
  DiskIdentity sourceId;
  std::string message;
  if (!IdentifyDisk(o.source, sourceId, message)) return Refuse("source " + message);
  SourceDisk source;
  int r = OpenSourceDisk(o.source, source);
  if (r != 0) return Refuse("cannot open source " + o.source + ": " + ErrorText(r));
  if (source.disk->bytesPerSector != 512)
    return Refuse("source " + o.source + " has " + std::to_string(source.disk->bytesPerSector) +
                  "-byte sectors; only 512-byte sectors are supported");
  if (!source.isImage && sourceId.isBlock && HoldsRootFileSystem(o.source)) source.disk->isSystemDisk = true;
  std::vector<std::unique_ptr<clFunDrive>> drives = BuildPartitionList(*source.disk);
  if (drives.empty()) return Refuse("source " + o.source + " has no partition to copy");
  if (!source.isImage && AnyVolumeHoldsWindowsHive(drives)) source.disk->isSystemDisk = true;

  for (int n : o.skipPartitions) {
    if (n < 1 || n > static_cast<int>(drives.size()))
      return Refuse("--skip-partition " + std::to_string(n) + ": the source has " + std::to_string(drives.size()) +
                    " partitions");
    drives[n - 1]->SetSelection(true, kMarkExcluded);
  }
  for (const auto& [n, path] : o.excludes) {
    if (n < 1 || n > static_cast<int>(drives.size()))
      return Refuse("--exclude " + std::to_string(n) + ":...: the source has " + std::to_string(drives.size()) +
                    " partitions");
    FsKind kind = drives[n - 1]->Kind();
    if (kind != kFsFat12 && kind != kFsFat16 && kind != kFsFat32 && kind != kFsNtfs)
      return Refuse("--exclude " + std::to_string(n) + ":" + path + ": partition " + std::to_string(n) + " holds " +
                    FsKindName(kind) + ", which is copied sector by sector (only FAT and NTFS copies leave files out)");
    drives[n - 1]->AddExcludedPath(Utf8ToUtf16(path));
  }
  bool anything = std::any_of(drives.begin(), drives.end(), [](const auto& d) { return d->Mark() != kMarkExcluded; });
  if (!anything) return Refuse("every partition of the source is skipped: nothing to copy");

  // --- targets ---
  std::vector<DiskIdentity> seen = {sourceId};
  std::vector<std::unique_ptr<clCustomDiskObject>> targets;
  uint64_t smallest = 0;
  for (const auto& t : o.targets) {
    DiskIdentity id;
    if (!IdentifyDisk(t, id, message)) return Refuse("target " + message);
    if (id == sourceId) return Refuse("target " + t + " is the source");
    if (std::find(seen.begin() + 1, seen.end(), id) != seen.end()) return Refuse("target " + t + " is named twice");
    seen.push_back(id);
    if (id.isBlock) {
      std::string use = BlockDeviceInUse(t);
      if (!use.empty()) return Refuse("target " + t + " is in use: " + use);
    }
    auto disk = std::make_unique<clWinDiskObject>();
    r = disk->Open(t, true);
    if (r != 0) {
      if (r == 170) return Refuse("target " + t + " is in use (busy): " + ErrorText(r));
      return Refuse("cannot open target " + t + " for writing: " + ErrorText(r));
    }
    if (disk->bytesPerSector != 512)
      return Refuse("target " + t + " has " + std::to_string(disk->bytesPerSector) +
                    "-byte sectors; only 512-byte sectors are supported");
    if (disk->totalSectors == 0) return Refuse("target " + t + " is empty (0 bytes)");
    uint64_t cap = disk->CapacityBytes();
    smallest = smallest == 0 ? cap : std::min(smallest, cap);
    targets.push_back(std::move(disk));
  }
  if (!o.image.empty()) {
    DiskIdentity id;
    struct stat st;
    if (::stat(o.image.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return Refuse("image " + o.image + " exists and is not a regular file");
      if (IdentifyDisk(o.image, id, message) && std::find(seen.begin(), seen.end(), id) != seen.end())
        return Refuse("image " + o.image + " is the source or a target");
    }
  }

  // --- size ---
  uint64_t required = 0;
  for (auto& d : drives)
    if (d->Mark() != kMarkExcluded) required += d->MinimumCopySize();
  if (required != 0) required += 0x800000;
  if (!targets.empty() && required >= smallest)
    return Refuse("the target is too small: the selection needs " + ThousandsTextNarrow(required) +
                  " bytes, the smallest target holds " + ThousandsTextNarrow(smallest) + " bytes");

  if (!Confirm(o)) return Refuse("not confirmed: nothing was written (pass --yes to clone without asking)");

  // --- run ---
  SetResultBaseFolder(o.logDir);
  if (!OpenCloneLog()) {
    std::fprintf(stderr, "korvanthel-cli: cannot create the log in %s\n", ResultFolderPath().c_str());
    return kExitErrors;
  }
  SetLogObserver([](const std::u16string& line, bool isError) {
    if (isError) std::fprintf(stderr, "\r%s\n", Utf16ToUtf8(line).c_str());
  });
  Aborted.store(false);
  g_signal.store(0);
  LogText("Clone Prepare");
  auto root = std::make_unique<clStep>();
  root->StartStep();  // elapsed time counts from here; the copy restarts the counters
  SetRunRootStep(root.get());
  g_rootForSignal.store(root.get());
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  CloneJobInput input;
  input.sourceDisk = source.disk.get();
  for (auto& d : drives) input.volumes.push_back(d.get());
  input.targetDisks = std::move(targets);
  input.targetImagePath = o.image;
  input.rootStep = root.get();
  input.leaveOutBase.resultFolder = Utf8ToUtf16(ResultFolderPath());
  std::unique_ptr<clDiskCloneProcess> job = CreateDiskProcess(input);
  if (!job) {
    LogError("Create DiskProcess fail");
  } else {
    // The worker wakes this thread when it ends, so a short run does not wait out a poll period;
    // the 50 ms period remains for the signal flag and the progress display.
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    std::thread worker([&] {
      job->Run();
      if (!IsCancelled()) job->WriteDetailsImage(DetailsImagePath());
      std::lock_guard<std::mutex> lock(doneMutex);
      done = true;
      doneSignal.notify_all();
    });
    ProgressDisplay progress(o.progress, *root);
    bool cancelLogged = false;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      bool finished = false;
      {
        std::unique_lock<std::mutex> lock(doneMutex);
        finished = doneSignal.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
      }
      // A signal is logged even when the worker has just stopped because of it.
      if (g_signal.load() != 0 && !cancelLogged) {
        cancelLogged = true;
        root->CancelStep();
        Aborted.store(true);
        progress.Finish();
        LogErrorCode("Clone Aborted", kCancelled);
      }
      if (finished) break;
      if (std::chrono::steady_clock::now() >= next) {
        progress.Refresh();
        next += std::chrono::milliseconds(800);
      }
    }
    worker.join();
    if (!cancelLogged) progress.Refresh();
    progress.Finish();
    job.reset();
  }
  g_rootForSignal.store(nullptr);
  SetRunRootStep(nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);

  const bool cancelled = Aborted.load();
  const int errors = ErrorCount.load();
  CloseCloneLog();
  SetLogObserver(nullptr);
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
