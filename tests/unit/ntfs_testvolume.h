// SPDX-License-Identifier: GPL-3.0-or-later
// A small NTFS volume built in memory for the NTFS unit tests: the system files a copy needs,
// folders with "$I30" indexes (small ones in the root, large ones in index records), resident,
// non-resident, fragmented and sparse files, named streams, hard links and DOS names. Every
// place that a test damages is reachable by its byte offset.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/memdisk.h"

namespace korv::test {

class NtfsTestVolume {
 public:
  // A volume of `sectors` 512-byte sectors with clusters of bytesPerCluster bytes.
  explicit NtfsTestVolume(uint64_t sectors, uint32_t bytesPerCluster = 4096);

  static constexpr uint32_t kRoot = 5;
  static constexpr uint32_t kExtend = 11;

  uint32_t Folder(uint32_t parent, const std::u16string& name);
  // Data of more than 600 bytes is non-resident, laid out in `pieces` fragments with gaps.
  uint32_t File(uint32_t parent, const std::u16string& name, const std::vector<uint8_t>& data, int pieces = 1);
  // A sparse file of `size` bytes whose clusters listed in `allocated` (cluster index, bytes of
  // one cluster) hold data and all others are holes.
  uint32_t SparseFile(uint32_t parent, const std::u16string& name, uint64_t size,
                      const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& allocated);
  void Link(uint32_t record, uint32_t parent, const std::u16string& name);
  // A DOS (8.3) name beside the record's first name.
  void DosName(uint32_t record, const std::u16string& name);
  void Stream(uint32_t record, const std::u16string& name, const std::vector<uint8_t>& data);
  // A folder whose index always lives in index records (the root holds only an end entry).
  void ForceLargeIndex(uint32_t folder);
  // $Extend\$ObjId with an object id for each given record, $Extend\$Reparse likewise.
  void ObjectIds(const std::vector<uint32_t>& records);
  void ReparsePoints(const std::vector<uint32_t>& records);
  void SetDirty(bool dirty) { dirty_ = dirty; }
  void SetLabel(const std::u16string& label) { label_ = label; }
  // The $LogFile's data (default: 64 KiB never written, all ones).
  void SetLogFile(std::vector<uint8_t> data) { log_ = std::move(data); }

  // Writes the volume into disk at partitionStart (disk sectors). Call once.
  void Write(MemDisk& disk, uint64_t partitionStart);

  // After Write: where things lie, as partition-relative byte offsets.
  uint64_t RecordOffset(uint32_t record) const { return mftCluster_ * bpc_ + uint64_t{record} * 1024; }
  uint64_t IndexAllocationOffset(uint32_t folder) const;
  uint64_t MftCluster() const { return mftCluster_; }
  uint64_t Clusters() const { return clusters_; }
  uint64_t UsedClusters() const { return used_; }
  uint32_t BytesPerCluster() const { return bpc_; }

 private:
  struct Name {
    uint32_t parent;
    std::u16string name;
    uint8_t nameSpace;
  };
  struct Data {
    std::u16string name;
    std::vector<uint8_t> bytes;
    int pieces = 1;
    bool sparse = false;
    uint64_t size = 0;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> allocated;
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // (lcn or all ones, clusters), set by Write
  };
  struct Node {
    bool inUse = false;
    bool folder = false;
    uint32_t fileAttributes = 0x20;
    std::vector<Name> names;
    std::vector<Data> streams;
    bool largeIndex = false;
    uint64_t indexLcn = 0;
  };

  uint32_t NewRecord();
  uint64_t Allocate(uint64_t clusters);
  void Place(Data& d);
  std::vector<uint8_t> FileNameValue(uint32_t record, const Name& n) const;

  uint64_t sectors_;
  uint32_t bpc_;
  uint64_t clusters_;
  std::vector<Node> nodes_;
  std::vector<uint8_t> bitmap_;
  uint64_t cursor_ = 0;
  uint64_t used_ = 0;
  uint64_t mftCluster_ = 0;
  uint64_t mirrorCluster_ = 0;
  bool dirty_ = true;
  std::u16string label_ = u"KORV";
  std::vector<uint32_t> objIds_, reparse_;
  std::vector<uint8_t> log_;
};

}  // namespace korv::test
