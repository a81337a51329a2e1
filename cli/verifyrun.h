// SPDX-License-Identifier: GPL-3.0-or-later
// The verification of the verify command.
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

}  // namespace korv::cli
