// SPDX-License-Identifier: GPL-3.0-or-later
// Building a run's selection, shared by the command line and the window program: the source disk
// opened with its partition list, the partition choices (skipped partitions, left-out paths), the
// target disks opened for writing and the RunSelection handed to RunCloneSequence. No Qt.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/clfundrive.h"
#include "devices/diskidentity.h"
#include "devices/sourcedisk.h"
#include "run/clonerun.h"

namespace korv {

// The source side of a run; owns what the selection points at, so it outlives the run.
struct RunSource {
  DiskIdentity id;
  SourceDisk source;
  std::vector<std::unique_ptr<clFunDrive>> drives;
};

// Identifies the source path (a folder is refused). 0, or an error code with `refusal` in words.
int IdentifyRunSource(const std::string& path, RunSource& out, std::string& refusal);
// Opens the identified source read-only, checks its layout and sector size, marks a disk that holds
// the running system (its root file system or a Windows hive) and builds the partition list. 0, or
// an error code with `refusal` in words.
int OpenRunSource(const std::string& path, RunSource& out, std::string& refusal);

// A left-out path as the window and the command line write it: "N:PATH" with the 1-based partition
// and a backslash path (folders end in "\"). False when it has no number or no path.
bool ParseExcludeText(const std::string& text, std::pair<int, std::string>& out);

// Applies skipped partitions (1-based) and left-out paths (only FAT and NTFS copies leave files
// out). Empty on success, else the refusal text.
std::string ApplyPartitionChoices(std::vector<std::unique_ptr<clFunDrive>>& drives, const std::vector<int>& skip,
                                  const std::vector<std::pair<int, std::string>>& excludes);

// Opens a target disk (block device or disk file) for writing and checks its sectors. 0, or an
// error code with `refusal` in words.
int OpenRunTarget(const std::string& path, std::unique_ptr<clCustomDiskObject>& out, std::string& refusal);

// The selection of one run over an opened source; the targets are handed over. Snapshots are
// asked for only when `useSnapshots` is set and the program runs as root (the server only talks
// to root).
RunSelection MakeRunSelection(RunSource& source, std::vector<std::unique_ptr<clCustomDiskObject>> targets,
                              const std::string& imagePath, bool useSnapshots);

}  // namespace korv
