// SPDX-License-Identifier: GPL-3.0-or-later
// Verifies a finished copy of a disk: pairs each copied source partition with its target
// partition in layout order (skipped partitions get none, as the clone made them), compares FAT
// and NTFS partitions file by file, other partitions byte by byte over the source partition's
// length, and checks the target's partition table.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/sourcedisk.h"
#include "engine/clcustomdiskobject.h"
#include "verify/treecompare.h"

namespace korv {

class clFunDrive;

// A difference with its place: partition (1-based source number; 0 for the partition table).
struct DiskDifference {
  int partition = 0;
  std::u16string path;  // inside the volume; empty for a partition or table structure
  std::string what;
};

struct DiskVerifySummary {
  int partitions = 0;        // partitions compared
  int unformatted = 0;       // copied partitions without a file system: nothing to compare
  VerifyCounts counts;       // files, folders and bytes compared (raw bytes count as bytes)
  uint64_t differences = 0;
};

// source: the source disk with its layout loaded; drives: its partition records in layout order
// with skip marks and excluded paths set (BuildPartitionList). target: the copy, layout loaded.
// Every difference goes to `report`. Returns 0 when the comparison ran (differences or not), 87
// when no partition is to be compared, else a read error of a whole disk.
int VerifyDiskCopy(clCustomDiskObject& source, const std::vector<clFunDrive*>& drives, clCustomDiskObject& target,
                   const std::function<void(const DiskDifference&)>& report, DiskVerifySummary& summary);

// "partition 2: \\Users\\a.txt: content differs at byte 4096" ("partition table: ..." for the layout).
std::string DifferenceText(const DiskDifference& difference);
// "verified 3 partitions, 24,113 files, 2.1 GB: no differences"
std::string SummaryText(const DiskVerifySummary& summary);

// Asks the kernel to drop the cached pages of a file or device (after it was flushed), so the
// next reads come from the storage and not from what the copy left in memory.
void DropCachedPages(const std::string& path);

// Opens a finished copy for comparison, its cached pages dropped first. 0 or an error code.
int OpenCopyUncached(const std::string& path, SourceDisk& out);

// True when the comparison ran over nothing: every copied partition was unformatted.
inline bool ComparedNothing(const DiskVerifySummary& s) { return s.partitions == 0 && s.differences == 0; }

}  // namespace korv
