// SPDX-License-Identifier: GPL-3.0-or-later
// The one clone-run sequence, shared by the command line and the window program (no Qt): RAM-cache
// skip on, log opened and "Clone Prepare", the root step, the job, the snapshot server, the run
// with the source volumes switched to their snapshots, the details image unless cancelled, the
// copies read back and compared when asked, the report hook when error lines were logged, then job
// destroyed, server stopped, log closed and RAM-cache skip off, on every exit path. Runs on the
// caller's (worker) thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/clcustomdiskobject.h"
#include "engine/clstep.h"
#include "engine/leaveout.h"

namespace korv {

class clFunDrive;
struct DiskIdentity;

// Phases of a run as the run panel shows them.
enum ClonePhase : int { kPhaseIdle = 0, kPhasePrepare = 1, kPhaseSnapshot = 2, kPhaseCopy = 3, kPhaseDetails = 4 };

struct RunSelection {
  clCustomDiskObject* sourceDisk = nullptr;  // layout loaded; not owned
  std::vector<clFunDrive*> volumes;          // one per used layout entry; not owned
  // Parallel to volumes: the name the snapshot server knows the volume by (SnapshotVolumeNames),
  // empty when the volume gets no snapshot.
  std::vector<std::string> volumeNames;
  std::vector<std::unique_ptr<clCustomDiskObject>> targetDisks;  // handed to the job
  std::string targetImagePath;
  LeaveOutContext leaveOutBase;         // the result folder is filled in by the run
  std::vector<uint32_t> ramCacheDisks;  // disk numbers for the RAM-cache driver
  bool useSnapshots = true;             // false: the volumes are read directly (logged)
  uint64_t alignBytes = 0;              // target partition alignment (0: packed)
  std::string serverPath;               // empty: DefaultTollvanePath()
  // Copies read back after the copy (clone --verify): the target disks and the image by path. They
  // are compared with the source as the run read it (its snapshots), each difference an error line.
  std::vector<std::string> verifyCopies;
};

// What the front end watches and decides. Called on the run's thread.
class RunControl {
 public:
  virtual ~RunControl() = default;
  // The log is open and "Clone Prepare" written: the front end's own lines go here.
  virtual void OnLogOpened() {}
  // The root step exists (progress, cancel); nullptr when it is about to go away.
  virtual void OnRootStep(clStep*) {}
  virtual void OnPhase(int) {}
  // The job has ended (or was never made): a cancel the front end saw is logged now, before the
  // report decision.
  virtual void OnJobEnd() {}
  // A copy is about to be read back and compared with the source (after the job has ended).
  virtual void OnVerify(const std::string& /*copy*/) {}
  // The comparison of a copy ran to its end: its summary line ("verified 2 partitions, ...: no
  // differences", or that nothing was compared). Its differences went to the log as error lines.
  virtual void OnVerified(const std::string& /*copy*/, const std::string& /*outcome*/) {}
  // Error lines were logged: write the report (DeviceInfo.txt) into the result folder.
  virtual void OnReport() {}
};

struct RunResult {
  bool logOpened = false;  // false: nothing was done (CloneLogOpenError says why)
  int errors = 0;          // error lines of the run
  bool cancelled = false;
};

RunResult RunCloneSequence(RunSelection& selection, RunControl& control);

// Sends a cancel to the snapshot server of the active run, if one is connected (any thread). The
// caller cancels the root step and logs "Clone Aborted" as before.
void CancelRunSnapshots();

// The snapshot names of the source's volumes: a partition of a block device by its /dev node; a
// partition of a raw image file that the simulated machine lists by the file and the byte range;
// nothing for an image in the program's own format or a file the machine does not list.
std::vector<std::string> SnapshotVolumeNames(const DiskIdentity& source, bool isOwnImage,
                                             const std::vector<clFunDrive*>& volumes);

}  // namespace korv
