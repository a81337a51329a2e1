// SPDX-License-Identifier: GPL-3.0-or-later
// Writing and clearing partition-table sectors directly on a disk object.
#pragma once
#include <cstdint>

namespace korv {

class clCustomDiskObject;

// Writes an MBR layout (entryCount 16-byte entries with absolute starts, four per table sector,
// MBR first, then the extended boot records) into sector 0 and every extended boot record. Sector
// 0 keeps its boot code; `signature`, when non-zero, replaces the disk's diskSignature first.
// Fewer than 4 entries write nothing. Uses the disk's byte transfer, so it serves disks and images.
int WriteMbrTableSectors(clCustomDiskObject& disk, const uint8_t* entries, int entryCount, uint32_t signature);

// Removes a layout: zeroes the four entries of sector 0 (when it holds a table) and clears the GPT
// headers at LBA 1 and at the last sector when they carry the GPT signature.
int ClearTableSectors(clCustomDiskObject& disk);

}  // namespace korv
