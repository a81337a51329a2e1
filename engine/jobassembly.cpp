// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/jobassembly.h"

#include "engine/clfilediskobject.h"
#include "engine/layout.h"
#include "engine/mbrgptformat.h"
#include "engine/sourcevolume.h"
#include "platform/endian.h"
#include "platform/formatutil.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"

namespace korv {

// Turns a clone selection into one disk process that is ready to run. CreateDiskProcess wraps the
// source, gathers the target disks and image into one target, and then has BuildPartitionProcesses
// pair each used layout entry with a source volume by byte offset. The paired entries get their
// own partition process, and MapLayout then places them all on the target together. Source and
// target must be set before the partition processes are built, because their sector sizes and the
// target's total size are read there. If a job with only an image does not fit, the image is made
// larger and the build runs once more.
std::vector<UsedEntry> UsedLayoutEntries(const clCustomDiskObject& disk) {
  std::vector<UsedEntry> out;
  const std::vector<uint8_t>& l = disk.layout;
  if (disk.layoutKind == kLayoutGpt) {
    if (l.size() < kGptLayoutArray) return out;
    const uint8_t* h = l.data();
    uint32_t count = Get32(h + kGptEntryCount);
    uint32_t size = Get32(h + kGptEntrySize);
    if (size < kGptEntBaseSize) return out;
    for (uint32_t i = 0; i < count; ++i) {
      // The product is taken in 64 bits, so a large entry size cannot wrap the offset past the
      // bounds check below.
      uint64_t off = kGptLayoutArray + static_cast<uint64_t>(i) * size;
      if (off + size > l.size()) break;
      const uint8_t* e = l.data() + off;
      uint64_t start = Get64(e + kGptEntStartLba);
      if (start == 0) continue;
      uint64_t end = Get64(e + kGptEntEndLba);
      UsedEntry u;
      u.index = static_cast<int>(i);
      u.startLba = start;
      // The end LBA is inclusive: start 2048 and end 4095 give 2048 sectors. An end before the
      // start gives 0 instead of wrapping.
      u.sectors = end >= start ? end - start + 1 : 0;
      u.gptAttributes = Get64(e + kGptEntAttributes);
      out.push_back(u);
    }
    return out;
  }
  for (size_t i = 0; i + kMbrEntrySize <= l.size(); i += kMbrEntrySize) {
    const uint8_t* e = l.data() + i;
    uint32_t sectors = Get32(e + kEntSectors);
    if (sectors == 0 || IsExtendedType(e[kEntType])) continue;
    UsedEntry u;
    // The index counts through all four-entry tables in the layout, so the entry at byte 64 has
    // index 4. Skipped entries leave gaps.
    u.index = static_cast<int>(i / kMbrEntrySize);
    u.startLba = Get32(e + kEntStartLba);
    u.sectors = sectors;
    u.mbrType = e[kEntType];
    out.push_back(u);
  }
  return out;
}

namespace {

// False when the layout has no used entry, an entry has no volume record, or the partitions do not
// fit. It can be called again on the same disk, since it starts by dropping earlier processes.
bool BuildPartitionProcesses(clDiskCloneProcess& disk, CloneJobInput& input) {
  std::vector<UsedEntry> used = UsedLayoutEntries(*disk.source);
  if (used.empty()) return false;
  disk.processes.clear();
  disk.processes.resize(used.size());
  const uint32_t bps = disk.source->bytesPerSector;
  for (size_t i = 0; i < used.size(); ++i) {
    clSourceVolume* volume = nullptr;
    for (clSourceVolume* v : input.volumes)
      if (v && v->ByteOffset() == used[i].startLba * bps) volume = v;
    // Even a partition that is not copied needs its volume record; only the next check may leave
    // its slot null.
    if (!volume) return false;
    if (!volume->HasSelection() || volume->Mark() == kMarkExcluded) continue;
    auto p = NewPartitionProcess(disk, *volume);
    p->gptAttributes = used[i].gptAttributes;
    // A minimum of 0 tells MapLayout to keep the partition's size, so an entry with any GPT
    // attribute bit set is not scaled.
    p->minimumBytes = p->gptAttributes != 0 ? 0 : volume->MinimumCopySize();
    // This is the slot in the source table, not i: MapLayout uses it to find the entry to copy or
    // keep.
    p->sourceEntryIndex = used[i].index;
    disk.processes[i] = std::move(p);
  }
  if (!MapLayout(disk)) return false;
  for (auto& p : disk.processes) {
    if (!p) continue;
    const FsKind kind = p->source->fsKind;
    if (kind == kFsNone || kind == kFsOther) continue;
    LeaveOutContext c = input.leaveOutBase;
    c.driveLetter = p->source->driveLetter;
    c.targetImagePath = Utf8ToUtf16(input.targetImagePath);
    c.hasSelection = p->source->volume->HasSelection();
    c.excludedPaths = p->source->volume->ExcludedPaths();
    p->leaveOutList = BuildLeaveOutList(c);
  }
  return true;
}

// The room every target must have for the copied partitions: their minimum sizes plus 8 MiB.
uint64_t MinimumTargetSectors(const clCustomDiskObject& source, const std::vector<clSourceVolume*>& volumes) {
  uint64_t sum = 0;
  for (clSourceVolume* v : volumes)
    if (v && v->HasSelection() && v->Mark() != kMarkExcluded) sum += v->MinimumCopySize();
  // With minimum sizes of 100 MiB in total and 512-byte sectors, this is 108 MiB or 221184
  // sectors.
  return CeilDiv(sum + 0x800000, source.bytesPerSector);
}

// Image-only target: that room and 1 % of the source, at most the source's size.
uint64_t ImageOnlySectors(const clCustomDiskObject& source, const std::vector<clSourceVolume*>& volumes) {
  // For a source of 1000000 sectors, a minimum of 600000 gives 610000, while 995000 is capped at
  // 1000000.
  return std::min(source.totalSectors, MinimumTargetSectors(source, volumes) + source.totalSectors / 100);
}

}  // namespace

// Both disk.source and disk.target must already be set. The process keeps plain pointers to the
// disk process, the source and the volume, so these must outlive it.
std::unique_ptr<clDriveCloneProcess> NewPartitionProcess(clDiskCloneProcess& disk, clSourceVolume& volume) {
  auto p = std::make_unique<clDriveCloneProcess>();
  p->owner = &disk;
  p->step = std::make_unique<clStep>(disk.step);
  p->source = std::make_unique<clCloneSourceDrive>();
  p->target = std::make_unique<clDiskDriveObject>(disk.target.get());
  clCloneSourceDrive& s = *p->source;
  s.canRead = true;
  s.canWrite = false;
  s.disk = disk.source.get();
  s.volume = &volume;
  s.driveLetter = volume.DriveLetter();
  s.fsKind = volume.Kind();
  s.geometry.bytesPerSector = disk.source->bytesPerSector;
  s.geometry.totalSectors = volume.ByteLength() / disk.source->bytesPerSector;
  s.partitionStart = volume.ByteOffset() / disk.source->bytesPerSector;
  clDiskDriveObject& t = *p->target;
  t.canRead = true;
  t.canWrite = true;
  t.geometry.bytesPerSector = disk.target->bytesPerSector;
  t.driveLetter = 0;
  t.fsKind = s.fsKind;
  return p;
}

std::unique_ptr<clDiskCloneProcess> CreateDiskProcess(CloneJobInput& input) {
  auto disk = std::make_unique<clDiskCloneProcess>();
  disk->step = input.rootStep;
  disk->copySignature = true;
  disk->alignBytes = input.alignBytes;
  if (!input.sourceDisk) {
    LogError("Create Source disk object fail");
    return nullptr;
  }
  disk->source = std::make_unique<clCloneSourceDisk>(input.sourceDisk);

  auto target = std::make_unique<clCloneTargetDisk>();
  int slot = 0;
  for (auto& d : input.targetDisks) {
    // Null entries do not use up a slot. Disks beyond the second stay in the input and are
    // destroyed by the clear below.
    if (!d || slot > 1) continue;
    d->canRead = d->canWrite = true;
    d->diskSignature = ReadDiskSignature(*d);
    target->SetDisk(slot++, std::move(d));
  }
  input.targetDisks.clear();
  // Taken before the image is attached, because only a target without disks borrows the source's
  // geometry and may grow later.
  const bool imageOnly = !target->HasAnyDisk();
  if (imageOnly) {
    target->bytesPerSector = disk->source->bytesPerSector;
    target->heads = disk->source->heads;
    target->totalSectors = ImageOnlySectors(*disk->source, input.volumes);
  }
  clFileDiskObject* imageFile = nullptr;
  if (!input.targetImagePath.empty()) {
    auto image = std::make_unique<clFileDiskObject>();
    // Ownership moves to the target below; this pointer stays for the second Create.
    imageFile = image.get();
    int r = image->Create(input.targetImagePath, target->bytesPerSector, target->totalSectors, target->heads,
                          disk->source->isSystemDisk);
    if (r != 0) {
      LogErrorCode("Create Target disk object fail", r);
      return nullptr;
    }
    target->SetImage(std::move(image));
  }
  if (!target->HasAnyDisk() && !target->Image()) {
    LogError("Create Target disk object fail");
    return nullptr;
  }
  disk->target = std::move(target);

  bool built = BuildPartitionProcesses(*disk, input);
  if (!built && imageOnly && imageFile) {
    // An image no larger than the source can be too small for the new layout (the first MBR
    // partition moves to LBA 4096, and a partition copied sector by sector keeps its size): the
    // image then gets the room the command line requires of every target, and is made anew.
    const uint64_t room = MinimumTargetSectors(*disk->source, input.volumes);
    clCloneTargetDisk& t = *disk->target;
    if (room > t.totalSectors &&
        imageFile->Create(input.targetImagePath, t.bytesPerSector, room, t.heads, disk->source->isSystemDisk) == 0) {
      // Must be updated before rebuilding, since MapLayout takes the available room from it.
      t.totalSectors = room;
      built = BuildPartitionProcesses(*disk, input);
    }
  }
  if (!built) {
    LogError("Create Drive Process fail");
    // The image created above must not survive a job that never ran.
    disk->target->EndWrite(false);
    return nullptr;
  }
  return disk;
}

}  // namespace korv
