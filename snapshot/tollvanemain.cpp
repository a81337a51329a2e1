// SPDX-License-Identifier: GPL-3.0-or-later
// korvanthel-tollvane: the snapshot server. Started by the cloning program without arguments, it
// connects back over the pipe named in its environment and serves one clone run. Exit code 0 when
// the connection was made, 1 when start-up failed before that.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "devices/simmachine.h"
#include "platform/errors.h"
#include "platform/rootprefix.h"
#include "snapshot/commandrunner.h"
#include "snapshot/snapshotprovider.h"
#include "snapshot/tollvaneclient.h"
#include "snapshot/tollvaneserver.h"

namespace {

// Prepares the process for one clone run and hands the server its surroundings as callbacks. main
// checks the pipe name, fills the options and blocks in TollvaneServer::Run, whose result becomes
// the exit code. Signals reach that loop only through g_quit, which externalQuit polls. The
// callbacks refer to locals of main, so those must outlive the server.
std::atomic<bool> g_quit{false};

void OnSignal(int) { g_quit.store(true); }

// Removes the private folders of servers that no longer run ("snap-<pid>").
void RemoveStaleFolders(const std::string& pipeFolder) {
  DIR* d = ::opendir(pipeFolder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, 5, "snap-") != 0) continue;
    pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + 5));
    // Signal 0 only probes: the folder "snap-4711" goes when kill reports ESRCH, while EPERM means
    // the process exists and the folder stays. A suffix that is no number gives 0 and counts as
    // stale.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) {
      std::string folder = pipeFolder + "/" + name;
      if (DIR* s = ::opendir(folder.c_str())) {
        while (dirent* f = ::readdir(s))
          if (f->d_name[0] != '.') ::unlinkat(dirfd(s), f->d_name, 0);
        ::closedir(s);
      }
      ::rmdir(folder.c_str());
    }
  }
  ::closedir(d);
}

}  // namespace

int main() {
  using namespace korv;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A write to a pipe whose client has gone must return an error, not kill the process before its
  // snapshots are released.
  signal(SIGPIPE, SIG_IGN);

  const char* name = std::getenv(kEnvPipeName);
  std::string pipeName = name ? name : "";
  // An unset name is empty and fails the prefix test; refusing a slash keeps the joined path
  // directly inside the pipe folder.
  if (pipeName.compare(0, 9, "ClonePipe") != 0 || pipeName.find('/') != std::string::npos) return 1;
  const std::string pipeFolder = UnderRoot(kPipeFolder);
  if (PreparePipeFolder(pipeFolder, false) != 0) return 1;
  const std::string snapFolder = pipeFolder + "/snap-" + std::to_string(::getpid());

  ProcessRunner runner;
  TollvaneServer::Options o;
  o.acceptListener = [](pid_t pid, uid_t uid) { return pid == ::getppid() && uid == 0; };
  o.externalQuit = [] { return g_quit.load(); };
  o.loadWriters = [](std::vector<WriterEntry>& w) {
    const char* file = std::getenv(kEnvWriters);
    return LoadMachineWriters(file ? file : "", w);
  };
  o.removeStale = [&] {
    RemoveStaleFolders(pipeFolder);
    // Only the LVM result reaches the sequence; a folder that could not be removed is not
    // reported.
    return RemoveStaleLvmSnapshots(runner);
  };
  o.makeProvider = [&](const std::string& volume, int index, int& error) -> std::unique_ptr<SnapshotProvider> {
    VolumeTarget t;
    error = LookupVolume(volume, t);
    if (error != 0) return nullptr;
    switch (t.kind) {
      case VolumeTarget::kIdlePartition:
        return std::make_unique<HoldVolume>(t.hostPath);
      case VolumeTarget::kInUse:
        return std::make_unique<LiveVolume>();
      case VolumeTarget::kLogicalVolume:
        return std::make_unique<LvmSnapshot>(
            runner, t.rdev, "korv_snap_" + std::to_string(::getpid()) + "_" + std::to_string(index));
      case VolumeTarget::kFileRange:
        // EEXIST is normal from the second file-backed volume on, as they share this folder.
        if (::mkdir(snapFolder.c_str(), 0700) != 0 && errno != EEXIST) {
          error = ErrnoToCode(errno);
          return nullptr;
        }
        return std::make_unique<FileRange>(t.hostPath, t.offset, t.length,
                                           snapFolder + "/vol" + std::to_string(index));
    }
    error = 2;
    return nullptr;
  };
  TollvaneServer::ReadTestKnobs(o);
  int code = 0;
  {
    // The inner block destroys the server before rmdir, which removes only an empty folder.
    TollvaneServer server(std::move(o));
    code = server.Run(pipeFolder + "/" + pipeName);
  }
  ::rmdir(snapFolder.c_str());
  return code;
}
