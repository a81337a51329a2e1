// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/cldrivecloneprocess.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/cldiskcloneprocess.h"
#include "engine/clunknowndriveclone.h"
#include "engine/currentpath.h"
#include "engine/leaveout.h"
#include "engine/packahead.h"
#include "engine/twothreadcopy.h"
#include "engine/sourcevolume.h"
#include "engine/strategyfactory.h"
#include "engine/transferbuffer.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

// Copies one partition from its source view to its target view, by sectors or by cluster lists.
// CreateDriveClone reads the boot sector first, because the strategy is chosen from the kind found
// there. CopyClusterList cuts a list into pieces and gives those with data to CopySectors, which
// holds a small copy, runs a large one on two threads or loops on this one. Held sectors are
// shared state: WriteTarget and ClearTarget write them out first, so that later writes cannot
// overtake them.
clCustomDriveCloneProcess::clCustomDriveCloneProcess() = default;
clCustomDriveCloneProcess::~clCustomDriveCloneProcess() = default;

int clCustomDriveCloneProcess::ReadSource(void* buffer, uint64_t lba, uint64_t count) {
  return source ? source->ReadSectors(buffer, lba, count) : kNoDevice;
}

int clCustomDriveCloneProcess::WriteTarget(void* buffer, uint64_t lba, uint64_t count) {
  WriteHeld();
  return target ? target->WriteSectors(buffer, lba, count) : kNoDevice;
}

int clCustomDriveCloneProcess::ClearTarget(uint64_t lba, uint64_t count) {
  WriteHeld();
  return target ? target->ClearSectors(lba, count) : kNoDevice;
}

void clCustomDriveCloneProcess::HoldSmallWrites(std::shared_ptr<HeldFile> file, size_t record) {
  // With held writes switched off the file stays null, which sends CopySectors down its direct
  // path. Pieces held already keep the file and record they were kept with.
  holdFile_ = HeldWritesEnabled() ? std::move(file) : nullptr;
  holdRecord_ = record;
}

bool clCustomDriveCloneProcess::HoldCopy(uint64_t sourceLba, uint64_t targetLba, uint64_t count, int& result) {
  const uint32_t bps = source->geometry.bytesPerSector;
  uint8_t* place = held_.Place(targetLba, count, bps);
  // A refused piece may only fail to follow or fit what is held, so that is written out and the
  // piece is offered once more to the emptied buffer.
  if (!place && !held_.Empty()) {
    WriteHeld();
    place = held_.Place(targetLba, count, bps);
  }
  if (!place) return false;
  // As the loop of CopySectors does for its one chunk, with the write left for later.
  if (IsCancelled()) {
    result = kCancelled;
  } else {
    const int read = ReadSource(place, sourceLba, count);
    result = TakeReadChunk(count, read, IsCancelled());
  }
  if (result == kCancelled)
    result = EndCopy(0, count);
  else if (result == 0)
    held_.Keep(targetLba, count, holdFile_, holdRecord_);
  // True even after a failed read or a cancel: the copy has been dealt with and its outcome is in
  // result, so CopySectors must not start it again. Only a good read reaches Keep.
  return true;
}

void clCustomDriveCloneProcess::WriteHeld() {
  if (held_.Empty() || !target) return;
  const uint32_t bps = source->geometry.bytesPerSector;
  // The Try variant is used because a failure here is not final; the pieces are then written one
  // by one, and those results are the ones reported.
  if (target->TryWriteSectors(held_.Data(), held_.Lba(), held_.Count()) == 0) {
    if (step) step->AddWriteDone(held_.Count() * bps);
    held_.Clear();
    return;
  }
  // Each piece on its own, as it would have been written at once.
  for (const HeldWrites::Piece& p : held_.Pieces()) {
    if (p.file && p.file->failed) continue;
    // Goes to the target directly: WriteTarget would call WriteHeld again while the pieces are
    // still held, and the recursion would not end.
    const int r = target->WriteSectors(held_.Data() + held_.OffsetOf(p, bps), p.lba, p.count);
    if (step) step->AddWriteDone(p.count * bps);
    if (r == 0) continue;
    LogErrorCode("CopySectors write fail", r);
    // A piece without a file has nobody to report to, so the log line is all that remains of its
    // failure.
    if (!p.file) continue;
    p.file->failed = true;
    if (p.file->report) p.file->report(r, p.record);
  }
  held_.Clear();
}

int clCustomDriveCloneProcess::CopySectors(uint64_t sourceLba, uint64_t targetLba, uint64_t count) {
  const uint32_t bps = source->geometry.bytesPerSector;
  // Chunk is in sectors: 1 MiB chunks of 512-byte sectors give 2048.
  const uint64_t chunk = kMaxTransfer / bps;
  if (!AllocDataBuffer(kMaxTransfer)) {
    LogErrorCode(Format("CopySectors AllocateBuffer [%u] Bytes fail", kMaxTransfer), kNoMemory);
    return kNoMemory;
  }
  if (holdFile_ && count <= chunk) {
    int r = 0;
    if (HoldCopy(sourceLba, targetLba, count, r)) return r;
  }
  // What is held goes before this copy's first write (the helper thread never writes it).
  WriteHeld();
  // A copy of more than one chunk runs on two threads; a single chunk has nothing to overlap.
  if (count > chunk && TwoThreadCopyEnabled()) {
    int r = 0;
    // When the threads cannot start, nothing has been copied and the loop below does the whole
    // copy.
    if (CopyOnTwoThreads(sourceLba, targetLba, count, chunk, r)) return r;
  }
  uint8_t* buffer = TransferBuffer();
  uint64_t done = 0;
  while (done < count) {
    uint64_t n = std::min(count - done, chunk);
    // The cancel is looked at before the read and again after it. With 5000 sectors in chunks of
    // 2048, a cancel during the second read leaves done at 2048, and EndCopy turns that into
    // kCancelled.
    if (IsCancelled()) break;
    int r = ReadSource(buffer, sourceLba + done, n);
    r = PutReadChunk(buffer, targetLba + done, n, r, IsCancelled());
    if (r == kCancelled) break;
    // This error was logged by PutReadChunk, so it skips EndCopy and its cancel line.
    if (r != 0) return r;
    done += n;
  }
  return EndCopy(done, count);
}

int clCustomDriveCloneProcess::TakeReadChunk(uint64_t count, int readError, bool cancelled) {
  // Counted before the error check, so progress also moves on for a chunk that could not be read.
  // A read error wins over a cancel seen at the same time.
  if (step) step->AddReadDone(count * source->geometry.bytesPerSector);
  if (readError != 0) {
    LogErrorCode("CopySectors read fail", readError);
    return readError;
  }
  return cancelled ? kCancelled : 0;
}

int clCustomDriveCloneProcess::PutReadChunk(void* data, uint64_t targetLba, uint64_t count, int readError,
                                            bool cancelled) {
  const uint32_t bps = source->geometry.bytesPerSector;
  if (int r = TakeReadChunk(count, readError, cancelled); r != 0) return r;
  int r = WriteTarget(data, targetLba, count);
  if (step) step->AddWriteDone(count * bps);
  if (r != 0) {
    LogErrorCode("CopySectors write fail", r);
    return r;
  }
  return 0;
}

int clCustomDriveCloneProcess::EndCopy(uint64_t done, uint64_t count) {
  // A cancel that arrives after the last chunk was written finds done equal to count, and the copy
  // still succeeds.
  if (done < count) {
    LogText("CopySectors Cancelled");
    return kCancelled;
  }
  return 0;
}

// The loop above on two threads: each chunk's turn does what the loop does after the read, with
// the read's lines, result and cancel state.
bool clCustomDriveCloneProcess::CopyOnTwoThreads(uint64_t sourceLba, uint64_t targetLba, uint64_t count,
                                                 uint64_t chunk, int& result) {
  const bool pack = target && target->disk && target->disk->StoresPackedBlocks();
  uint64_t done = 0;
  int failed = 0;
  TwoThreadCopy copy([this](void* b, uint64_t lba, uint64_t n) { return ReadSource(b, lba, n); },
                     [&](TwoThreadCopy::Chunk& c) {
                       // The lines the read produced are logged first, ahead of any line from the
                       // write, which keeps the order of the one-thread loop.
                       WriteDeferredLogLines(c.lines);
                       PackOfferScope offer(c.packed.plain ? &c.packed : nullptr);
                       // c.lba is a source sector, so its distance from sourceLba is carried over
                       // to the target: source 100, target 5000 and c.lba 2148 give 7048.
                       int r = PutReadChunk(c.data, targetLba + (c.lba - sourceLba), c.count, c.error,
                                            c.cancelledAfterRead);
                       if (r == 0) done += c.count;
                       // A cancel is not stored as a failure; failed stays 0 and EndCopy logs it
                       // from the sectors done.
                       if (r != kCancelled) failed = r;
                       return r == 0;
                     },
                     sourceLba, count, chunk, source->geometry.bytesPerSector, pack);
  if (!copy.Run()) return false;
  result = failed != 0 ? failed : EndCopy(done, count);
  return true;
}

bool clCustomDriveCloneProcess::MapSourceOffset(uint64_t, uint64_t&) { return false; }

bool clCustomDriveCloneProcess::BeforeCloneProcess() {
  // Sector counts and list offsets are used unchanged on both sides, so copying needs one common
  // sector size.
  if (!source || !target || source->geometry.bytesPerSector != target->geometry.bytesPerSector) {
    LogError("BeforeCloneProcess - BytesPerSector is different");
    return false;
  }
  auto unit = [](const FsGeometry& g) {
    uint64_t u = g.rootDirBytes;
    u = std::max<uint64_t>(u, static_cast<uint64_t>(g.reservedSectors) * g.bytesPerSector);
    u = std::max<uint64_t>(u, g.fatBytes & 0xFFFFFFFFull);
    u = std::max<uint64_t>(u, g.bytesPerCluster);
    return u;
  };
  // The buffer takes the larger need of both partitions, but never less than kMaxTransfer. For
  // example, 32 reserved sectors of 512 bytes need 16384 bytes, and a cluster of 32768 bytes
  // outweighs them.
  uint64_t want = std::max<uint64_t>({kMaxTransfer, unit(source->geometry), unit(target->geometry)});
  if (!AllocDataBuffer(want)) {
    LogError("BeforeCloneProcess - AllocDataBuffer fail");
    return false;
  }
  if (step) step->StartStep();
  return true;
}

int clCustomDriveCloneProcess::CloneProcessReadBootData() {
  // An unset sector size counts as 512, and the buffer has at least 512 bytes for DetectFsKind to
  // look at. A failed read leaves source->fsKind as it was.
  const uint32_t bps = source->geometry.bytesPerSector ? source->geometry.bytesPerSector : 512;
  if (bootSector.size() != std::max<uint32_t>(bps, 512)) bootSector.assign(std::max<uint32_t>(bps, 512), 0);
  int r = ReadSource(bootSector.data(), 0, 1);
  if (r != 0) return r;
  source->fsKind = DetectFsKind(bootSector.data());
  return 0;
}

int clCustomDriveCloneProcess::WriteBoot(void* buffer, uint64_t count) {
  int r = WriteTarget(buffer, 0, count);
  if (r != 0) LogErrorCode("Write BOOT fail", r);
  return r;
}

uint64_t clCustomDriveCloneProcess::ClusterSector(const FsGeometry& g, uint64_t cluster) {
  // With dataSector 1000, firstCluster 2 and 8 sectors per cluster, cluster 5 is at sector 1024.
  // The cluster must not be below firstCluster, as the unsigned difference would wrap.
  return g.dataSector + (cluster - g.firstCluster) * g.SectorsPerCluster();
}

int clCustomDriveCloneProcess::WriteClusters(void* buffer, uint64_t firstCluster, uint64_t clusterCount) {
  const FsGeometry& g = target->geometry;
  int r = WriteTarget(buffer, ClusterSector(g, firstCluster), clusterCount * g.SectorsPerCluster());
  if (r != 0) LogErrorCode("Write Cluster fail", r);
  return r;
}

uint64_t clCustomDriveCloneProcess::MapSectors(const FsGeometry& g, const ClusterList& list, uint64_t sectorOffset,
                                               uint64_t& sector) {
  return ClusterListMapper(g, list).Map(sectorOffset, sector);
}

uint64_t clCustomDriveCloneProcess::ClusterListMapper::Map(uint64_t sectorOffset, uint64_t& sector) {
  const uint64_t spc = geometry_.SectorsPerCluster();
  if (spc == 0) return 0;
  const uint64_t cluster = sectorOffset / spc;
  const std::vector<ClusterRun>& runs = list_.Runs();
  // An offset before the remembered run cannot be reached by walking forwards, so the search
  // starts again at the first run.
  if (run_ > runs.size() || cluster < base_) {
    run_ = 0;
    base_ = 0;
  }
  while (run_ < runs.size() && cluster >= base_ + runs[run_].length) {
    base_ += runs[run_].length;
    ++run_;
  }
  if (run_ >= runs.size()) return 0;
  const ClusterRun& run = runs[run_];
  // Take runs of 3 and 5 clusters with 8 sectors each. Offset 30 is in cluster 3, so the walk
  // stops at the second run with base_ 3; inRun is 30 - 24 = 6, and 40 - 6 = 34 sectors are
  // returned.
  const uint64_t inRun = sectorOffset - base_ * spc;
  if (run.first == kSparseCluster)
    sector = ~0ull;
  else
    sector = ClusterSector(geometry_, run.first) + inRun;
  return run.length * spc - inRun;
}

int clCustomDriveCloneProcess::ReadClusterList(const ClusterList& list, void* buffer, uint64_t sectorOffset,
                                               uint64_t count) {
  const FsGeometry& g = source->geometry;
  ClusterListMapper mapper(g, list);
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    uint64_t sector = 0;
    uint64_t len = mapper.Map(sectorOffset, sector);
    // Sectors are still wanted but the list has ended. Without this return the loop would make no
    // progress and never finish.
    if (len == 0) return kDamaged;
    uint64_t n = std::min(len, count);
    if (sector == ~0ull) {
      std::memset(p, 0, n * g.bytesPerSector);
    } else {
      int r = ReadSource(p, sector, n);
      if (r != 0) return r;
    }
    p += n * g.bytesPerSector;
    sectorOffset += n;
    count -= n;
  }
  return 0;
}

std::unique_ptr<uint8_t[]> clCustomDriveCloneProcess::LoadClusterListData(const ClusterList& list,
                                                                          uint64_t& byteSize, int& error) {
  const FsGeometry& g = source->geometry;
  uint64_t bytes = list.ClusterCount() * g.bytesPerCluster;
  // An empty list still gets one byte, so a null result always means failure.
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
  if (!data) {
    error = kNoMemory;
    LogErrorCode(Format("LoadClusterListData - allocate buffer [%llu] Bytes fail", static_cast<unsigned long long>(bytes)),
                 error);
    return nullptr;
  }
  AdviseLargeBuffer(data.get(), bytes);
  error = ReadClusterList(list, data.get(), 0, bytes / g.bytesPerSector);
  if (error != 0) {
    LogErrorCode("LoadClusterListData - read fail", error);
    return nullptr;
  }
  // The list's own byteSize is passed out, while the buffer holds whole clusters and may be
  // longer. It is set on success only.
  byteSize = list.byteSize;
  return data;
}

int clCustomDriveCloneProcess::CopyClusterList(const ClusterList& sourceList, const ClusterList& targetList) {
  const FsGeometry& sg = source->geometry;
  const FsGeometry& tg = target->geometry;
  // The length in sectors is rounded up: 3 clusters of 4096 bytes make 24 sectors of 512. Sectors
  // serve as the common measure because the cluster sizes of the two sides may differ.
  const uint64_t total = (sourceList.ClusterCount() * sg.bytesPerCluster + sg.bytesPerSector - 1) / sg.bytesPerSector;
  ClusterListMapper sourceMapper(sg, sourceList);
  ClusterListMapper targetMapper(tg, targetList);
  uint64_t offset = 0;
  while (offset < total) {
    uint64_t s = 0, t = 0;
    uint64_t sLen = sourceMapper.Map(offset, s);
    if (sLen == 0) {
      LogError("CopyClusterList fail - GetSourceSectors fail");
      return kDamaged;
    }
    uint64_t tLen = targetMapper.Map(offset, t);
    if (tLen == 0) {
      LogError("CopyClusterList fail - GetTargetSectors fail");
      return kDamaged;
    }
    // A piece must lie in one run on both sides. If the source run has 8 sectors left and the
    // target run 6, this pass takes 6 and the next starts with the remaining 2.
    uint64_t n = std::min({total - offset, sLen, tLen});
    if (s == ~0ull) {
      // A hole in the source must read as zeros on the target, so real target clusters are
      // cleared; where both sides are sparse there is nothing to write.
      if (t != ~0ull) {
        int r = ClearTarget(t, n);
        if (r != 0) {
          LogErrorCode("CopyClusterList fail - ClearSectors fail", r);
          return r;
        }
      }
    } else if (t == ~0ull) {
      // Source data meets a hole in the target list, so there is no sector to put it in.
      LogError("CopyClusterList fail - TargetSectorNo fail");
      return kDamaged;
    } else {
      // While small writes are held, 0 may mean only that the piece was read; a later write
      // failure goes to its file's report instead of this result.
      int r = CopySectors(s, t, n);
      if (r != 0) {
        // CopySectors has already logged a cancel, and it is not a copy failure.
        if (r != kCancelled) LogErrorCode(kCopyClusterListCopyFail, r);
        return r;
      }
    }
    offset += n;
  }
  return 0;
}

bool clDriveCloneProcess::MapSourceOffset(uint64_t sourceByteOffset, uint64_t& targetByteOffset) {
  if (!owner) return false;
  for (const auto& p : owner->processes) {
    // Entries of the list may be empty, and a process without a source volume has no offset to
    // compare.
    if (!p || !p->source || !p->source->volume) continue;
    // Only an exact partition start matches; an offset inside a partition gives false and leaves
    // targetByteOffset untouched.
    if (p->source->volume->ByteOffset() == sourceByteOffset) {
      targetByteOffset = p->target->partitionStart * p->target->geometry.bytesPerSector;
      return true;
    }
  }
  return false;
}

bool clDriveCloneProcess::ShouldCopy(bool isFolder, std::u16string_view name) const {
  (void)name;  // the name is the last element of CurrentPath
  return ShouldCopyPath(leaveOutList, isFolder, CurrentPath().Get());
}

std::unique_ptr<clCustomDriveClone> CreateDriveClone(clDriveCloneProcess* process) {
  if (!process || !process->source || !process->target) return nullptr;
  // Must run before the kind is looked at below, since it sets source->fsKind from the boot
  // sector.
  int r = process->CloneProcessReadBootData();
  if (r != 0) {
    LogErrorCode("CloneProcessReadBootData fail", r);
    return nullptr;
  }
  // A boot sector without a recognised file system on a volume that the device layer found
  // content on (ext4, swap, LVM, ...) is copied sector by sector.
  FsKind kind = process->source->fsKind;
  // Only the local value changes; source->fsKind stays kFsNone.
  if (kind == kFsNone) kind = kFsOther;
  return NewStrategyForKind(process, kind);
}

}  // namespace korv
