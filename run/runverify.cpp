// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/runverify.h"

#include "devices/clfundrive.h"
#include "devices/sourcedisk.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"
#include "verify/diskverify.h"

namespace korv {

int VerifyRunCopies(RunSelection& s, RunControl& control) {
  int lines = 0;
  for (const std::string& copy : s.verifyCopies) {
    if (copy.empty()) continue;
    control.OnVerify(copy);
    LogText("Verify " + copy);
    // The targets were flushed when the job closed them; what is compared must come from the
    // storage, not from the pages the copy left in memory.
    DropCachedPages(copy);
    SourceDisk target;
    int r = OpenSourceDisk(copy, target);
    if (r != 0) {
      LogErrorCode("Verify " + copy + ": cannot open the copy", r);
      ++lines;
      continue;
    }
    DiskVerifySummary summary;
    r = VerifyDiskCopy(*s.sourceDisk, s.volumes, *target.disk,
                       [&](const DiskDifference& d) {
                         LogError("Verify " + copy + ": " + DifferenceText(d));
                         ++lines;
                       },
                       summary);
    if (r == kBadParameter) {
      LogText("Verify " + copy + ": no partition was copied, nothing to compare");
      continue;
    }
    if (r != 0) {
      LogErrorCode("Verify " + copy + ": the comparison failed", r);
      ++lines;
      continue;
    }
    if (summary.partitions == 0 && summary.differences == 0)
      LogText("Verify " + copy + ": nothing was compared: the copied partitions hold no file system");
    else
      LogText("Verify " + copy + ": " + SummaryText(summary));
  }
  return lines;
}

}  // namespace korv
