// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/fat/clcustomfatdrivefoldersclone.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "engine/cldiskcloneprocess.h"
#include "engine/currentpath.h"
#include "engine/fat/clfat12drivefoldersclone.h"
#include "engine/fat/clfat16drivefoldersclone.h"
#include "engine/fat/clfat32drivefoldersclone.h"
#include "engine/fat/fatdirectory.h"
#include "engine/fat/fatformat.h"
#include "engine/transferbuffer.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/formatutil.h"
#include "platform/logfileutil.h"

namespace korv {

using namespace fat;

namespace {

// Directories hold at most 65536 entries; a longer chain is damage, not a folder.
constexpr uint64_t kMaxFolderBytes = 65536 * kDirEntrySize;
// Nesting deeper than this is treated as a damaged tree (it also bounds the recursion).
constexpr size_t kMaxFolderDepth = 2048;

std::unique_ptr<uint8_t[]> NewZeroed(uint64_t bytes) { return NewZeroedBuffer(bytes); }

// Removes the record at offset from a directory buffer: later records move up, the tail is zeroed.
void RemoveRecord(uint8_t* buffer, uint64_t& used, uint64_t offset, uint32_t length) {
  // The ranges can overlap, hence memmove. The record must lie inside the used part, or the count
  // would wrap. With 160 bytes used, removing 64 at offset 32 moves 64 bytes from 96 to 32, zeroes
  // bytes 96 to 159 and leaves 96 used.
  std::memmove(buffer + offset, buffer + offset + length, used - offset - length);
  std::memset(buffer + used - length, 0, length);
  used -= length;
}

// Fills a "." or ".." entry from the folder's own short entry (times and attributes).
void MakeDotEntry(uint8_t* entry, const uint8_t* folderEntry, bool dotDot) {
  // The copy also brings along the folder's source cluster number; CopyFolder replaces it in both
  // dot entries once the target chain is allocated.
  std::memcpy(entry, folderEntry, kDirEntrySize);
  std::memcpy(entry + kDirName, dotDot ? "..         " : ".          ", kDirShortNameSize);
  entry[kDirAttributes] = kDirAttrDirectory;
  entry[kDirCaseFlags] = 0;
  Put32(entry + kDirFileSize, 0);
}

int DiskFullCode() { return ErrnoToCode(ENOSPC); }

// The partition's number as the command line counts it: 1-based in the order of the source
// layout's used entries, which is the order of the disk process's partition processes.
int PartitionNumber(const clDriveCloneProcess& process) {
  if (process.owner) {
    const auto& all = process.owner->processes;
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].get() == &process) return static_cast<int>(i) + 1;
  }
  // Used when the process has no owner or is not in the owner's list.
  return process.sourceEntryIndex + 1;
}

// A partition larger than its FAT variant can address keeps a smaller file system; the rest of
// the partition stays unused, and the log says so.
void LogUnusedSpace(const clDriveCloneProcess& process, FatVariant variant, uint64_t partitionSectors) {
  const FsGeometry& g = process.target->geometry;
  const uint64_t fsBytes = g.totalSectors * g.bytesPerSector;
  // Needs a file system smaller than the partition, which Create checks before calling; otherwise
  // the unsigned difference would wrap.
  const uint64_t unused = (partitionSectors - g.totalSectors) * g.bytesPerSector;
  LogText(Format("Partition %d (%s): file system of %s bytes in a partition of %s bytes, the most %s addresses; "
                 "%s bytes stay unused",
                 PartitionNumber(process), VariantName(variant), ThousandsTextNarrow(fsBytes).c_str(),
                 ThousandsTextNarrow(partitionSectors * g.bytesPerSector).c_str(), VariantName(variant),
                 ThousandsTextNarrow(unused).c_str()));
}

}  // namespace

std::unique_ptr<clCustomDriveClone> clCustomFatDriveFoldersClone::Create(clDriveCloneProcess* process) {
  if (!process || !process->source || !process->target) return nullptr;
  clCloneSourceDrive& source = *process->source;
  // The size check must come first, since the variant and the geometry are read straight from
  // these bytes.
  if (source.geometry.totalSectors == 0 || process->bootSector.size() < kBootSectorSize) return nullptr;
  // The allocation entries follow the variant the parameter block describes (the type text of
  // the boot sector is informational only).
  FatVariant variant;
  if (!DetectFatVariant(process->bootSector.data(), variant)) return nullptr;
  FatVolumeFacts facts;
  if (!ReadFatGeometry(process->bootSector.data(), variant, source.geometry.bytesPerSector,
                       source.geometry.totalSectors, source.geometry, facts))
    return nullptr;
  source.lastCluster = facts.lastCluster;
  uint64_t clusters = 0;
  // Saved before ComputeTargetGeometry, which may lower totalSectors; the comparison below then
  // shows whether part of the partition stays unused.
  const uint64_t partitionSectors = process->target->geometry.totalSectors;
  if (!ComputeTargetGeometry(variant, source.geometry, process->target->geometry, process->target->partitionStart,
                             clusters))
    return nullptr;
  if (process->target->geometry.totalSectors < partitionSectors) LogUnusedSpace(*process, variant, partitionSectors);
  switch (variant) {
    case FatVariant::kFat12: return std::make_unique<clFat12DriveFoldersClone>(process, facts, clusters);
    case FatVariant::kFat16: return std::make_unique<clFat16DriveFoldersClone>(process, facts, clusters);
    case FatVariant::kFat32: return std::make_unique<clFat32DriveFoldersClone>(process, facts, clusters);
  }
  return nullptr;
}

clCustomFatDriveFoldersClone::clCustomFatDriveFoldersClone(clDriveCloneProcess* p, FatVariant variant,
                                                           const FatVolumeFacts& facts, uint64_t targetClusters)
    : clCustomDriveClone(p), variant_(variant), sourceFacts_(facts), targetClusters_(targetClusters) {}

clCustomFatDriveFoldersClone::~clCustomFatDriveFoldersClone() = default;

// --- directory-entry operations ---

uint32_t clCustomFatDriveFoldersClone::RecordLength(const uint8_t* entry, uint64_t remaining) {
  return fat::RecordLength(entry, remaining);
}

bool clCustomFatDriveFoldersClone::IsCopyable(const uint8_t* record, uint32_t length) {
  const uint8_t* e = ShortEntry(record, length);
  // Dot entries are left out because CopyFolder provides them itself, and following ".." as an
  // ordinary folder would lead back up the tree.
  return IsInUseShortEntry(e) && !IsDotEntry(e);
}

uint8_t clCustomFatDriveFoldersClone::Attributes(const uint8_t* record, uint32_t length) {
  return EntryAttributes(ShortEntry(record, length));
}

// Shows the name in the current path at the given length and returns its full length, even if the
// path buffer had to cut it. CopyEntries takes 0 as a damaged record.
size_t clCustomFatDriveFoldersClone::EntryName(const uint8_t* record, uint32_t length, size_t at) {
  std::u16string name = RecordName(record, length);
  CurrentPath().AppendAt(at, name);
  return name.size();
}

uint32_t clCustomFatDriveFoldersClone::FirstCluster(const uint8_t* e) const {
  // FAT12/16 keep only the low word; the high word belongs to other uses there.
  return Get16(e + kDirClusterLow);
}

bool clCustomFatDriveFoldersClone::FileClusterList(const uint8_t* record, uint32_t length, ClusterList& list,
                                                   uint64_t& size) {
  const uint8_t* e = ShortEntry(record, length);
  size = EntryFileSize(e);
  // False stands for an empty file as well as for a broken chain. CopyFile deals with size 0
  // beforehand, so there it means damage.
  if (size == 0) return false;
  return ChainToClusterList(sourceFat_, FirstCluster(e), process->source->lastCluster, size,
                            process->source->geometry.bytesPerCluster, list);
}

// Hands out clusters strictly in sequence, so a chain is one contiguous range. FatCopyClusterList
// relies on this to address a file from its first target cluster alone, and ReleaseFrom to undo
// everything from a given cluster on.
uint64_t clCustomFatDriveFoldersClone::AllocateChain(uint64_t count) {
  // Data clusters are numbered from 2, so the last valid number is targetClusters_ + 1. With 100
  // clusters that is 101: from 100, a count of 2 fits and a count of 3 is refused. The 0 returned
  // on refusal is not a data cluster number.
  if (count == 0 || nextCluster_ + count - 1 > targetClusters_ + 1) return 0;
  const uint64_t first = nextCluster_;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t c = first + i;
    // Links each cluster to the next and ends the last one: 3 clusters from 5 become 5 to 6, 6 to
    // 7, and 7 to the end mark.
    targetFat_.Set(c, i + 1 < count ? static_cast<uint32_t>(c + 1) : targetFat_.EndOfChain());
  }
  nextCluster_ += count;
  return first;
}

void clCustomFatDriveFoldersClone::SetFirstCluster(uint8_t* record, uint32_t length, uint32_t cluster) {
  SetEntryFirstCluster(ShortEntry(record, length), cluster);
}

// Returns the folder's whole data, or null with error set and the source marked as damaged. The
// length is set only on success.
std::unique_ptr<uint8_t[]> clCustomFatDriveFoldersClone::LoadFolder(uint32_t firstCluster, uint64_t& length,
                                                                     int& error) {
  const FsGeometry& g = process->source->geometry;
  ClusterList list;
  // The limit is 65536 x 32 bytes = 2 MiB, or one cluster where clusters are larger. It is tested
  // before the data is loaded, so a damaged chain cannot cause a huge read.
  if (!DirectoryClusterList(sourceFat_, firstCluster, process->source->lastCluster, g.bytesPerCluster, list) ||
      list.byteSize > std::max<uint64_t>(kMaxFolderBytes, g.bytesPerCluster)) {
    MarkSourceDamaged();
    error = kDamaged;
    return nullptr;
  }
  uint64_t bytes = 0;
  auto data = process->LoadClusterListData(list, bytes, error);
  if (!data) {
    MarkSourceDamaged();
    return nullptr;
  }
  CountRead(bytes);
  length = bytes;
  return data;
}

// --- helpers ---

void clCustomFatDriveFoldersClone::MarkSourceDamaged() {
  if (process->source) process->source->MarkReadFailed();
}

void clCustomFatDriveFoldersClone::CountRead(uint64_t bytes) {
  if (process->step) process->step->AddReadDone(bytes);
}

void clCustomFatDriveFoldersClone::CountWrite(uint64_t bytes) {
  if (process->step) process->step->AddWriteDone(bytes);
}

// Applies the limit of AllocateChain ahead of time, before data is written to the clusters. Its
// code is passed up unchanged and ends the walk, unlike kDropEntry, which costs only one entry.
int clCustomFatDriveFoldersClone::CheckRoom(uint64_t count) {
  if (nextCluster_ + count - 1 <= targetClusters_ + 1) return 0;
  int code = DiskFullCode();
  LogPathErrorCode(CurrentPath().Get(), Format("%s allocate cluster fail", Name()), code);
  return code;
}

void clCustomFatDriveFoldersClone::ReleaseFrom(uint64_t first) {
  // Since allocation is sequential, this range holds the given chain and whatever was allocated
  // after it. Lowering nextCluster_ makes the clusters available again.
  for (uint64_t c = first; c < nextCluster_; ++c) targetFat_.Set(c, 0);
  nextCluster_ = first;
}

int clCustomFatDriveFoldersClone::LoadSourceFat() {
  const FsGeometry& g = process->source->geometry;
  if (!sourceFat_.Allocate(variant_, g.fatBytes)) return kNoMemory;
  // The size is passed in whole sectors, so fatBytes has to be a multiple of the sector size.
  int r = process->ReadSource(sourceFat_.Data(), g.fat1Sector, g.fatBytes / g.bytesPerSector);
  if (r != 0) {
    MarkSourceDamaged();
    return r;
  }
  CountRead(g.fatBytes);
  if (!sourceFat_.HasValidHeader()) {
    MarkSourceDamaged();
    return kDamaged;
  }
  return 0;
}

// --- the walk ---

bool clCustomFatDriveFoldersClone::CopyEntries(const uint8_t* source, uint64_t length, uint8_t* target,
                                               uint64_t capacity, uint64_t& used) {
  CurrentPathBuffer& path = CurrentPath();
  // The folder's own path length. Names are put after it and cut off again, so the path is back to
  // this length on return, after a failure too.
  const size_t base = path.Length();
  const char* failure = nullptr;
  uint64_t offset = 0;
  while (offset < length) {
    const uint8_t* record = source + offset;
    const uint32_t len = RecordLength(record, length - offset);
    // A zero length would never advance the offset and the loop would not end.
    if (len == 0) {
      failure = "FDT copy - Length zero";
      break;
    }
    if (offset + len > length) {
      failure = "FDT copy - Source offset too big";
      break;
    }
    // Advanced before the filters, so that continue moves on to the next record.
    offset += len;
    if (!IsCopyable(record, len)) continue;
    if (EntryName(record, len, base) == 0) {
      failure = "FDT copy - Name NULL";
      break;
    }
    const bool isFolder = (Attributes(record, len) & kDirAttrDirectory) != 0;
    // The name is a view into the shared path buffer, without the folder's prefix. It has to be
    // used before the path is cut back below.
    if (process->ShouldCopy(isFolder, std::u16string_view(path.Data() + base, path.Length() - base))) {
      if (used + len > capacity) {
        failure = "FDT copy - Target offset too big";
        break;
      }
      // Accepted records are packed one after another, so deleted and excluded ones leave no gaps.
      // They still carry source cluster numbers, which CopyFile and CopyFolder replace later.
      std::memcpy(target + used, record, len);
      used += len;
    }
    path.SetLength(base);
  }
  if (failure) {
    LogError(failure);
    MarkSourceDamaged();
    // Logged before the path is cut back, so a record that did not fit is named in the message.
    LogPathError(path.Get(), "FDT fail");
    path.SetLength(base);
    return false;
  }
  path.SetLength(base);
  return true;
}

int clCustomFatDriveFoldersClone::FatCopyClusterList(const ClusterList& list, uint64_t targetStartCluster,
                                                     uint64_t targetCount) {
  const FsGeometry& sg = process->source->geometry;
  const FsGeometry& tg = process->target->geometry;
  // The file's whole source clusters, bounded by the clusters the file has on the target: the
  // tail of a larger last source cluster never reaches the next allocation or the partition end.
  const uint64_t sourceClusters = std::min<uint64_t>(list.ClusterCount(), CeilDiv(list.byteSize, sg.bytesPerCluster));
  // For a 5000-byte file with 32 KiB source and 4 KiB target clusters of 512-byte sectors, the
  // source offers 64 sectors and the target has 2 x 8 = 16, so 16 are copied. The other way round,
  // 16 sectors are copied into a 64-sector cluster and the rest of it is not written.
  const uint64_t sectors =
      std::min<uint64_t>(sourceClusters * sg.SectorsPerCluster(), targetCount * tg.SectorsPerCluster());
  const uint64_t targetSector = clCustomDriveCloneProcess::ClusterSector(tg, targetStartCluster);
  clCustomDriveCloneProcess::ClusterListMapper mapper(sg, list);
  uint64_t offset = 0;
  while (offset < sectors) {
    uint64_t s = 0;
    const uint64_t runSectors = mapper.Map(offset, s);
    // No sectors mapped means that the list ends before the expected length; going on would repeat
    // the same offset forever.
    if (runSectors == 0) {
      LogErrorCode("FatCopyClusterList fail - GetSectors fail", kDamaged);
      MarkSourceDamaged();
      return kDamaged;
    }
    const uint64_t n = std::min(runSectors, sectors - offset);
    // This value marks a sparse run. There is nothing to read, but the target must be cleared or
    // its old content would appear in the file.
    if (s == ~0ull) {
      int r = process->ClearTarget(targetSector + offset, n);
      if (r != 0) {
        LogErrorCode("FatCopyClusterList fail - ClearSectors fail", r);
        return r;
      }
    } else {
      int r = process->CopySectors(s, targetSector + offset, n);
      if (r != 0) {
        if (r == kCancelled) {
          // The flag keeps Clone from adding its own cancel line, and returning here keeps a
          // cancel from being logged as an error.
          cancelLogged_ = true;
          return r;
        }
        LogErrorCode("FatCopyClusterList fail - CopySectors fail", r);
        return r;
      }
    }
    offset += n;
  }
  return 0;
}

int clCustomFatDriveFoldersClone::CopyFile(uint8_t* record, uint32_t length) {
  const uint8_t* e = ShortEntry(record, length);
  if (EntryFileSize(e) == 0) {
    // An empty file owns no clusters.
    SetFirstCluster(record, length, 0);
    return 0;
  }
  ClusterList list;
  uint64_t size = 0;
  if (!FileClusterList(record, length, list, size)) {
    MarkSourceDamaged();
    LogPathError(CurrentPath().Get(), "Cluster list fail");
    return kDropEntry;
  }
  // Counted in target clusters: 10000 bytes need 3 clusters of 4096, however many the source used.
  const uint64_t count = CeilDiv(size, process->target->geometry.bytesPerCluster);
  int r = CheckRoom(count);
  if (r != 0) return r;
  // The data goes to the clusters from nextCluster_ on before they are allocated. If the copy
  // fails, nextCluster_ has not moved and the table is untouched, so the next file simply reuses
  // them.
  r = FatCopyClusterList(list, nextCluster_, count);
  if (r == kCancelled) return r;
  if (r != 0) {
    LogPathErrorCode(CurrentPath().Get(), "Copy fail", r);
    return kDropEntry;
  }
  // Cannot fail here: the size is not zero, and CheckRoom has accepted the same count with nothing
  // allocated since.
  const uint64_t first = AllocateChain(count);
  SetFirstCluster(record, length, static_cast<uint32_t>(first));
  return 0;
}

// The loop shared by CopyFiles and CopyFolders: it passes the records of one kind to copy and acts
// on the result. 0 keeps the record, kDropEntry removes it from the buffer, and another code stops
// the loop and is returned.
int clCustomFatDriveFoldersClone::CopyRecords(uint8_t* buffer, uint64_t& used, bool folders, const char* lengthFail,
                                              const char* offsetFail,
                                              const std::function<int(uint8_t*, uint32_t)>& copy) {
  CurrentPathBuffer& path = CurrentPath();
  const size_t base = path.Length();
  uint64_t offset = 0;
  while (offset < used) {
    uint8_t* record = buffer + offset;
    const uint32_t len = RecordLength(record, used - offset);
    if (len == 0) {
      LogPathError(path.Get(), lengthFail);
      return 0;
    }
    if (offset + len > used) {
      LogPathError(path.Get(), offsetFail);
      return 0;
    }
    if (!IsCopyable(record, len) || ((Attributes(record, len) & kDirAttrDirectory) != 0) != folders) {
      offset += len;
      continue;
    }
    const size_t n = EntryName(record, len, base);
    // The separator becomes part of the base length on which CopyFolder builds the names of its
    // contents.
    if (folders) path.AppendAt(base + n, u"\\");
    int r = copy(record, len);
    path.SetLength(base);
    // After a removal the offset stays put, because the following record has moved to this place;
    // advancing would skip it.
    if (r == kDropEntry)
      RemoveRecord(buffer, used, offset, len);
    else if (r != 0)
      return r;
    else
      offset += len;
    // Checked after the record is settled, so the buffer stays consistent when the walk stops.
    if (IsCancelled()) return kCancelled;
  }
  return 0;
}

int clCustomFatDriveFoldersClone::CopyFiles(uint8_t* buffer, uint64_t& used) {
  return CopyRecords(buffer, used, false, "FAT files copy - Length zero", "FAT files copy - Offset too big",
                     [this](uint8_t* record, uint32_t len) { return CopyFile(record, len); });
}

// The parent cluster is what these folders store in their ".." entries.
int clCustomFatDriveFoldersClone::CopyFolders(uint8_t* buffer, uint64_t& used, uint32_t parentCluster) {
  return CopyRecords(buffer, used, true, "FDT Length fail", "FDT Offset fail", [&](uint8_t* record, uint32_t len) {
    return CopyFolder(record, len, parentCluster);
  });
}

// Copies a folder and its subtree. The folder's clusters are allocated before those of its
// contents, since subfolders need its number for "..", but its data is written last, when its
// records hold target clusters and dropped entries are gone. kDropEntry makes the caller remove
// this folder's record; another nonzero code ends the walk.
int clCustomFatDriveFoldersClone::CopyFolder(uint8_t* record, uint32_t length, uint32_t parentCluster) {
  CurrentPathBuffer& path = CurrentPath();
  const FsGeometry& tg = process->target->geometry;
  uint8_t* folderEntry = ShortEntry(record, length);
  // Read while the record still holds the source's number; the last step replaces it with the
  // target's.
  const uint32_t sourceCluster = FirstCluster(folderEntry);

  // A folder that is its own ancestor (a loop in a damaged tree) or nested beyond reason.
  const bool loop = std::find(ancestors_.begin(), ancestors_.end(), sourceCluster) != ancestors_.end();
  uint64_t sourceLength = 0;
  int error = 0;
  std::unique_ptr<uint8_t[]> source;
  // In both cases source stays null, so the shared failure path below drops the folder.
  if (loop || ancestors_.size() >= kMaxFolderDepth)
    MarkSourceDamaged();
  else
    source = LoadFolder(sourceCluster, sourceLength, error);
  if (!source) {
    LogPathError(path.Get(), "Source FDT buffer fail");
    return kDropEntry;
  }
  // Room for every source record and "." and "..", which are made anew when the source lacks them.
  const uint64_t capacity = CeilDiv(sourceLength + 2 * kDirEntrySize, tg.bytesPerCluster) * tg.bytesPerCluster;
  // The capacity is rounded up to whole target clusters: 4096 source bytes plus 64 for the dot
  // entries take 8192 with 4 KiB clusters. Zeroing matters because a zero first byte ends a FAT
  // directory.
  std::unique_ptr<uint8_t[]> target = NewZeroed(capacity);
  if (!target) {
    LogPathError(path.Get(), "Target FDT buffer fail");
    return kDropEntry;
  }

  // "." and "..": the source's own when they are there, else made from the folder's entry.
  if (sourceLength >= 2 * kDirEntrySize && std::memcmp(source.get(), ".          ", kDirShortNameSize) == 0 &&
      std::memcmp(source.get() + kDirEntrySize, "..         ", kDirShortNameSize) == 0) {
    std::memcpy(target.get(), source.get(), 2 * kDirEntrySize);
  } else {
    MakeDotEntry(target.get(), folderEntry, false);
    MakeDotEntry(target.get() + kDirEntrySize, folderEntry, true);
  }
  uint64_t used = 2 * kDirEntrySize;
  // Dot entries are never copyable, so the whole source can be walked.
  if (!CopyEntries(source.get(), sourceLength, target.get(), capacity, used)) return kDropEntry;
  source.reset();

  // Sized from the accepted records, not from the source, so a folder can shrink. The buffer is a
  // whole number of clusters and holds at least the used bytes, so writing this many clusters
  // stays inside it.
  const uint64_t clusters = std::max<uint64_t>(CeilDiv(used, tg.bytesPerCluster), 1);
  int r = CheckRoom(clusters);
  if (r != 0) return r;
  const uint64_t folderCluster = AllocateChain(clusters);
  SetEntryFirstCluster(target.get(), static_cast<uint32_t>(folderCluster));
  SetEntryFirstCluster(target.get() + kDirEntrySize, parentCluster);

  // Listed only while its contents are copied: the check is for a folder inside itself, not for
  // one met twice in different branches.
  ancestors_.push_back(sourceCluster);
  r = CopyFiles(target.get(), used);
  // Runs on what CopyFiles left, with used already lowered by the records it dropped.
  if (r == 0) r = CopyFolders(target.get(), used, static_cast<uint32_t>(folderCluster));
  ancestors_.pop_back();
  // The allocated clusters are not given back here: a nonzero code reaches Clone, which then does
  // not write the new tables.
  if (r != 0) return r;

  r = process->WriteClusters(target.get(), folderCluster, clusters);
  if (r != 0) {
    LogPathErrorCode(path.Get(), "Write folder fail", r);
    // The whole subtree was allocated after the folder's own clusters: give it all back.
    ReleaseFrom(folderCluster);
    return kDropEntry;
  }
  CountWrite(clusters * tg.bytesPerCluster);
  // The parent's record gets the target cluster only after the folder's data has been written.
  SetFirstCluster(record, length, static_cast<uint32_t>(folderCluster));
  return 0;
}

void clCustomFatDriveFoldersClone::CopyLabel(const uint8_t* source, uint64_t length, uint8_t* target,
                                             uint64_t& used) {
  // Walks single 32-byte entries, not whole records, and takes the first label only. Without a
  // label, used stays as it is. The target needs room for one more entry, as there is no capacity
  // check here.
  for (uint64_t offset = 0; offset + kDirEntrySize <= length; offset += kDirEntrySize) {
    const uint8_t* e = source + offset;
    if (IsLabelEntry(e)) {
      std::memcpy(target + used, e, kDirEntrySize);
      used += kDirEntrySize;
      return;
    }
  }
}

// Clones a root directory that lies in its own fixed area outside the clusters, as in FAT12 and
// FAT16. It therefore gets no chain and cannot grow beyond the size in the target geometry.
int clCustomFatDriveFoldersClone::CloneFixedRoot() {
  const FsGeometry& sg = process->source->geometry;
  const FsGeometry& tg = process->target->geometry;
  // Rounded up because the area may not fill its last sector: 112 entries are 3584 bytes, which
  // still take one 4096-byte sector. The scans below use rootDirBytes, so the surplus is not read
  // as entries.
  const uint64_t sourceSectors = CeilDiv(sg.rootDirBytes, sg.bytesPerSector);
  const uint64_t sourceBytes = sourceSectors * sg.bytesPerSector;
  std::unique_ptr<uint8_t[]> source = NewZeroed(sourceBytes);
  int r = 0;
  if (!source) {
    r = kNoMemory;
    LogErrorCode(Format("FatLoadRoot - allocate buffer [%llu] Bytes fail", static_cast<unsigned long long>(sourceBytes)),
                 r);
  } else {
    r = process->ReadSource(source.get(), sg.rootSector, sourceSectors);
    if (r != 0)
      LogErrorCode(Format("FatLoadRoot - Read [%llu] Bytes fail fail", static_cast<unsigned long long>(sourceBytes)), r);
  }
  if (r != 0) {
    MarkSourceDamaged();
    LogErrorCode(Format("%s load ROOT fail", Name()), r);
    return r;
  }
  CountRead(sourceBytes);

  const uint64_t capacity = tg.rootDirBytes;
  std::unique_ptr<uint8_t[]> target = NewZeroed(capacity);
  if (!target) {
    LogError("Allocate target ROOT fail");
    LogErrorCode(Format("%s allocate target ROOT fail", Name()), kNoMemory);
    return kNoMemory;
  }
  uint64_t used = 0;
  CopyLabel(source.get(), sg.rootDirBytes, target.get(), used);
  // Without a usable root there is no parent record to drop, so damage or lack of room here fails
  // the whole clone.
  if (!CopyEntries(source.get(), sg.rootDirBytes, target.get(), capacity, used)) return kDamaged;
  source.reset();

  r = CopyFiles(target.get(), used);
  // FAT stores 0 in the ".." entry of folders directly below the root.
  if (r == 0) r = CopyFolders(target.get(), used, 0);
  if (r != 0) return r;

  // Writes the full area with its zeroed tail, so old entries on the target do not survive behind
  // the new ones. It comes after the walk, which fills in the target clusters.
  r = process->WriteTarget(target.get(), tg.rootSector, capacity / tg.bytesPerSector);
  if (r != 0) {
    LogErrorCode("Write Root fail", r);
    LogErrorCode(Format("%s write ROOT fail", Name()), r);
    return r;
  }
  CountWrite(capacity);
  return 0;
}

int clCustomFatDriveFoldersClone::WriteFats() {
  const FsGeometry& tg = process->target->geometry;
  const uint64_t sectors = tg.fatBytes / tg.bytesPerSector;
  int r = process->WriteTarget(targetFat_.Data(), tg.fat1Sector, sectors);
  if (r != 0) {
    LogErrorCode("Write FAT1 fail", r);
  } else {
    CountWrite(tg.fatBytes);
    // Sector 0 stands for no second table; otherwise it gets the same content as the first.
    if (tg.fat2Sector != 0) {
      r = process->WriteTarget(targetFat_.Data(), tg.fat2Sector, sectors);
      if (r != 0)
        LogErrorCode("Write FAT2 fail", r);
      else
        CountWrite(tg.fatBytes);
    }
  }
  if (r != 0) LogErrorCode(Format("%s write FAT fail", Name()), r);
  return r;
}

void clCustomFatDriveFoldersClone::PatchFixedRootBootSector(uint8_t* b) {
  const FsGeometry& tg = process->target->geometry;
  // The field counts entries, not bytes: 16384 bytes give 512.
  Put16(b + kBpbRootEntries, static_cast<uint16_t>(tg.rootDirBytes / kDirEntrySize));
  Put16(b + kBpbFatSize16, static_cast<uint16_t>(tg.fatBytes / tg.bytesPerSector));
  b[kBs16DriveNumber] = process->target->biosDrive;
  b[kBs16Reserved1] = 0;
  // Marks the extended fields, among them the type text written next, as present.
  b[kBs16BootSignature] = kExtendedBootSignature;
  std::memcpy(b + kBs16FsType, variant_ == FatVariant::kFat12 ? "FAT12   " : "FAT16   ", kFsTypeSize);
}

// Carries the source's reserved sectors over to the target and patches sector 0 to the new
// geometry. PatchBootSector adds the fields that depend on the variant.
int clCustomFatDriveFoldersClone::RewriteBootSector() {
  const FsGeometry& sg = process->source->geometry;
  const FsGeometry& tg = process->target->geometry;
  const uint64_t sourceBytes = static_cast<uint64_t>(sg.reservedSectors) * sg.bytesPerSector;
  const uint64_t targetBytes = static_cast<uint64_t>(tg.reservedSectors) * tg.bytesPerSector;
  // The buffer is shared, so nothing else may use it between this read and WriteBoot. It is sized
  // for the larger area: the source is read in full even when the target keeps fewer sectors.
  if (!AllocDataBuffer(std::max(sourceBytes, targetBytes))) return kNoMemory;
  uint8_t* b = TransferBuffer();
  int r = process->ReadSource(b, 0, sg.reservedSectors);
  if (r != 0) {
    LogErrorCode(Format("%s Read BOOT fail", Name()), r);
    return r;
  }
  CountRead(sourceBytes);
  // Clears the sectors that only the target has; otherwise leftovers of earlier transfers in the
  // shared buffer would be written.
  if (targetBytes > sourceBytes) std::memset(b + sourceBytes, 0, targetBytes - sourceBytes);

  // Sector 0: the source's boot code, OEM name and the fields not named here stay as read.
  const uint64_t fsSectors = FileSystemSectors(tg.totalSectors);
  // Boot code adds this field to its sector numbers, so it must match the new start of the
  // partition.
  Put32(b + kBpbHiddenSectors, static_cast<uint32_t>(process->target->partitionStart));
  const uint32_t heads = process->target->GetHeads();
  // An unknown head count leaves the source's value in place, and a larger one is capped to the
  // 16-bit field.
  if (heads != 0) Put16(b + kBpbHeads, static_cast<uint16_t>(std::min<uint32_t>(heads, 0xFFFF)));
  Put16(b + kBpbBytesPerSector, static_cast<uint16_t>(tg.bytesPerSector));
  b[kBpbSectorsPerCluster] = static_cast<uint8_t>(tg.SectorsPerCluster());
  Put16(b + kBpbReservedSectors, static_cast<uint16_t>(tg.reservedSectors));
  b[kBpbFatCount] = 2;
  // The new tables start with F8: the media byte says the same.
  b[kBpbMedia] = kMediaFixedDisk;
  // Exactly one of the two fields holds the count and the other is 0: 65535 sectors still go into
  // the 16-bit field, 65536 into the 32-bit one.
  if (fsSectors <= 0xFFFF) {
    Put16(b + kBpbTotalSectors16, static_cast<uint16_t>(fsSectors));
    Put32(b + kBpbTotalSectors32, 0);
  } else {
    Put16(b + kBpbTotalSectors16, 0);
    Put32(b + kBpbTotalSectors32, static_cast<uint32_t>(fsSectors));
  }
  PatchBootSector(b);

  r = process->WriteBoot(b, tg.reservedSectors);
  if (r != 0) return r;
  CountWrite(targetBytes);
  return 0;
}

// Loads the source table, copies the tree from the root down while building the new table in
// memory, then writes the tables and finally the boot sector. Each stage runs only if the one
// before it succeeded, so after an error or a cancel the tables and the patched boot sector are
// not written.
int clCustomFatDriveFoldersClone::Clone() {
  // Returned unchanged when BeforeCloneProcess refuses.
  int r = kNotPermitted;
  cancelLogged_ = false;
  if (process->BeforeCloneProcess()) {
    r = LoadSourceFat();
    if (r != 0) {
      LogErrorCode(Format("%s load FAT fail", Name()), r);
    } else if (!targetFat_.Allocate(variant_, process->target->geometry.fatBytes)) {
      r = kNoMemory;
      LogErrorCode(Format("%s allocate target FAT fail", Name()), r);
    } else {
      // The header occupies the table's first entries, which belong to no data cluster; allocation
      // starts behind them.
      targetFat_.SetHeader();
      nextCluster_ = kFirstDataCluster;
      targetRootCluster_ = 0;
      ancestors_.clear();
      CurrentPath().Seed(process->source->driveLetter);
      r = CloneRoot();
      // Only for a cancel noticed outside FatCopyClusterList, which sets the flag for its own.
      if (r == kCancelled && !cancelLogged_) LogText("CopySectors Cancelled");
      if (r == 0) r = WriteFats();
      if (r == 0) r = RewriteBootSector();
    }
  }
  // Runs after failures too, but not after a cancel, so a cancelled clone keeps its planned
  // totals.
  if (!IsCancelled() && process->step) process->step->FinishStep();
  // Reached on success and failure alike, so the tables do not stay in memory after the clone.
  sourceFat_.Free();
  targetFat_.Free();
  ancestors_.clear();
  return r;
}

// --- details image ---

void clCustomFatDriveFoldersClone::DumpFolder(const FatTable& table, const uint8_t* buffer, uint64_t length,
                                              std::vector<uint32_t>& seen, int depth) {
  // Together with the list of seen folders, this bounds the recursion on a damaged tree.
  if (depth > static_cast<int>(kMaxFolderDepth)) return;
  const FsGeometry& g = process->source->geometry;
  uint64_t offset = 0;
  while (offset < length) {
    const uint8_t* record = buffer + offset;
    const uint32_t len = fat::RecordLength(record, length - offset);
    // Without a length the next record cannot be found, so the rest of this folder is left out.
    if (len == 0) return;
    offset += len;
    const uint8_t* e = ShortEntry(record, len);
    if (!IsInUseShortEntry(e) || IsDotEntry(e) || !(EntryAttributes(e) & kDirAttrDirectory)) continue;
    const uint32_t first = FirstCluster(e);
    // Unlike ancestors_, this list keeps folders for the whole dump, so one reached by two paths
    // is read once and loops end here.
    if (std::find(seen.begin(), seen.end(), first) != seen.end()) continue;
    seen.push_back(first);
    ClusterList list;
    if (!DirectoryClusterList(table, first, process->source->lastCluster, g.bytesPerCluster, list) ||
        list.byteSize > std::max<uint64_t>(kMaxFolderBytes, g.bytesPerCluster))
      continue;
    std::unique_ptr<uint8_t[]> data = NewZeroed(list.byteSize);
    // From here on, a folder that cannot be loaded is skipped and its siblings are still visited.
    if (!data) continue;
    if (process->ReadClusterList(list, data.get(), 0, list.byteSize / g.bytesPerSector) != 0) continue;
    DumpFolder(table, data.get(), list.byteSize, seen, depth + 1);
  }
}

// Reads the file system's own structures without file contents: the reserved area, the first
// allocation table and the folders. Nothing is returned; the data serves only to find further
// folders, and passing it through the source is the purpose.
void clCustomFatDriveFoldersClone::DumpDetails() {
  const FsGeometry& g = process->source->geometry;
  // The reserved area (boot sector, FSInfo, backup) through the source proxy's mirror.
  std::unique_ptr<uint8_t[]> reserved = NewZeroed(static_cast<uint64_t>(g.reservedSectors) * g.bytesPerSector);
  if (!reserved || process->ReadSource(reserved.get(), 0, g.reservedSectors) != 0) return;
  reserved.reset();
  // A local table, so the dump does not depend on sourceFat_, which Clone frees.
  FatTable table;
  if (!table.Allocate(variant_, g.fatBytes)) return;
  if (process->ReadSource(table.Data(), g.fat1Sector, g.fatBytes / g.bytesPerSector) != 0) return;
  std::vector<uint32_t> seen;
  // In FAT32 the root is an ordinary cluster chain and has to be followed through the table; the
  // other variants read it from its fixed sectors.
  if (variant_ == FatVariant::kFat32) {
    ClusterList list;
    if (!DirectoryClusterList(table, sourceFacts_.rootCluster, process->source->lastCluster, g.bytesPerCluster,
                              list) ||
        list.byteSize > std::max<uint64_t>(kMaxFolderBytes, g.bytesPerCluster))
      return;
    std::unique_ptr<uint8_t[]> root = NewZeroed(list.byteSize);
    if (!root || process->ReadClusterList(list, root.get(), 0, list.byteSize / g.bytesPerSector) != 0) return;
    // Entered beforehand, so a damaged entry that points back to the root does not start the walk
    // again.
    seen.push_back(sourceFacts_.rootCluster);
    DumpFolder(table, root.get(), list.byteSize, seen, 0);
  } else {
    const uint64_t sectors = CeilDiv(g.rootDirBytes, g.bytesPerSector);
    std::unique_ptr<uint8_t[]> root = NewZeroed(sectors * g.bytesPerSector);
    if (!root || process->ReadSource(root.get(), g.rootSector, sectors) != 0) return;
    // Only the root's real size is walked, even if the last sector read holds more.
    DumpFolder(table, root.get(), g.rootDirBytes, seen, 0);
  }
}

}  // namespace korv
