// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/cldiskcloneprocess.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/clfilediskobject.h"
#include "engine/layout.h"
#include "engine/mbrgptformat.h"
#include "engine/sourcevolume.h"
#include "engine/strategyfactory.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"

namespace korv {

// Runs the clone of a whole disk: the target's old layout is removed first, each partition gets a
// strategy and is copied, and the boot track and the new partition table are written last, so a
// cancelled run leaves the target without a table. The strategies vector runs parallel to
// processes, and an empty slot marks a partition that is not copied. The details image reads
// metadata again through the source with a mirror attached, so it needs the source and the
// strategies still alive.
clCustomDiskCloneProcess::~clCustomDiskCloneProcess() {
  // Strategies first (they refer to their processes), then the processes, then the disks.
  strategies.clear();
  processes.clear();
  target.reset();
  source.reset();
}

int clCustomDiskCloneProcess::ReadSource(void* buffer, uint64_t lba, uint64_t count) {
  return source ? source->ReadSectors(buffer, lba, count) : kNoDevice;
}

int clCustomDiskCloneProcess::WriteTarget(void* buffer, uint64_t lba, uint64_t count) {
  return target ? target->WriteSectors(buffer, lba, count) : kNoDevice;
}

// The source and target must be set before the call. The layout is removed before any strategy
// exists, so even a run that stops in CreateCopyObjects has already changed the target.
bool clDiskCloneProcess::Run() {
  int r = target->DeleteLayout();
  if (r != 0) {
    LogErrorCode("Delete Partition", r);
    return false;
  }
  LogText("Clone Start");
  OnPrepare();
  if (!CreateCopyObjects()) return false;
  PlanTotals();
  OnCopyStart();
  bool copied = CopyAll();
  OnCopyEnd();
  bool result = copied;
  if (copied) {
    // The boot track goes before the layout because on MBR disks it carries the source's sector 0
    // with the source's table; in the reverse order it would overwrite the new entries. The layout
    // is still written after a loader failure, but EndWrite is then told false.
    if (!UpdateLoader()) {
      LogError("Update Loader fail.");
      result = false;
    }
    int w = WriteLayout(copySignature ? source->diskSignature : 0);
    if (w != 0) {
      // A target without its partition table is not a clone: the run fails.
      LogErrorCode("Write Layout fail.", w);
      result = false;
    }
    r = target->EndWrite(result);
    if (r != 0) {
      LogErrorCode("End write fail.", r);
      result = false;
    }
  } else {
    // The run has already failed, so the result of discarding is not looked at.
    target->EndWrite(false);
  }
  LogText("Clone Stop");
  return result;
}

bool clDiskCloneProcess::CreateCopyObjects() {
  if (processes.empty()) {
    LogError("CreateCopyObjects DriveProcess is NULL");
    return false;
  }
  strategies.clear();
  // After clear and resize each slot is null, and a partition skipped below keeps its null slot,
  // so index j means the same partition in both vectors.
  strategies.resize(processes.size());
  for (size_t j = 0; j < processes.size(); ++j) {
    clDriveCloneProcess* p = processes[j].get();
    if (!p) continue;
    if (p->step) p->step->parent = step;
    // Not formatted according to the device layer: no strategy, nothing copied.
    if (p->source->volume && p->source->volume->Kind() == kFsNone) continue;
    strategies[j] = NewStrategyForPartition(p);
    if (!strategies[j]) {
      LogError(Format("Create DriveCloneObject [%zu] fail", j));
      return false;
    }
  }
  return true;
}

void clDiskCloneProcess::PlanTotals() {
  for (size_t j = 0; j < strategies.size(); ++j) {
    clDriveCloneProcess* p = processes[j].get();
    if (!strategies[j]) {
      // A partition that is not copied (unformatted) starts blank: no stale file-system header of
      // the target's old content may show through it.
      if (p) p->ClearTarget(0, std::min<uint64_t>(2048, p->target->geometry.totalSectors));
      continue;
    }
    uint64_t b = p->source->GetCopySize();
    // The same byte count is planned for reading and writing. Each partition with a strategy must
    // have a step by now, as it is used without a test.
    p->step->AddReadTotal(b);
    p->step->AddWriteTotal(b);
    // An interrupted run leaves no half-valid file system behind a valid boot sector.
    p->ClearTarget(0, 1);
  }
}

// True means that the loop reached the last partition, not that each one succeeded: a failed
// partition is blanked and the others go on. False stops the run on a cancel or a failed target
// write.
bool clDiskCloneProcess::CopyAll() {
  if (step) step->StartStep();
  for (size_t j = 0; j < strategies.size(); ++j) {
    if (!strategies[j]) continue;
    int r = strategies[j]->Clone();
    // Tested before r, because a cancelled copy also returns an error and would otherwise be
    // handled like a damaged partition, with the next one started after it.
    if (IsCancelled()) return false;
    if (target->WriteFailed()) return false;  // a target that fails writes gets no layout
    if (r != 0) {
      // The partition failed: its target boot sector is cleared again so that nothing mounts a
      // half-copied file system.
      processes[j]->ClearTarget(0, 1);
    }
  }
  if (step) step->FinishStep();
  return true;
}

bool clDiskCloneProcess::UpdateLoader() {
  // A file system placed at LBA 0 (a disk without table) owns sector 0: no boot track is copied
  // over it and its boot sector is not cleared.
  for (const auto& p : processes)
    if (p && p->target->partitionStart == 0) return true;
  const uint32_t bps = source->bytesPerSector;
  std::vector<uint8_t> sector(bps);
  switch (target->layoutKind) {
    case kLayoutNone:
      // Without a table on the target, sector 0 is blanked so that no old boot code or entries
      // remain.
      return target->ClearSectors(0, 1) == 0;
    case kLayoutMbr: {
      int r = ReadSource(sector.data(), 0, 1);
      if (r != 0) return false;
      // The start of the first table entry limits the boot track, with 63 sectors as the cap: a
      // start of 2048 gives 63, a start of 40 gives 40. At 2 or less nothing is copied.
      uint64_t n = std::min<uint32_t>(Get32(sector.data() + kMbrFirstStartLba), 63);
      if (n <= 2) return true;
      std::vector<uint8_t> track;
      try {
        track.resize(n * bps);
      } catch (const std::bad_alloc&) {
        return false;
      }
      r = ReadSource(track.data(), 0, n);
      if (r != 0) return false;
      return WriteTarget(track.data(), 0, n) == 0;
    }
    case kLayoutGpt: {
      int r = ReadSource(sector.data(), 0, 1);
      if (r != 0) return false;
      // The boot code stays, but the source's table entries are zeroed; WriteLayout puts the
      // protective entry in later.
      std::memset(sector.data() + kMbrEntries, 0, kMbrEntriesEnd - kMbrEntries);
      return WriteTarget(sector.data(), 0, 1) == 0;
    }
  }
  return false;
}

int clDiskCloneProcess::WriteLayout(uint32_t signature) {
  switch (target->layoutKind) {
    case kLayoutMbr:
      return target->SetLayout(target->layout.data(), target->entryCount, signature);
    case kLayoutGpt: {
      const uint32_t bps = target->bytesPerSector;
      std::vector<uint8_t>& layout = target->layout;
      // Has to come first: the LBAs and sizes used below are read from the headers as FinishGpt
      // leaves them for the target's size.
      FinishGpt(layout, target->totalSectors, bps);
      const uint8_t* primary = layout.data() + kGptLayoutPrimary;
      const uint8_t* backup = layout.data() + kGptLayoutBackup;
      // For example 128 entries of 128 bytes are 16384 bytes, which is 32 sectors of 512 bytes or
      // 4 sectors of 4096.
      uint64_t arrayBytes = static_cast<uint64_t>(Get32(primary + kGptEntryCount)) * Get32(primary + kGptEntrySize);
      uint64_t arraySectors = arrayBytes / bps;
      // The layout keeps 512 bytes per header, while a write takes whole sectors; the rest of a
      // larger sector must be zero.
      std::vector<uint8_t> header(bps, 0);
      std::memcpy(header.data(), primary, 512);
      int r = WriteTarget(header.data(), 1, 1);
      if (r != 0) return r;
      std::fill(header.begin(), header.end(), 0);
      std::memcpy(header.data(), backup, 512);
      r = WriteTarget(header.data(), Get64(primary + kGptAlternateLba), 1);
      if (r != 0) return r;
      std::vector<uint8_t> array(layout.begin() + kGptLayoutArray, layout.begin() + kGptLayoutArray + arrayBytes);
      r = WriteTarget(array.data(), Get64(primary + kGptEntryLba), arraySectors);
      if (r != 0) return r;
      // The backup array starts right after the last usable sector. If that is 966, a 32-sector
      // array fills 967 to 998, just below a backup header at 999.
      r = WriteTarget(array.data(), Get64(primary + kGptLastUsableLba) + 1, arraySectors);
      if (r != 0) return r;
      // One entry from LBA 1 with the largest 32-bit length marks the disk as GPT; the other three
      // stay empty. It is written last, so an error above returns before sector 0 announces a GPT.
      uint8_t protective[4 * kMbrEntrySize] = {};
      protective[kEntType] = kTypeGptProtective;
      Put32(protective + kEntStartLba, 1);
      Put32(protective + kEntSectors, 0xFFFFFFFFu);
      return target->SetLayout(protective, 4, signature);
    }
    default:
      return 1;
  }
}

void clDiskCloneProcess::WriteDetailsImage(const std::string& path) {
  if (!source || !source->detailsWanted) return;
  const size_t slash = path.find_last_of('/');
  // "a/b" gives folder "a", "/b" gives "/", and a bare "b" gives the current folder.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) {
    LogPathErrorCode(Utf8ToUtf16(path), "Create details image fail", LastErrorCode());
    return;
  }
  WriteDetailsImageAt(folderFd, slash == std::string::npos ? path : path.substr(slash + 1), path);
  ::close(folderFd);
}

void clDiskCloneProcess::WriteDetailsImageAt(int folderFd, const std::string& name, const std::string& displayPath) {
  if (!source || !source->detailsWanted) return;
  auto image = std::make_unique<clFileDiskObject>();
  std::string reason;
  int r = image->CreateAt(folderFd, name, displayPath, source->bytesPerSector, source->totalSectors, source->heads,
                          source->isSystemDisk, &reason);
  if (r != 0) {
    LogPathErrorCode(Utf8ToUtf16(displayPath), "Create details image fail: " + reason + ".", r);
    return;
  }
  source->AttachMirror(std::move(image));
  // The partition tables, read again through the proxy so that the mirror receives them.
  LayoutKind kind = source->layoutKind;
  int32_t count = source->entryCount;
  std::vector<uint8_t> saved = source->layout;
  LoadLayout(*source);
  if (source->layoutKind == kLayoutGpt && source->layout.size() >= kGptLayoutArray) {
    const uint8_t* primary = source->layout.data();
    uint64_t arrayBytes = static_cast<uint64_t>(Get32(primary + kGptEntryCount)) * Get32(primary + kGptEntrySize);
    std::vector<uint8_t> array(arrayBytes);
    // The data itself is dropped. The read is made so that the mirror receives the backup entry
    // array, which LoadLayout is not relied on to read.
    ReadSource(array.data(), Get64(primary + kGptLastUsableLba) + 1, arrayBytes / source->bytesPerSector);
  }
  // LoadLayout works on the source's own fields, so the values from before are put back.
  source->layoutKind = kind;
  source->entryCount = count;
  source->layout = std::move(saved);
  for (auto& s : strategies)
    if (s) s->DumpDetails();
  // Detached before EndWrite, so later source reads cannot reach a finished image.
  std::unique_ptr<clCustomDiskObject> mirror = source->DetachMirror();
  if (mirror) mirror->EndWrite(true);
}

}  // namespace korv
