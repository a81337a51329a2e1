// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/clunknowndriveclone.h"

#include "engine/clcustomdiskobject.h"
#include "engine/currentpath.h"
#include "engine/transferbuffer.h"
#include "platform/errors.h"

namespace korv {

namespace {
// Copies a partition sector by sector without interpreting its file system. Create first reduces
// both geometries to sector size and sector count with a fixed cluster size, and Clone then makes
// one CopySectors call from source sector 0 to target sector 0 over the source's full length.
void ResetToRaw(FsGeometry& g) {
  FsGeometry raw;
  raw.bytesPerSector = g.bytesPerSector;
  raw.totalSectors = g.totalSectors;
  raw.bytesPerCluster = 32768;
  raw.fileRecordSize = 0;
  raw.indexRecordSize = 0;
  g = raw;
}
}  // namespace

std::unique_ptr<clCustomDriveClone> clUnknownDriveClone::Create(clDriveCloneProcess* process) {
  if (!process || process->source->geometry.totalSectors == 0) return nullptr;
  ResetToRaw(process->source->geometry);
  ResetToRaw(process->target->geometry);
  process->source->lastCluster = 0;
  return std::unique_ptr<clCustomDriveClone>(new clUnknownDriveClone(process));
}

int clUnknownDriveClone::Clone() {
  // This stays the result when BeforeCloneProcess refuses, and then nothing is copied.
  int r = kNotPermitted;
  if (process->BeforeCloneProcess()) {
    CurrentPath().Seed(process->source->driveLetter);
    // A raw partition's target is never smaller than its source.
    r = process->CopySectors(0, 0, process->source->geometry.totalSectors);
  }
  // A cancelled run keeps its planned totals, so its progress is not squared up as finished.
  if (!IsCancelled() && process->step) process->step->FinishStep();
  return r;
}

void clUnknownDriveClone::DumpDetails() {
  if (!AllocDataBuffer(kMaxTransfer)) return;
  process->ReadSource(TransferBuffer(), 0, 1);
}

}  // namespace korv
