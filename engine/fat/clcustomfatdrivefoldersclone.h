// SPDX-License-Identifier: GPL-3.0-or-later
// The file-level FAT strategy: walks the source directory tree, leaves out what ShouldCopy
// rejects, and lays every folder and file out again on the target as one contiguous run of
// clusters each, in depth-first order, while it builds a new allocation table in memory. Only
// allocated data is read; deleted entries disappear; the boot sector is rewritten last.
//
// The tree walk keeps the target consistent: an entry whose data or directory cannot be copied
// (damaged chain, read or write failure) is removed from its parent's target directory, and the
// clusters a removed folder had taken are given back. Running out of target clusters fails the
// partition before anything is written past the data area.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/cldrivecloneprocess.h"
#include "engine/clusterlist.h"
#include "engine/fat/fatgeometry.h"
#include "engine/fat/fattable.h"

namespace korv {

class clCustomFatDriveFoldersClone : public clCustomDriveClone {
 public:
  // The strategy for the FAT variant the source boot sector (process->bootSector) describes:
  // reads the source geometry, sets source->lastCluster and computes the target geometry for the
  // target view (its bytesPerSector, totalSectors and partitionStart must be set). None when the
  // source has no sectors, the boot sector is not a consistent FAT one, or no target geometry fits.
  static std::unique_ptr<clCustomDriveClone> Create(clDriveCloneProcess* process);

  ~clCustomFatDriveFoldersClone() override;
  int Clone() override;
  void DumpDetails() override;

  // --- directory-entry operations ---
  // Length of the directory record at entry (see fat::RecordLength).
  virtual uint32_t RecordLength(const uint8_t* entry, uint64_t remaining);
  // In use, not a label, not a long-name orphan, not a dot entry.
  virtual bool IsCopyable(const uint8_t* record, uint32_t length);
  // Attribute byte of the record's short entry.
  virtual uint8_t Attributes(const uint8_t* record, uint32_t length);
  // Writes the record's long or 8.3 name into CurrentPath at `at`; returns the name's length.
  virtual size_t EntryName(const uint8_t* record, uint32_t length, size_t at);
  // The source cluster list of a file record and its size; false for size 0 or a bad chain.
  virtual bool FileClusterList(const uint8_t* record, uint32_t length, ClusterList& list, uint64_t& size);
  // Links count clusters from nextCluster on in the target table (end-of-chain on the last) and
  // advances nextCluster; returns the first cluster, 0 when the target has no room for them.
  virtual uint64_t AllocateChain(uint64_t count);
  // Stores a first cluster in the record's short entry.
  virtual void SetFirstCluster(uint8_t* record, uint32_t length, uint32_t cluster);
  // Reads a whole source directory from its first cluster. None on failure (error set; a bad
  // chain or an oversized directory is 1 and marks the source for the details image).
  virtual std::unique_ptr<uint8_t[]> LoadFolder(uint32_t firstCluster, uint64_t& length, int& error);

  // First cluster of a short entry as this variant stores it.
  virtual uint32_t FirstCluster(const uint8_t* shortEntry) const;

  // --- state, visible to tests ---
  fat::FatVariant Variant() const { return variant_; }
  uint64_t TargetClusterCount() const { return targetClusters_; }
  const fat::FatVolumeFacts& SourceFacts() const { return sourceFacts_; }
  uint64_t NextCluster() const { return nextCluster_; }

 protected:
  clCustomFatDriveFoldersClone(clDriveCloneProcess* p, fat::FatVariant variant, const fat::FatVolumeFacts& facts,
                               uint64_t targetClusters);

  // Copies the root directory and, through it, the whole tree; writes the target root. Variant
  // specific: FAT12/16 have a fixed root area, FAT32 a root cluster chain.
  virtual int CloneRoot() = 0;
  // Patches the variant's fields of the target reserved area (sector 0 onwards) in `reserved`.
  virtual void PatchBootSector(uint8_t* reserved) = 0;

  // The FAT12/16 root: loaded from and written to the fixed root area.
  int CloneFixedRoot();
  // FAT12/16 boot sector fields.
  void PatchFixedRootBootSector(uint8_t* reserved);

  // Walk results besides 0 and the error codes that end the partition.
  static constexpr int kDropEntry = -1000;

  // Copies the records of a source directory buffer that ShouldCopy accepts into target at
  // `used` (advanced). CurrentPath holds the folder's path and "\". False after a logged damage.
  bool CopyEntries(const uint8_t* source, uint64_t length, uint8_t* target, uint64_t capacity, uint64_t& used);
  // Walks the copyable records of a target directory buffer that are folders (or files), with
  // CurrentPath extended by each one's name, and calls `copy` on each; a record it drops
  // (kDropEntry) is removed from the buffer. A damaged record length is logged with the two texts
  // given and ends the walk. 0, 1223, or a code that fails the partition.
  int CopyRecords(uint8_t* buffer, uint64_t& used, bool folders, const char* lengthFail, const char* offsetFail,
                  const std::function<int(uint8_t*, uint32_t)>& copy);
  // Copies every file of a target directory buffer; 0, 1223, or a code that fails the partition.
  int CopyFiles(uint8_t* buffer, uint64_t& used);
  // Copies every folder of a target directory buffer below parentCluster.
  int CopyFolders(uint8_t* buffer, uint64_t& used, uint32_t parentCluster);
  // One folder record: 0, kDropEntry (logged; the record is to be removed), 1223 or a failure.
  int CopyFolder(uint8_t* record, uint32_t length, uint32_t parentCluster);
  // One file record: 0, kDropEntry, 1223 or a failure.
  int CopyFile(uint8_t* record, uint32_t length);
  // Copies a file's data to targetCount contiguous target clusters from targetStartCluster; never
  // writes more than those clusters.
  int FatCopyClusterList(const ClusterList& list, uint64_t targetStartCluster, uint64_t targetCount);
  // Logs and returns 112 when count clusters do not fit after nextCluster.
  int CheckRoom(uint64_t count);
  // Gives back the clusters from `first` to nextCluster (a dropped folder's subtree).
  void ReleaseFrom(uint64_t first);
  // Copies the volume-label entry of a source root into the target's first slot.
  void CopyLabel(const uint8_t* source, uint64_t length, uint8_t* target, uint64_t& used);
  // Writes both target FATs.
  int WriteFats();
  // Rewrites the target reserved area from the source's (run last).
  int RewriteBootSector();
  // Loads the source FAT; 1 for a damaged one.
  int LoadSourceFat();
  // Log line prefix: "FAT12", "FAT16", "FAT32".
  const char* Name() const { return fat::VariantName(variant_); }
  void MarkSourceDamaged();
  void CountRead(uint64_t bytes);
  void CountWrite(uint64_t bytes);
  // Reads every directory below a folder again (details image).
  void DumpFolder(const fat::FatTable& fat, const uint8_t* buffer, uint64_t length, std::vector<uint32_t>& seen,
                  int depth);

  fat::FatVariant variant_;
  fat::FatVolumeFacts sourceFacts_;
  uint64_t targetClusters_ = 0;        // data clusters of the target
  fat::FatTable sourceFat_;
  fat::FatTable targetFat_;
  uint64_t nextCluster_ = 2;           // the allocation cursor: only grows (a dropped folder rolls it back)
  uint32_t targetRootCluster_ = 0;     // FAT32
  std::vector<uint32_t> ancestors_;    // source first clusters of the folders being walked
  bool cancelLogged_ = false;
};

}  // namespace korv
