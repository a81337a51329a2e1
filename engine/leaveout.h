// SPDX-License-Identifier: GPL-3.0-or-later
// Which directory entries a file-level copy leaves out: fixed rules (recycle bins, page and
// hibernation files, shadow-copy stores, browser caches, temporary folders) plus the partition's
// leave-out list of full paths (folders end with "\").
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace korv {

// True when the entry at fullPath ("X:\dir\name", "\dir\name"; the parent path, "\" and the
// name) is copied. isFolder: the directory bit is set and the reparse-point bit is clear.
bool ShouldCopyPath(const std::vector<std::u16string>& leaveOutList, bool isFolder, std::u16string_view fullPath);

// Inputs of a partition's leave-out list.
struct LeaveOutContext {
  char driveLetter = 0;            // source volume letter, 0 = none
  char windowsLetter = 0;          // letter of the running system's Windows folder, 0 = none
  std::u16string systemFolder;     // "C:\Windows\System32"
  std::u16string windowsFolder;    // "C:\Windows"
  std::u16string commonAppData;    // "C:\ProgramData"
  std::u16string resultFolder;     // the run's result folder
  std::u16string targetImagePath;  // the target image path, may be empty
  bool hasSelection = false;
  std::vector<std::u16string> excludedPaths;  // from the file filter
};

// Builds the list (duplicates are added once, compared case-insensitively).
std::vector<std::u16string> BuildLeaveOutList(const LeaveOutContext& context);

}  // namespace korv
