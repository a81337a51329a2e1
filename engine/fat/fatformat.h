// SPDX-License-Identifier: GPL-3.0-or-later
// On-disk layout of FAT12/16/32 volumes: boot sector and BIOS parameter block, FSInfo sector,
// 32-byte directory entries and long-name entries, FAT entry values. Fields are read and written
// with platform/endian.h at these offsets; no buffer is ever cast to a struct.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korv::fat {

// --- Boot sector: common BIOS parameter block ---
constexpr size_t kBootJump = 0;              // 3 bytes
constexpr size_t kBootOemName = 3;           // 8 bytes
constexpr size_t kBpbBytesPerSector = 11;    // u16
constexpr size_t kBpbSectorsPerCluster = 13; // u8
constexpr size_t kBpbReservedSectors = 14;   // u16
constexpr size_t kBpbFatCount = 16;          // u8
constexpr size_t kBpbRootEntries = 17;       // u16 (0 on FAT32)
constexpr size_t kBpbTotalSectors16 = 19;    // u16 (0 when the 32-bit field is used)
constexpr size_t kBpbMedia = 21;             // u8
constexpr size_t kBpbFatSize16 = 22;         // u16 sectors (0 on FAT32)
constexpr size_t kBpbSectorsPerTrack = 24;   // u16
constexpr size_t kBpbHeads = 26;             // u16
constexpr size_t kBpbHiddenSectors = 28;     // u32
constexpr size_t kBpbTotalSectors32 = 32;    // u32

// --- Extended BPB of FAT12/16 ---
constexpr size_t kBs16DriveNumber = 36;      // u8
constexpr size_t kBs16Reserved1 = 37;        // u8
constexpr size_t kBs16BootSignature = 38;    // u8 (0x29)
constexpr size_t kBs16VolumeId = 39;         // u32
constexpr size_t kBs16VolumeLabel = 43;      // 11 bytes
constexpr size_t kBs16FsType = 54;           // 8 bytes

// --- Extended BPB of FAT32 ---
constexpr size_t kBs32FatSize32 = 36;        // u32 sectors
constexpr size_t kBs32ExtFlags = 40;         // u16
constexpr size_t kBs32Version = 42;          // u16
constexpr size_t kBs32RootCluster = 44;      // u32
constexpr size_t kBs32FsInfoSector = 48;     // u16
constexpr size_t kBs32BackupBootSector = 50; // u16
constexpr size_t kBs32Reserved = 52;         // 12 bytes
constexpr size_t kBs32ReservedSize = 12;
constexpr size_t kBs32DriveNumber = 64;      // u8
constexpr size_t kBs32Reserved1 = 65;        // u8
constexpr size_t kBs32BootSignature = 66;    // u8 (0x29)
constexpr size_t kBs32VolumeId = 67;         // u32
constexpr size_t kBs32VolumeLabel = 71;      // 11 bytes
constexpr size_t kBs32FsType = 82;           // 8 bytes

constexpr size_t kBootSignatureOffset = 510; // 0x55 0xAA
constexpr size_t kBootSectorSize = 512;      // the part of sector 0 that the format defines
constexpr uint8_t kExtendedBootSignature = 0x29;
constexpr uint8_t kMediaFixedDisk = 0xF8;
constexpr size_t kVolumeLabelSize = 11;
constexpr size_t kFsTypeSize = 8;

static_assert(kBs16FsType + kFsTypeSize <= kBootSignatureOffset, "FAT12/16 extended BPB inside the sector");
static_assert(kBs32FsType + kFsTypeSize <= kBootSignatureOffset, "FAT32 extended BPB inside the sector");
static_assert(kBs32Reserved + kBs32ReservedSize == kBs32DriveNumber, "FAT32 reserved bytes end at the drive number");
static_assert(kBpbTotalSectors32 + 4 == kBs16DriveNumber && kBpbTotalSectors32 + 4 == kBs32FatSize32,
              "the extended BPBs follow the common BPB");

// --- FSInfo sector (FAT32) ---
constexpr size_t kFsInfoLeadSignature = 0;     // u32 0x41615252
constexpr size_t kFsInfoStructSignature = 484; // u32 0x61417272
constexpr size_t kFsInfoFreeCount = 488;       // u32, 0xFFFFFFFF = unknown
constexpr size_t kFsInfoNextFree = 492;        // u32, 0xFFFFFFFF = no hint
constexpr size_t kFsInfoTrailSignature = 508;  // u32 0xAA550000
constexpr uint32_t kFsInfoLeadValue = 0x41615252;
constexpr uint32_t kFsInfoStructValue = 0x61417272;
constexpr uint32_t kFsInfoTrailValue = 0xAA550000;
constexpr uint32_t kFsInfoUnknown = 0xFFFFFFFF;
static_assert(kFsInfoTrailSignature + 4 == kBootSectorSize, "FSInfo trail signature ends the sector");
static_assert(kFsInfoNextFree + 4 <= kFsInfoTrailSignature, "FSInfo fields before the trail");

// The sectors a rebuilt FAT32 volume uses inside its reserved area.
constexpr uint32_t kFat32FsInfoSector = 1;
constexpr uint32_t kFat32BackupBootSector = 6;

// --- Directory entry (short entry) ---
constexpr size_t kDirEntrySize = 32;
constexpr size_t kDirName = 0;            // 8 bytes base name, space padded
constexpr size_t kDirExt = 8;             // 3 bytes extension, space padded
constexpr size_t kDirShortNameSize = 11;
constexpr size_t kDirAttributes = 11;     // u8
constexpr size_t kDirCaseFlags = 12;      // u8: 0x08 base name lower case, 0x10 extension lower case
constexpr size_t kDirCreateTimeTenth = 13;
constexpr size_t kDirCreateTime = 14;     // u16
constexpr size_t kDirCreateDate = 16;     // u16
constexpr size_t kDirAccessDate = 18;     // u16
constexpr size_t kDirClusterHigh = 20;    // u16 (FAT32)
constexpr size_t kDirWriteTime = 22;      // u16
constexpr size_t kDirWriteDate = 24;      // u16
constexpr size_t kDirClusterLow = 26;     // u16
constexpr size_t kDirFileSize = 28;       // u32
static_assert(kDirFileSize + 4 == kDirEntrySize, "a directory entry is 32 bytes");
static_assert(kDirExt + 3 == kDirShortNameSize && kDirShortNameSize == kDirAttributes, "8.3 name fields");

constexpr uint8_t kEntryEnd = 0x00;       // first byte: free, and no entry follows in use
constexpr uint8_t kEntryDeleted = 0xE5;   // first byte: free
constexpr uint8_t kEntryE5Escape = 0x05;  // first byte: the name really starts with 0xE5

constexpr uint8_t kDirAttrReadOnly = 0x01;
constexpr uint8_t kDirAttrHidden = 0x02;
constexpr uint8_t kDirAttrSystem = 0x04;
constexpr uint8_t kDirAttrVolumeLabel = 0x08;
constexpr uint8_t kDirAttrDirectory = 0x10;
constexpr uint8_t kDirAttrArchive = 0x20;
constexpr uint8_t kDirAttrLongName = 0x0F;   // the attribute byte of every long-name entry

constexpr uint8_t kCaseLowerBase = 0x08;
constexpr uint8_t kCaseLowerExt = 0x10;

// --- Long-name entry ---
constexpr size_t kLfnOrdinal = 0;         // u8: sequence number, 0x40 on the last (first stored) entry
constexpr size_t kLfnName1 = 1;           // 5 UTF-16 units
constexpr size_t kLfnAttributes = 11;     // u8 0x0F
constexpr size_t kLfnType = 12;           // u8 0
constexpr size_t kLfnChecksum = 13;       // u8: checksum of the short name
constexpr size_t kLfnName2 = 14;          // 6 UTF-16 units
constexpr size_t kLfnClusterLow = 26;     // u16 0
constexpr size_t kLfnName3 = 28;          // 2 UTF-16 units
constexpr size_t kLfnName1Units = 5;
constexpr size_t kLfnName2Units = 6;
constexpr size_t kLfnName3Units = 2;
constexpr size_t kLfnUnitsPerEntry = kLfnName1Units + kLfnName2Units + kLfnName3Units;
constexpr uint8_t kLfnLastFlag = 0x40;
constexpr uint8_t kLfnOrdinalMask = 0x3F;
constexpr size_t kLfnMaxEntries = 20;     // 255 units
static_assert(kLfnName1 + 2 * kLfnName1Units == kLfnAttributes, "long-name part 1 ends at the attributes");
static_assert(kLfnName2 + 2 * kLfnName2Units == kLfnClusterLow, "long-name part 2 ends at the cluster field");
static_assert(kLfnName3 + 2 * kLfnName3Units == kDirEntrySize, "long-name part 3 ends the entry");
static_assert(kLfnUnitsPerEntry == 13, "13 UTF-16 units per long-name entry");

// --- FAT entry values ---
// A chain ends at a value above these (the bad-cluster mark, one below, ends it as well).
constexpr uint32_t kFat12BadCluster = 0xFF7;
constexpr uint32_t kFat16BadCluster = 0xFFF7;
constexpr uint32_t kFat32BadCluster = 0x0FFFFFF7;
// End-of-chain values written by the clone.
constexpr uint32_t kFat12EndOfChain = 0xFFF;
constexpr uint32_t kFat16EndOfChain = 0xFFFF;
constexpr uint32_t kFat32EndOfChain = 0x0FFFFFFF;
// First entries of a FAT: media F8 and the clean marks.
constexpr uint32_t kFat16Entry0 = 0xFFF8;
constexpr uint32_t kFat16Entry1 = 0xFFFF;
constexpr uint32_t kFat32Entry0 = 0x0FFFFFF8;
constexpr uint32_t kFat32Entry1 = 0xFFFFFFFF;
constexpr uint32_t kFat32Entry0Mask = 0x0FFFFFF8;  // bits 3-27 that a valid entry 0 has set
constexpr uint32_t kFat32Entry1Mask = 0x0FFFFFFF;  // bits 0-27 that a valid entry 1 has set

// Cluster count ranges of the variants as every FAT driver derives the type from the count.
constexpr uint64_t kFat12MaxClusters = 4084;
constexpr uint64_t kFat16MinClusters = 4085;
constexpr uint64_t kFat16MaxClusters = 65524;
constexpr uint64_t kFat32MinClusters = 65525;
constexpr uint64_t kFat32MaxClusters = 0x0FFFFFF5;

constexpr uint32_t kFirstDataCluster = 2;
constexpr uint32_t kMaxSectorsPerCluster = 128;  // the BPB byte holds powers of two up to 128

}  // namespace korv::fat
