// SPDX-License-Identifier: GPL-3.0-or-later
// The partition clone process: owns the source and target views of one partition and its
// progress node, and supplies the primitives every copy strategy uses.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/clclonesourcedrive.h"
#include "engine/cldiskdriveobject.h"
#include "engine/clstep.h"
#include "engine/clusterlist.h"
#include "engine/heldwrites.h"

namespace korv {

class clCustomDiskCloneProcess;
class clCustomDriveClone;

class clCustomDriveCloneProcess {
 public:
  clCustomDriveCloneProcess();
  clCustomDriveCloneProcess(const clCustomDriveCloneProcess&) = delete;
  clCustomDriveCloneProcess& operator=(const clCustomDriveCloneProcess&) = delete;
  virtual ~clCustomDriveCloneProcess();

  virtual int ReadSource(void* buffer, uint64_t lba, uint64_t count);
  virtual int WriteTarget(void* buffer, uint64_t lba, uint64_t count);
  virtual int ClearTarget(uint64_t lba, uint64_t count);
  // Copies count sectors in 1 MiB chunks, with progress and cancel: more than one chunk is copied
  // on two threads taking turns (see twothreadcopy.h), with the same log, progress and outcome as
  // a copy through the transfer buffer on this thread. Logs "CopySectors read fail" /
  // "CopySectors write fail" / "CopySectors Cancelled".
  virtual int CopySectors(uint64_t sourceLba, uint64_t targetLba, uint64_t count);
  // Target byte offset of the partition that starts at a source byte offset on the disk.
  virtual bool MapSourceOffset(uint64_t sourceByteOffset, uint64_t& targetByteOffset);

  // --- held writes (see heldwrites.h) ---
  // While a file is set, a CopySectors of one chunk or less reads into the held buffer instead of
  // writing, as a piece of that file's record `record`: what is held is written in one go when
  // the next write does not follow it or does not fit, and before any other write or clear of
  // the target. Progress counts a held piece as read when it is read and as written when it is
  // written.
  void HoldSmallWrites(std::shared_ptr<HeldFile> file, size_t record);
  // Holds no further copies; what is held stays until the next write, WriteHeld or DropHeld.
  void StopHoldingWrites() { holdFile_.reset(); }
  // Writes what is held. When that write fails, each piece is written again on its own through
  // the target's WriteSectors (whose failure line names that piece's sectors); a piece that
  // fails then logs "CopySectors write fail" and its file's report, as a copy that wrote at once
  // would have, and the file's later pieces are passed by. The pieces' failures belong to their
  // files, not to the caller: nothing is returned.
  void WriteHeld();
  // Forgets what is held without writing it (a partition that failed or was cancelled).
  void DropHeld() { held_.Clear(); }
  bool HoldsWrites() const { return !held_.Empty(); }

  // --- primitives of the strategies ---
  // CopySectors on two threads in chunks of `chunk` sectors; false when that cannot start
  // (nothing was copied), else the copy's result in `result`.
  bool CopyOnTwoThreads(uint64_t sourceLba, uint64_t targetLba, uint64_t count, uint64_t chunk, int& result);
  // What a copy does with a chunk once read (readError: the read's result; cancelled: the run's
  // cancel state right after the read): counts the read, reports a failed read ("CopySectors
  // read fail"), stops on the cancel, else writes the chunk and counts the write ("CopySectors
  // write fail"). 0 when written, kCancelled when the cancel stops the copy, else the error.
  int PutReadChunk(void* data, uint64_t targetLba, uint64_t count, int readError, bool cancelled);
  // The part of PutReadChunk before the write: counts the read, reports a failed read, and gives
  // kCancelled for the cancel, else 0.
  int TakeReadChunk(uint64_t count, int readError, bool cancelled);
  // The end of a copy that wrote `done` of `count` sectors: "CopySectors Cancelled" and kCancelled
  // when it stopped early, else 0.
  int EndCopy(uint64_t done, uint64_t count);
  // "BeforeCloneProcess - ..." checks, sizes the transfer buffer and starts the step.
  bool BeforeCloneProcess();
  // Reads the source boot sector into bootSector and refines source->fsKind.
  int CloneProcessReadBootData();
  // Writes count sectors at target LBA 0 ("Write BOOT fail").
  int WriteBoot(void* buffer, uint64_t count);
  // Writes clusterCount target clusters from firstCluster on ("Write Cluster fail").
  int WriteClusters(void* buffer, uint64_t firstCluster, uint64_t clusterCount);
  // Fills count source sectors from sectorOffset of the list; sparse pieces become zeros; 1 when
  // the list ends early.
  int ReadClusterList(const ClusterList& list, void* buffer, uint64_t sectorOffset, uint64_t count);
  // Reads a whole list into a new buffer (clusterCount x source bytesPerCluster bytes).
  std::unique_ptr<uint8_t[]> LoadClusterListData(const ClusterList& list, uint64_t& byteSize, int& error);
  // Copies data laid out by sourceList on the source to targetList's place on the target.
  int CopyClusterList(const ClusterList& sourceList, const ClusterList& targetList);

  // Finds the run holding sector sectorOffset of the list; returns the sectors from there to the
  // run's end (0 beyond the list) and the partition sector in `sector` (all ones when sparse).
  // Walks the list from its first run: a loop over a whole list uses a ClusterListMapper.
  static uint64_t MapSectors(const FsGeometry& geometry, const ClusterList& list, uint64_t sectorOffset,
                             uint64_t& sector);

  // MapSectors for a walk over one list: each call starts from the run the previous call found,
  // so mapping a list of n runs piece by piece from start to end costs O(n), not O(n^2). Offsets
  // may also go backwards (the search then starts over). The list and the geometry must outlive
  // the mapper and stay unchanged while it is used.
  class ClusterListMapper {
   public:
    ClusterListMapper(const FsGeometry& geometry, const ClusterList& list) : geometry_(geometry), list_(list) {}
    uint64_t Map(uint64_t sectorOffset, uint64_t& sector);

   private:
    const FsGeometry& geometry_;
    const ClusterList& list_;
    size_t run_ = 0;     // the run of the previous call
    uint64_t base_ = 0;  // first list cluster of that run
  };
  // Partition-relative sector of a cluster.
  static uint64_t ClusterSector(const FsGeometry& geometry, uint64_t cluster);

  std::vector<uint8_t> bootSector;  // one source sector, filled by CloneProcessReadBootData
  std::unique_ptr<clCloneSourceDrive> source;
  std::unique_ptr<clDiskDriveObject> target;
  std::unique_ptr<clStep> step;

 private:
  // CopySectors of one chunk or less into the held buffer: false when it does not take the copy
  // (nothing was read), else the copy's result in `result`.
  bool HoldCopy(uint64_t sourceLba, uint64_t targetLba, uint64_t count, int& result);

  HeldWrites held_;
  std::shared_ptr<HeldFile> holdFile_;
  size_t holdRecord_ = 0;
};

// The line CopyClusterList logs when a copy of one of its pieces fails (also logged for a held
// piece whose write fails later).
inline constexpr char kCopyClusterListCopyFail[] = "CopyClusterList fail - CopySectors fail";

class clDriveCloneProcess : public clCustomDriveCloneProcess {
 public:
  bool MapSourceOffset(uint64_t sourceByteOffset, uint64_t& targetByteOffset) override;

  // True when the entry is copied (leave-out rules; see leaveout.h). CurrentPath must hold the
  // parent path, "\" and the name. isFolder: directory bit set and reparse-point bit clear.
  bool ShouldCopy(bool isFolder, std::u16string_view name) const;

  clCustomDiskCloneProcess* owner = nullptr;  // not owned
  int32_t sourceEntryIndex = -1;
  uint64_t gptAttributes = 0;
  uint64_t minimumBytes = 0;  // 0: the partition keeps its size
  std::vector<std::u16string> leaveOutList;
};

// The copy strategy of one partition, chosen by its file system.
class clCustomDriveClone {
 public:
  explicit clCustomDriveClone(clDriveCloneProcess* p) : process(p) {}
  clCustomDriveClone(const clCustomDriveClone&) = delete;
  clCustomDriveClone& operator=(const clCustomDriveClone&) = delete;
  virtual ~clCustomDriveClone() = default;
  // Copies the partition; returns 0 on success, else the error code (already logged).
  virtual int Clone() = 0;
  // Reads the file system's metadata sectors again (the details image mirrors them).
  virtual void DumpDetails() = 0;

  clDriveCloneProcess* process;  // not owned
};

// The strategy factory: reads the boot data, then FAT12/16/32, NTFS or raw by the source kind.
// None for a failed boot read or a kind without strategy.
std::unique_ptr<clCustomDriveClone> CreateDriveClone(clDriveCloneProcess* process);

}  // namespace korv
