// SPDX-License-Identifier: GPL-3.0-or-later
// Compares what a file-level copy of a FAT or NTFS volume was to copy with what the copy holds:
// every file and folder the leave-out list keeps, by long and short name, kind, size, attributes,
// content (read in chunks from both sides, memory flat), NTFS named streams, reparse data, object
// ids, hard-link groups and sparse ranges.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "verify/volumetree.h"

namespace korv {

// One difference: where ("\dir\file", or a stream "\dir\file:name") and what.
struct VerifyDifference {
  std::u16string path;
  std::string what;
};

struct VerifyCounts {
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t bytes = 0;  // data bytes compared
};

// What the comparison looks at beyond names, kinds and content.
struct TreeCompareOptions {
  bool shortNames = true;
  bool attributes = true;
  bool ntfsFacts = true;  // streams, reparse data, object ids, links, sparse ranges
  // Files whose data the copy rewrites on purpose (the boot configuration's partition offsets):
  // `rewrites` names them, `rewrite` changes the whole source data (and its length) the same way
  // before it is compared. Both unset: every file is compared as it is.
  std::function<bool(std::u16string_view path)> rewrites;
  std::function<void(std::u16string_view path, std::vector<uint8_t>& data)> rewrite;
};

// Walks the source tree and compares each entry that ShouldCopyPath keeps with the same path on
// the target; entries on the target that the source does not have (or left out) are differences
// too. Each difference goes to `report` as it is found. Returns 0 when both trees could be read
// (whatever the differences), else the first read error (reported as a difference as well).
int CompareVolumeTrees(clVolumeTree& source, clVolumeTree& target, const std::vector<std::u16string>& leaveOutList,
                       const TreeCompareOptions& options, const std::function<void(const VerifyDifference&)>& report,
                       VerifyCounts& counts);

}  // namespace korv
