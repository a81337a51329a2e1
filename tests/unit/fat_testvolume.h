// SPDX-License-Identifier: GPL-3.0-or-later
// FAT test fixtures: a small in-memory FAT12/16/32 volume builder with full control over where
// clusters go (fragmentation, cross-links, loops, damage), and an independent reader of a volume
// image used to check what the clone wrote. The reader does its own arithmetic from the boot
// sector fields and does not use the engine's FAT code.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korv::test {

enum class FatKind { k12 = 12, k16 = 16, k32 = 32 };

struct FatSpec {
  FatKind kind = FatKind::k16;
  uint32_t bytesPerSector = 512;
  uint32_t sectorsPerCluster = 4;
  uint32_t reservedSectors = 0;  // 0: 1 for FAT12/16, 32 for FAT32
  uint32_t fatCount = 2;
  uint32_t rootEntries = 512;    // FAT12/16
  uint64_t totalSectors = 0;
  uint32_t hiddenSectors = 0;
};

class FatTestVolume {
 public:
  explicit FatTestVolume(const FatSpec& spec);

  // A directory handle: 0 is the root on every variant.
  using Dir = uint32_t;
  static constexpr Dir kRoot = 0;

  // Takes `count` clusters from the allocation cursor (contiguous) and moves it on.
  std::vector<uint32_t> Take(uint32_t count);
  // Moves the cursor on without taking clusters (leaves a gap).
  void Skip(uint32_t count) { cursor_ += count; }
  // Links clusters into a chain in every FAT (the last gets end-of-chain).
  void Link(const std::vector<uint32_t>& clusters);
  void SetFat(uint32_t cluster, uint32_t value);
  uint32_t GetFat(uint32_t cluster) const;

  // Adds a file; `clusters` empty: contiguous clusters from the cursor. Returns its first cluster.
  uint32_t AddFile(Dir dir, const std::u16string& longName, const std::string& shortName,
                   const std::vector<uint8_t>& data, uint8_t attributes = 0x20, std::vector<uint32_t> clusters = {});
  // Adds a folder of `clusterCount` clusters with "." and ".."; returns its handle.
  Dir AddFolder(Dir parent, const std::u16string& longName, const std::string& shortName, uint32_t clusterCount = 1);
  void AddLabel(const std::string& label11);
  // Appends raw 32-byte entries to a directory (damage fixtures).
  void AddRawEntries(Dir dir, const std::vector<uint8_t>& entries);
  // Deletes a record as a driver does: its entries get 0xE5, its chain is freed.
  void Delete(Dir dir, const std::string& shortName);
  // Image offset of the short entry with this 11-byte name in a directory (npos when absent).
  uint64_t EntryOffset(Dir dir, const std::string& shortName) const;
  uint64_t ClusterOffset(uint32_t cluster) const;

  std::vector<uint8_t> image;
  FatSpec spec;
  uint64_t fatSectors = 0;
  uint64_t dataSector = 0;
  uint64_t rootSector = 0;      // FAT12/16
  uint32_t rootCluster = 0;     // FAT32
  uint64_t clusterCount = 0;
  uint32_t cursor_ = 2;         // next cluster Take() hands out

 private:
  // Byte offsets of the directory's slots, in order (following its chain).
  std::vector<uint64_t> Slots(Dir dir) const;
  uint64_t FreeRun(Dir dir, uint32_t count);
  void WriteRecord(Dir dir, const std::u16string& longName, const std::string& shortName, uint8_t attributes,
                   uint32_t firstCluster, uint32_t size);
  std::vector<uint32_t> Chain(uint32_t first) const;
};

// 11-byte short name from "NAME.EXT" ("README.TXT" -> "README  TXT").
std::string ShortName(const std::string& dotted);

// Deterministic content of a given size.
std::vector<uint8_t> Pattern(uint64_t size, uint32_t seed);

// What an independent reading of a volume image finds.
struct FatItem {
  std::u16string path;          // "\dir\name"
  uint8_t attributes = 0;
  uint32_t size = 0;
  uint32_t firstCluster = 0;
  std::vector<uint8_t> times;   // short entry bytes 12-19 and 22-25
  std::vector<uint32_t> chain;  // clusters of the chain
  std::vector<uint8_t> data;    // file content (size bytes)
};

struct FatImageView {
  bool ok = false;
  std::string problem;            // why ok is false
  FatKind kind = FatKind::k16;
  uint32_t bytesPerSector = 0, sectorsPerCluster = 0, reservedSectors = 0, fatCount = 0, rootEntries = 0;
  uint64_t totalSectors = 0, fatSectors = 0, dataSector = 0, clusterCount = 0;
  uint32_t rootCluster = 0, hiddenSectors = 0;
  std::u16string label;           // root label entry
  std::vector<uint32_t> rootChain;
  std::vector<FatItem> items;     // depth-first, in entry order
  std::vector<uint32_t> fat;      // FAT 1 entries
  bool fatsEqual = false;
  uint32_t fsInfoFree = 0, fsInfoNext = 0;
  bool backupBootEqual = false;
};

// Reads the file system at byte offset `start` of a disk image. The variant comes from the
// cluster count, as FAT drivers decide it.
FatImageView ReadFatImage(const std::vector<uint8_t>& disk, uint64_t start);

// Checks that every cluster in use belongs to exactly one chain of the tree (no lost or
// cross-linked clusters) and that each chain is one contiguous run; returns the problems.
std::vector<std::string> CheckConsistency(const FatImageView& view);

}  // namespace korv::test
