// SPDX-License-Identifier: GPL-3.0-or-later
// The verification shared by `verify` and a clone's --verify.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "verify/diskverify.h"

namespace korv::cli {

struct VerifyOptions {
  std::string source;
  std::string target;  // a disk, a raw file or an image
  std::vector<int> skipPartitions;                    // 1-based
  std::vector<std::pair<int, std::string>> excludes;  // partition, "\path"
};

struct VerifyOutcome {
  DiskVerifySummary summary;
  std::vector<DiskDifference> differences;
  std::string summaryLine;  // "verified 3 partitions, 24,113 files, 2.1 GB: no differences"
};

// Each difference and each problem goes to `line` as one text line. Returns the exit status: 0 no
// differences, 1 differences (or a failed comparison), 2 refused (unreadable source or copy,
// bad partition numbers, nothing to compare).
int VerifyCopy(const VerifyOptions& options, const std::function<void(const std::string&)>& line,
               VerifyOutcome& outcome);

// The verification a clone runs when asked (--verify), after its targets are flushed and closed:
// every target disk and the image (empty paths skipped) against the source, with the clone's
// skipped partitions and exclusions. Each difference or problem goes to errorLine as
// "Verify <copy>: <line>" (the caller logs it as an error line); each summary to infoLine.
// Returns the number of lines given to errorLine.
int VerifyAfterClone(const VerifyOptions& clone, const std::vector<std::string>& copies,
                     const std::function<void(const std::string&)>& errorLine,
                     const std::function<void(const std::string&)>& infoLine);

// Asks the kernel to drop the cached pages of a file or device, so the next reads come from it.
void DropCachedPages(const std::string& path);

}  // namespace korv::cli
