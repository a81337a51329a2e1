// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/clonerun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "devices/clfundrive.h"
#include "devices/diskidentity.h"
#include "devices/simmachine.h"
#include "engine/jobassembly.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"
#include "platform/ramcacheskip.h"
#include "platform/rootprefix.h"
#include "platform/utf16.h"
#include "run/runverify.h"
#include "snapshot/snapshotprovider.h"
#include "snapshot/tollvaneclient.h"

namespace korv {

namespace {

std::mutex g_clientLock;
// Not owned: it points at a local of RunCloneSequence. Every read and write holds g_clientLock,
// because a cancel may come in while the run is starting or ending.
TollvaneClient* g_client = nullptr;  // the active run's client, for CancelRunSnapshots

// Publishes the client for the length of a scope. Declared after the client, it is destroyed
// first, so the pointer is null again before the client goes.
struct ActiveClient {
  explicit ActiveClient(TollvaneClient* c) {
    std::lock_guard<std::mutex> lock(g_clientLock);
    g_client = c;
  }
  ~ActiveClient() {
    std::lock_guard<std::mutex> lock(g_clientLock);
    g_client = nullptr;
  }
};

// Empty when the path cannot be resolved, for example because the file does not exist.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Asks the server for snapshots of the volumes that have names and switches each volume to its
// snapshot. A volume without one is read live; "TollvaneQuery fail" says so.
void TakeSnapshots(RunSelection& s, TollvaneClient& client) {
  std::vector<std::u16string> list;
  // The number is the volume's place in the request list, not in s.volumes: when only volumes 0
  // and 2 qualify, they are queried as 0 and 1.
  std::vector<std::pair<clFunDrive*, int32_t>> indexed;
  for (size_t i = 0; i < s.volumes.size() && i < s.volumeNames.size(); ++i) {
    clFunDrive* v = s.volumes[i];
    if (!v || v->Kind() == kFsNone || s.volumeNames[i].empty()) continue;
    if (!v->HasSelection() || v->Mark() == kMarkExcluded) continue;
    indexed.emplace_back(v, static_cast<int32_t>(list.size()));
    list.push_back(Utf8ToUtf16(s.volumeNames[i]));
  }
  if (list.empty()) return;
  client.OpenServerLog(LogFilePath());
  client.RequestSnapshots(list);
  for (auto& [volume, index] : indexed) {
    std::optional<std::u16string> path = client.QuerySnapshotDevice(index);
    if (!path || path->empty()) {
      LogError("TollvaneQuery fail");
      continue;
    }
    const std::string p = Utf16ToUtf8(*path);
    // A snapshot that cannot be opened costs only this volume its snapshot; the loop goes on with
    // the others.
    if (volume->OpenVolume(p) != 0) {
      LogError("Open Snapshot [" + p + "] fail");
      volume->OpenVolume("");  // read through the live source again
    }
  }
}

}  // namespace

// The result runs parallel to volumes. An empty name means that no snapshot is requested for that
// volume, so every early return below amounts to reading the source live.
std::vector<std::string> SnapshotVolumeNames(const DiskIdentity& source, bool isOwnImage,
                                             const std::vector<clFunDrive*>& volumes) {
  std::vector<std::string> names(volumes.size());
  if (isOwnImage) return names;
  if (source.isBlock) {
    for (const PartitionNode& p : PartitionsOfDisk(source.wholeDev)) {
      const std::string kernel = p.devPath.substr(p.devPath.find_last_of('/') + 1);
      std::ifstream f(UnderRoot("/sys/class/block/" + kernel + "/start"));
      // sysfs counts the start in 512-byte sectors whatever the disk's sector size: start 2048
      // gives byte offset 1048576, which must equal the volume's offset exactly. A partition whose
      // start cannot be read names no volume.
      uint64_t start = 0;
      if (!(f >> start)) continue;
      for (size_t i = 0; i < volumes.size(); ++i)
        if (volumes[i] && volumes[i]->ByteOffset() == start * 512) names[i] = p.devPath;
    }
    return names;
  }
  // A raw image file: only as a disk of the simulated machine.
  const std::string machineFile = MachineFileFromEnvironment();
  if (machineFile.empty()) return names;
  std::unique_ptr<clSimMachine> machine;
  std::string error;
  if (clSimMachine::Load(machineFile, machine, error) != 0) return names;
  // Both sides are resolved, so an image reached through a symbolic link or a relative path still
  // matches.
  const std::string real = RealPath(source.path);
  bool listed = false;
  for (const SimDiskSpec& d : machine->Disks())
    if (!d.image.empty() && RealPath(d.image) == real) listed = true;
  if (!listed) return names;
  for (size_t i = 0; i < volumes.size(); ++i)
    if (volumes[i]) names[i] = FileRangeVolumeName(real, volumes[i]->ByteOffset(), volumes[i]->ByteLength());
  return names;
}

void CancelRunSnapshots() {
  // Held during the call too: ActiveClient's destructor has to wait, so the client cannot
  // disappear in the middle of a cancel.
  std::lock_guard<std::mutex> lock(g_clientLock);
  if (g_client) g_client->CancelSnapshot();
}

// Uses up part of the selection: the target disks are moved out, and volumes switched to snapshots
// are switched back before the return.
RunResult RunCloneSequence(RunSelection& s, RunControl& control) {
  RunResult result;
  // Made before the first return, so caching resumes on every way out, after the client and the
  // job are gone.
  RamCacheSkipScope ramCache(s.ramCacheDisks);
  control.OnPhase(kPhasePrepare);
  if (!OpenCloneLog()) {
    result.errors = ErrorCount.load();
    return result;
  }
  result.logOpened = true;
  LogText("Clone Prepare");
  control.OnLogOpened();

  TollvaneClient client;
  ActiveClient active(&client);
  {
    auto root = std::make_unique<clStep>();
    root->StartStep();  // elapsed time counts from here; the copy restarts the counters
    SetRunRootStep(root.get());
    control.OnRootStep(root.get());

    CloneJobInput input;
    input.sourceDisk = s.sourceDisk;
    for (clFunDrive* d : s.volumes) input.volumes.push_back(d);
    input.targetDisks = std::move(s.targetDisks);
    input.targetImagePath = s.targetImagePath;
    input.rootStep = root.get();
    input.leaveOutBase = s.leaveOutBase;
    input.alignBytes = s.alignBytes;
    // Has to follow the copy of s.leaveOutBase, which would overwrite it.
    input.leaveOutBase.resultFolder = Utf8ToUtf16(ResultFolderPath());
    std::unique_ptr<clDiskCloneProcess> job = CreateDiskProcess(input);
    bool copied = false;
    if (!job) {
      LogError("Create DiskProcess fail");
    } else {
      bool anyName = false;
      for (const std::string& n : s.volumeNames) anyName = anyName || !n.empty();
      // Stays true when snapshots are off or no volume has a name; only a failed server start
      // prevents the copy.
      bool started = true;
      if (!s.useSnapshots) {
        LogText("Snapshots are off: the source volumes are read directly");
      } else if (anyName) {
        started = client.Start(s.serverPath.empty() ? DefaultTollvanePath() : s.serverPath, [] { return IsCancelled(); });
        if (started) {
          control.OnPhase(kPhaseSnapshot);
          TakeSnapshots(s, client);
        }
      }
      if (started) {
        control.OnPhase(kPhaseCopy);
        // Errors may have been counted before the copy. With 1 before and still 1 after a failed
        // Run, the engine logged nothing and the general line is added; with 2 it is not.
        const int errorsBefore = ErrorCount.load();
        const bool ran = job->Run();
        copied = ran;
        // A failure the engine did not log itself still makes the run a failed one.
        if (!ran && !IsCancelled() && ErrorCount.load() == errorsBefore) LogError("Clone fail");
        // Also reached after a failed copy; only a cancel skips the details image.
        if (!IsCancelled()) {
          control.OnPhase(kPhaseDetails);
          job->WriteDetailsImageAt(ResultFolderFd(), kDetailsImageName, DetailsImagePath());
        }
      }
    }
    control.OnJobEnd();
    // The job closes (and flushes) its targets before they are read back.
    job.reset();
    if (copied && !IsCancelled()) VerifyRunCopies(s, control);
    // Comes after verification, so errors found there also trigger the report.
    if (ErrorCount.load() > 0) control.OnReport();
    // The volumes read through their own handles again (or the source disk) before the
    // snapshots go.
    for (clFunDrive* d : s.volumes)
      if (d && d->VolumeHandleOpen()) d->OpenVolume("");
    // Both holders of the root step are cleared while it still exists; it is freed at the end of
    // this block.
    control.OnRootStep(nullptr);
    SetRunRootStep(nullptr);
  }
  client.Stop();
  result.cancelled = Aborted.load();
  result.errors = ErrorCount.load();
  CloseCloneLog();
  return result;
}

}  // namespace korv
