// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/runverify.h"

#include "devices/clfundrive.h"
#include "devices/sourcedisk.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"
#include "verify/diskverify.h"

namespace korv {

void VerifyRunCopies(RunSelection& s, RunControl& control) {
  for (const std::string& copy : s.verifyCopies) {
    if (copy.empty()) continue;
    control.OnVerify(copy);
    LogText("Verify " + copy);
    // The targets were flushed when the job closed them; what is compared must come from the
    // storage, not from the pages the copy left in memory.
    SourceDisk target;
    int r = OpenCopyUncached(copy, target);
    if (r != 0) {
      LogErrorCode("Verify " + copy + ": cannot open the copy", r);
      continue;
    }
    DiskVerifySummary summary;
    r = VerifyDiskCopy(*s.sourceDisk, s.volumes, *target.disk,
                       [&](const DiskDifference& d) { LogError("Verify " + copy + ": " + DifferenceText(d)); },
                       summary);
    if (r == kBadParameter) {
      LogText("Verify " + copy + ": no partition was copied, nothing to compare");
      continue;
    }
    if (r != 0) {
      LogErrorCode("Verify " + copy + ": the comparison failed", r);
      continue;
    }
    const std::string outcome = ComparedNothing(summary)
                                    ? std::string("nothing was compared: the copied partitions hold no file system")
                                    : SummaryText(summary);
    LogText("Verify " + copy + ": " + outcome);
    control.OnVerified(copy, outcome);
  }
}

}  // namespace korv
