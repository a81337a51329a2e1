// SPDX-License-Identifier: GPL-3.0-or-later
// Partition layouts: reading MBR chains and GPTs, mapping a run's partitions onto a target of
// another size, and finishing a GPT for the target.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/clcustomdiskobject.h"

namespace korv {

class clDiskCloneProcess;

// What LoadLayout found wrong with a table it did not take.
struct LayoutReport {
  // Empty when the layout read is the disk's own. Otherwise one sentence naming the damage (a
  // protective MBR whose GPT fails a check, and whether the backup GPT is intact; an MBR with a
  // GPT protective entry that is no protective MBR): the layout read is then only the MBR, and
  // the disk must not be cloned from it.
  std::string damage;
};

// Fills layoutKind, entryCount and layout of the disk from its sectors. Never fails: unreadable
// or invalid sectors end the walk and leave what was read; a damaged partition table is reported.
LayoutReport LoadLayout(clCustomDiskObject& disk);

// One partition of a run as the mapping sees it.
struct MapItem {
  // Inputs.
  uint64_t sourceStart = 0;    // source LBA (0 only for the pseudo-entry of a disk without table)
  uint64_t sourceSectors = 0;  // source sectors
  uint8_t fsKind = 0;
  uint64_t minimumBytes = 0;   // 0 = keeps its size
  int sourceEntryIndex = -1;   // index of the entry in the source layout
  // Outputs, in target sectors.
  uint64_t targetStart = 0;
  uint64_t targetSectors = 0;
};

// The source facts the mapping needs.
struct MapSource {
  LayoutKind layoutKind = kLayoutNone;
  const std::vector<uint8_t>* layout = nullptr;
  int32_t entryCount = 0;
  uint32_t bytesPerSector = 512;
  bool isSystemDisk = false;
  // 0: partitions are packed as described above. Otherwise (a multiple of the target's sector
  // size) every placed partition starts on a multiple of this many bytes and a partition that is
  // resized ends on one where its minimum allows; partitions of fixed size keep their size. Up
  // to one boundary per partition of the target is given up for it.
  uint64_t alignBytes = 0;
};

// The layout built for the target.
struct MapResult {
  LayoutKind layoutKind = kLayoutNone;
  int32_t entryCount = 0;
  std::vector<uint8_t> layout;
};

// Places the items on a target of targetSectors sectors of targetBytesPerSector bytes and
// builds its layout. False when a partition does not fit (or a buffer cannot be allocated).
bool MapLayoutItems(const MapSource& source, std::vector<MapItem>& items, uint64_t targetSectors,
                    uint32_t targetBytesPerSector, MapResult& result);

// Applies MapLayoutItems to a disk process: reads the processes' source views, sets their target
// views (partitionStart, geometry.totalSectors) and the target proxy's layout fields.
bool MapLayout(clDiskCloneProcess& diskProcess);

// Fixes a GPT layout buffer to a target of targetSectors sectors: alternate and usable LBAs,
// backup header fields, both array CRCs and both header CRCs.
void FinishGpt(std::vector<uint8_t>& layout, uint64_t targetSectors, uint32_t bytesPerSector);

// Table-sector tests. `entry` is 16 bytes, `sector` and `header` at least 512 bytes.
bool IsValidMbrEntry(const uint8_t* entry);
bool IsValidMbr(const uint8_t* sector);
bool IsProtectiveMbr(const uint8_t* sector);
// The protective test used when a disk is read: IsProtectiveMbr, or the same table whose first
// entry counts exactly the sectors after LBA 0 of a disk of totalSectors sectors (what the
// standard tools write on disks below 2^32 sectors).
bool IsProtectiveMbrForDisk(const uint8_t* sector, uint64_t totalSectors);
bool IsValidGptHeader(const uint8_t* header);

}  // namespace korv
