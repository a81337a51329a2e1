// SPDX-License-Identifier: GPL-3.0-or-later
// The NTFS strategy: copies a volume at file level. Every file keeps its MFT record number; all
// data is laid out anew and contiguously from cluster 0, both bitmaps are built from what was
// copied, every directory index is rebuilt from the entries that survive the leave-out rules,
// the log file is reset and the boot sector (and its backup in the partition's last sector) is
// rewritten for the target.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cldrivecloneprocess.h"
#include "engine/clusterlist.h"
#include "engine/ntfs/ntfsboot.h"
#include "engine/ntfs/ntfsfilerecords.h"
#include "engine/transferbuffer.h"
#include "engine/ntfs/ntfsindex.h"

namespace korv {

class clNtfsDriveFoldersClone : public clCustomDriveClone {
 public:
  // None when the source has no sectors, its boot sector is not a usable NTFS boot sector, or
  // the record sizes are not whole sectors. Sets both geometries (see NtfsTargetGeometry).
  static std::unique_ptr<clCustomDriveClone> Create(clDriveCloneProcess* process);
  ~clNtfsDriveFoldersClone() override;

  int Clone() override;
  void DumpDetails() override;

  // How the attributes of a file are copied.
  enum class Handler { kNormal, kBitmap, kMft, kMftMirror, kModifyData, kVolume, kBadClus, kIndex };
  enum class Modifier { kNone, kLogFile, kBcd, kReAgent };

 private:
  explicit clNtfsDriveFoldersClone(clDriveCloneProcess* p) : clCustomDriveClone(p) {}

  struct Location {
    uint64_t first = 0;
    uint64_t count = 0;
  };
  // The index data of one index of a file, as read from the source.
  struct IndexData {
    std::vector<uint8_t> root;        // $INDEX_ROOT value
    std::unique_ptr<uint8_t[]> allocation;
    uint64_t allocationLength = 0;
    std::vector<uint8_t> bitmap;
    IndexSourceData View();
  };
  // What CopyRecords does with the attributes of one file.
  struct CopyContext {
    Handler handler = Handler::kNormal;
    Modifier modifier = Modifier::kNone;
    std::u16string_view indexName;       // kIndex: the rebuilt index
    const BuiltIndex* index = nullptr;   // kIndex
    bool sawAllocation = false;          // kIndex: an $INDEX_ALLOCATION of the index was met
    bool sawBitmap = false;
    bool dropped = false;                // an attribute was left out
    std::shared_ptr<HeldFile> held;      // set: small data copies are held (see NewHeldFile)
  };

  int CloneNtfs();
  void Release();

  // Source records.
  int TouchSourceMft(bool quiet);
  int LoadMft(bool quiet);
  int ReadRecord(uint64_t n, uint8_t* record);
  int ReadFileRecords(uint64_t n, NtfsFileRecords& records);
  int ReadAttrList(const uint8_t* attribute, std::vector<uint8_t>& data);
  int LoadNonResident(const NtfsFileRecords& records, const std::vector<AttrLocation>& extents,
                      std::unique_ptr<uint8_t[]>& data, uint64_t& length);
  int ReadIndexData(const NtfsFileRecords& records, std::u16string_view name, IndexData& data);

  // Target records.
  uint8_t* TargetRecord(uint64_t n) { return targetMft_ + n * targetFrs_; }
  void Mark(uint64_t n);
  bool Marked(uint64_t n) const;
  void Unmark(const NtfsFileRecords& records);
  // A point of the walk the target can be rolled back to: the records marked and the clusters
  // allocated after it are released again (records cleared and unmarked, clusters freed in the
  // bitmap and left unused for the rest of the run), so a
  // dropped entry leaves nothing of itself or of what lies below it in use.
  struct Checkpoint {
    size_t marks = 0;
    uint64_t cluster = 0;
  };
  Checkpoint Here() const { return {markLog_.size(), nextCluster_}; }
  void ReleaseSince(const Checkpoint& at);
  // Clears target record n; in the shared MFT buffer the source record is then read from the disk.
  void ClearTargetRecord(uint64_t n);
  int CreateTargetRecords(const NtfsFileRecords& records);
  int CopyRecords(const NtfsFileRecords& records, CopyContext& context, bool indexTexts);
  std::shared_ptr<HeldFile> NewHeldFile(const std::u16string& path);
  int CopyAttribute(CopyContext& context, uint8_t* attribute, uint32_t& length, uint32_t room, bool& drop);
  int FixAttributeList(const NtfsFileRecords& records);
  int CopyRootFile(uint64_t n, Handler handler, Modifier modifier);
  int CopyReserveFiles();

  // Attribute handlers.
  int Allocate(uint64_t clusters, uint64_t& first);
  int CopyNonResidentAttribute(uint8_t* attribute, uint32_t& length, uint32_t room);
  int ModifyFileData(uint8_t* attribute, uint32_t& length, uint32_t room, Modifier modifier);
  int CopyLogFile(uint8_t* attribute, uint32_t& length, uint32_t room, const ClusterList& list);
  int AllocateSingleRun(uint8_t* attribute, uint32_t& length, uint32_t room, uint64_t clusters, uint64_t size,
                        uint64_t& lcn);
  int SingleRunAt(uint8_t* attribute, uint32_t& length, uint32_t room, uint64_t lcn, uint64_t size);
  int CopyIndexAttribute(CopyContext& context, uint8_t* attribute, uint32_t& length, uint32_t room, bool& drop);

  // The tree.
  bool CloneFolder(const NtfsFileRecords& folder, size_t pathLength, uint32_t depth);
  bool CloneIndexDirItem(const uint8_t* entry, uint64_t folder, size_t pathLength, uint32_t depth);
  int CloneIndexFile(uint64_t reference, std::u16string_view indexName, const char* prefix, size_t keyReference);
  int WriteTargetBuffer();
  int PruneLinks();

  uint8_t ClustersPerIndexByte() const;

  // Source.
  NtfsBootInfo boot_;
  uint64_t mftRecordCount_ = 0;
  ClusterList sourceMftRuns_;
  ClusterList sourceMftBitmapRuns_;
  std::vector<uint8_t> sourceMftBitmapResident_;  // when the MFT bitmap is resident
  bool mftBitmapResident_ = false;
  std::unique_ptr<uint8_t[]> sourceMft_;           // fast mode: the whole MFT, in-use records converted
  std::unique_ptr<uint8_t[]> sourceMftBitmap_;
  uint64_t sourceMftBitmapBytes_ = 0;
  std::vector<uint8_t> convertedRecords_;          // fast mode: records converted at load
  std::vector<uint8_t> badRecords_;                // fast mode: records that failed conversion
  bool fastMode_ = false;

  // Target.
  uint32_t bpc_ = 0;
  uint32_t targetFrs_ = 1024;
  uint32_t targetIrs_ = 4096;
  uint32_t targetVcnUnit_ = 4096;
  uint64_t clusters_ = 0;
  std::vector<uint8_t> targetBitmap_;
  uint64_t targetBitmapBytes_ = 0;
  std::vector<uint8_t> targetMftBitmap_;
  uint64_t targetMftBitmapBytes_ = 0;
  // The target MFT (whole clusters). In fast mode with equal record sizes it is the source MFT's
  // own buffer: record n of the source is read (and copied out) before record n of the target is
  // made in its place, so the copy holds the MFT once.
  uint8_t* targetMft_ = nullptr;
  LazyZeroedBuffer targetMftOwned_;
  uint64_t targetMftBytes_ = 0;
  uint64_t targetMftRecords_ = 0;
  uint64_t nextCluster_ = 0;
  Location bitmapLocation_, mftLocation_, mftBitmapLocation_, mirrorLocation_;
  uint64_t rootRef_ = ~0ull, objIdRef_ = ~0ull, reparseRef_ = ~0ull;
  // Files with more than one hard link: the names whose directory entries were kept. A name
  // whose entry was left out (or whose folder was) is removed from the copy after the walk.
  struct KeptName {
    uint64_t parent;
    uint8_t nameSpace;
    std::u16string name;
  };
  struct LinkedFile {
    std::vector<uint64_t> records;
    std::vector<uint8_t> attributeList;
    std::vector<KeptName> kept;
  };
  std::map<uint64_t, LinkedFile> links_;
  std::vector<uint64_t> markLog_;  // records in the order they were marked (see Checkpoint)
  std::vector<uint8_t> cleared_;   // shared MFT buffer: records whose source copy was cleared
  std::vector<uint8_t> visiting_;  // folders on the current walk (a damaged tree may loop)
  std::vector<uint8_t> scratch_;   // one attribute being copied
  int fatal_ = 0;                  // set when the partition must fail (no room left on the target)
};

}  // namespace korv
