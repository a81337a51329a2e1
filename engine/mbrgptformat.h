// SPDX-License-Identifier: GPL-3.0-or-later
// On-disk format of MBR / EBR table sectors and GPT headers and entries.
#pragma once
#include <cstdint>

namespace korv {

// MBR / EBR sector.
constexpr uint32_t kMbrDiskSignature = 440;  // u32
constexpr uint32_t kMbrEntries = 446;        // four 16-byte entries
constexpr uint32_t kMbrEntrySize = 16;
constexpr uint32_t kMbrEntriesEnd = 510;     // exclusive end of the entries
constexpr uint32_t kBootSignature = 510;     // 0x55 0xAA
constexpr uint32_t kMbrFirstStartLba = 454;  // start LBA of the first entry

// MBR entry fields.
constexpr uint32_t kEntBootFlag = 0;   // u8
constexpr uint32_t kEntChsStart = 1;   // 3 bytes
constexpr uint32_t kEntType = 4;       // u8
constexpr uint32_t kEntChsEnd = 5;     // 3 bytes
constexpr uint32_t kEntStartLba = 8;   // u32
constexpr uint32_t kEntSectors = 12;   // u32

constexpr uint8_t kTypeExtendedChs = 0x05;
constexpr uint8_t kTypeExtendedLba = 0x0F;
constexpr uint8_t kTypeGptProtective = 0xEE;
inline bool IsExtendedType(uint8_t t) { return t == kTypeExtendedChs || t == kTypeExtendedLba; }

// GPT header.
constexpr uint32_t kGptSignature = 0;        // "EFI PART"
constexpr uint32_t kGptRevision = 8;         // u32
constexpr uint32_t kGptHeaderSize = 12;      // u32
constexpr uint32_t kGptHeaderCrc = 16;       // u32
constexpr uint32_t kGptReserved = 20;        // u32, must be 0
constexpr uint32_t kGptMyLba = 24;           // u64
constexpr uint32_t kGptAlternateLba = 32;    // u64
constexpr uint32_t kGptFirstUsableLba = 40;  // u64
constexpr uint32_t kGptLastUsableLba = 48;   // u64
constexpr uint32_t kGptDiskGuid = 56;        // 16 bytes
constexpr uint32_t kGptEntryLba = 72;        // u64
constexpr uint32_t kGptEntryCount = 80;      // u32
constexpr uint32_t kGptEntrySize = 84;       // u32
constexpr uint32_t kGptArrayCrc = 88;        // u32
constexpr uint32_t kGptHeaderMinSize = 92;
constexpr uint32_t kGptHeaderMaxSize = 512;     // a header never spans more than its 512 bytes
constexpr uint32_t kGptRevision10 = 0x00010000;
constexpr char kGptSignatureText[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};

// The protective MBR entry: type 0xEE from LBA 1; its count covers the disk (at most all ones).
constexpr uint32_t kProtectiveStartLba = 1;
constexpr uint32_t kProtectiveFullCount = 0xFFFFFFFFu;

// Header places and default array of a GPT.
constexpr uint64_t kGptPrimaryLba = 1;
constexpr uint64_t kGptArrayLba = 2;
constexpr uint32_t kGptDefaultEntryCount = 128;

// GPT entry.
constexpr uint32_t kGptEntTypeGuid = 0;    // 16 bytes
constexpr uint32_t kGptEntUniqueGuid = 16; // 16 bytes
constexpr uint32_t kGptEntStartLba = 32;   // u64
constexpr uint32_t kGptEntEndLba = 40;     // u64 (inclusive)
constexpr uint32_t kGptEntAttributes = 48; // u64
constexpr uint32_t kGptEntName = 56;       // 36 UTF-16 units
constexpr uint32_t kGptEntBaseSize = 128;
constexpr uint32_t kGptEntNameUnits = 36;

// Partition type GUID {EBD0A0A2-B9E5-4433-87C0-68B6B72699C7} (basic data) in its on-disk byte
// order (first three groups little-endian).
inline constexpr uint8_t kGptBasicDataTypeGuid[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                      0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// Layout buffer of a GPT disk object: primary header, backup header, then the entry array.
constexpr uint32_t kGptLayoutPrimary = 0;
constexpr uint32_t kGptLayoutBackup = 512;
constexpr uint32_t kGptLayoutArray = 1024;
constexpr uint32_t kGptLayoutHeaderBytes = 512;  // room of each header in the layout buffer

}  // namespace korv
