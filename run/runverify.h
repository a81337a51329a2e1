// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a run's copies back after the copy (clone --verify): each copy is compared with the
// source as the run read it, every difference an error line of the run's log and a summary line
// per copy.
#pragma once

#include "run/clonerun.h"

namespace korv {

// Verifies selection.verifyCopies in turn (the job has ended and its targets are closed).
void VerifyRunCopies(RunSelection& selection, RunControl& control);

}  // namespace korv
