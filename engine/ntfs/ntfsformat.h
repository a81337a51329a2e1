// SPDX-License-Identifier: GPL-3.0-or-later
// On-disk format of NTFS: boot sector, multi-sector protected records, file records and their
// attributes, directory indexes, attribute lists and the log file's restart and record pages.
// All values are little-endian and read through platform/endian.h at the offsets named here.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korv::ntfs {

// ---- Boot sector -------------------------------------------------------------------------
constexpr size_t kBootBytes = 512;
constexpr size_t kBootOem = 3;                   // 8 bytes "NTFS    "
constexpr size_t kBootBytesPerSector = 11;       // u16
constexpr size_t kBootSectorsPerCluster = 13;    // u8; values above 0x80 encode 2^(256 - v)
constexpr size_t kBootSectorsPerTrack = 24;      // u16
constexpr size_t kBootHeads = 26;                // u16
constexpr size_t kBootHiddenSectors = 28;        // u32: partition start on its disk
constexpr size_t kBootTotalSectors = 40;         // u64: sectors of the volume (the last one excluded)
constexpr size_t kBootMftCluster = 48;           // u64
constexpr size_t kBootMftMirrorCluster = 56;     // u64
constexpr size_t kBootFileRecordSize = 64;       // s8: clusters, or 2^(-v) bytes when v <= 0
constexpr size_t kBootIndexRecordSize = 68;      // s8: same encoding
constexpr size_t kBootSerial = 72;               // u64
constexpr size_t kBootSignature = 510;           // 0x55 0xAA
constexpr uint64_t kNoCluster = ~0ull;           // an MFT cluster of all ones counts as missing

// ---- Multi-sector protection (file records, index records, log pages) ----------------------
constexpr uint32_t kProtectBlock = 512;          // each block ends with the sequence number
constexpr size_t kRecMagic = 0;                  // 4 bytes
constexpr size_t kRecUsaOffset = 4;              // u16: offset of the update sequence array
constexpr size_t kRecUsaCount = 6;               // u16: 1 + number of blocks
constexpr size_t kRecLsn = 8;                    // u64

// ---- File record ---------------------------------------------------------------------------
constexpr size_t kFrSequence = 16;               // u16
constexpr size_t kFrLinkCount = 18;              // u16
constexpr size_t kFrFirstAttribute = 20;         // u16
constexpr size_t kFrFlags = 22;                  // u16
constexpr size_t kFrBytesInUse = 24;             // u32
constexpr size_t kFrBytesAllocated = 28;         // u32
constexpr size_t kFrBaseRecord = 32;             // u64 file reference (0 for a base record)
constexpr size_t kFrNextAttributeId = 40;        // u16
constexpr size_t kFrRecordNumber = 44;           // u32
constexpr size_t kFrUsa = 48;                    // update sequence array of a new record
constexpr uint16_t kFrFlagInUse = 0x0001;
constexpr uint16_t kFrFlagDirectory = 0x0002;
constexpr size_t kFrEndMarkerBytes = 8;          // 0xFFFFFFFF and four zero bytes

// ---- Attribute header ----------------------------------------------------------------------
constexpr size_t kAtType = 0;                    // u32
constexpr size_t kAtLength = 4;                  // u32
constexpr size_t kAtNonResident = 8;             // u8
constexpr size_t kAtNameLength = 9;              // u8 (UTF-16 units)
constexpr size_t kAtNameOffset = 10;             // u16
constexpr size_t kAtFlags = 12;                  // u16
constexpr size_t kAtId = 14;                     // u16
// resident form
constexpr size_t kAtValueLength = 16;            // u32
constexpr size_t kAtValueOffset = 20;            // u16
constexpr size_t kAtResidentHeader = 24;
// non-resident form
constexpr size_t kAtStartVcn = 16;               // u64
constexpr size_t kAtLastVcn = 24;                // u64
constexpr size_t kAtRunsOffset = 32;             // u16
constexpr size_t kAtCompressionUnit = 34;        // u8
constexpr size_t kAtAllocatedSize = 40;          // u64
constexpr size_t kAtDataSize = 48;               // u64
constexpr size_t kAtInitializedSize = 56;        // u64
constexpr size_t kAtCompressedSize = 64;         // u64 (compressed or sparse attributes)
constexpr size_t kAtNonResidentHeader = 64;
constexpr uint16_t kAtFlagCompressed = 0x00FF;
constexpr uint16_t kAtFlagEncrypted = 0x4000;
constexpr uint16_t kAtFlagSparse = 0x8000;

constexpr uint32_t kAttrStandardInformation = 0x10;
constexpr uint32_t kAttrAttributeList = 0x20;
constexpr uint32_t kAttrFileName = 0x30;
constexpr uint32_t kAttrObjectId = 0x40;
constexpr uint32_t kAttrSecurityDescriptor = 0x50;
constexpr uint32_t kAttrVolumeName = 0x60;
constexpr uint32_t kAttrVolumeInformation = 0x70;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrIndexRoot = 0x90;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrBitmap = 0xB0;
constexpr uint32_t kAttrReparsePoint = 0xC0;
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

// ---- $FILE_NAME value ----------------------------------------------------------------------
constexpr size_t kFnParent = 0;                  // u64 file reference of the parent folder
constexpr size_t kFnAllocatedSize = 40;          // u64
constexpr size_t kFnDataSize = 48;               // u64
constexpr size_t kFnFlags = 56;                  // u32 file attributes
constexpr size_t kFnNameLength = 64;             // u8 (UTF-16 units)
constexpr size_t kFnNamespace = 65;              // u8: 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
constexpr size_t kFnName = 66;
constexpr uint32_t kFnFlagDirectory = 0x10000000;
constexpr uint32_t kFnFlagReparse = 0x400;
constexpr uint8_t kNamespaceDos = 2;

// ---- $VOLUME_INFORMATION value -------------------------------------------------------------
constexpr size_t kViFlags = 10;                  // u16; 0 is a clean volume
constexpr size_t kViMinBytes = 12;

// ---- $INDEX_ROOT value and index headers ----------------------------------------------------
constexpr size_t kIrAttributeType = 0;           // u32: 0x30 for "$I30", 0 for view indexes
constexpr size_t kIrCollation = 4;               // u32
constexpr size_t kIrIndexRecordSize = 8;         // u32 bytes
constexpr size_t kIrClustersPerIndexRecord = 12; // u8
constexpr size_t kIrHeader = 16;                 // index header follows
constexpr size_t kIhEntriesOffset = 0;           // u32, relative to the index header
constexpr size_t kIhIndexLength = 4;             // u32 used bytes, relative to the index header
constexpr size_t kIhAllocatedSize = 8;           // u32, relative to the index header
constexpr size_t kIhFlags = 12;                  // u8
constexpr size_t kIhBytes = 16;
constexpr uint8_t kIhFlagLargeIndex = 0x01;      // root: index records exist; record: node has children

// ---- Index record ("INDX") ------------------------------------------------------------------
constexpr size_t kIxVcn = 16;                    // u64
constexpr size_t kIxHeader = 24;                 // index header of the record
constexpr size_t kIxUsa = 40;                    // update sequence array of a new record

// ---- Index entry ------------------------------------------------------------------------------
constexpr size_t kIeFileReference = 0;           // u64 ("$I30")
constexpr size_t kIeDataOffset = 0;              // u16 (view indexes)
constexpr size_t kIeDataLength = 2;              // u16 (view indexes)
constexpr size_t kIeLength = 8;                  // u16
constexpr size_t kIeKeyLength = 10;              // u16
constexpr size_t kIeFlags = 12;                  // u16
constexpr size_t kIeKey = 16;
constexpr size_t kIeHeaderBytes = 16;            // an end entry without child
constexpr uint16_t kIeFlagHasChild = 0x0001;     // the last 8 bytes hold the child's VCN
constexpr uint16_t kIeFlagLast = 0x0002;

// References kept in view index entries (low 32 bits are the record number).
constexpr size_t kObjIdEntryReference = 32;      // "$O" of $Extend\$ObjId
constexpr size_t kReparseEntryReference = 20;    // "$R" of $Extend\$Reparse

// ---- Attribute list entry -------------------------------------------------------------------
constexpr size_t kAlType = 0;                    // u32
constexpr size_t kAlLength = 4;                  // u16
constexpr size_t kAlNameLength = 6;              // u8
constexpr size_t kAlNameOffset = 7;              // u8
constexpr size_t kAlStartVcn = 8;                // u64
constexpr size_t kAlReference = 16;              // u64 file reference of the record holding it
constexpr size_t kAlId = 24;                     // u16
constexpr size_t kAlHeaderBytes = 26;

// ---- Log file ---------------------------------------------------------------------------------
constexpr uint32_t kLogPageSize = 4096;
constexpr size_t kLogMinimumBytes = 0x4000;      // 16 KiB and less is not a log file we reset
// restart page ("RSTR")
constexpr size_t kRsSystemPageSize = 16;         // u32
constexpr size_t kRsLogPageSize = 20;            // u32
constexpr size_t kRsRestartAreaOffset = 24;      // u16
constexpr size_t kRsClientNameLength = 140;      // u32 of the first client (restart area at 48)
constexpr size_t kRsClientName = 144;            // "NTFS" in UTF-16
// restart area (relative to its offset)
constexpr size_t kRaCurrentLsn = 0;              // u64
constexpr size_t kRaLogClients = 8;              // u16
constexpr size_t kRaClientInUseList = 12;        // u16
constexpr size_t kRaFlags = 14;                  // u16
constexpr size_t kRaSeqNumberBits = 16;          // u32
constexpr size_t kRaClientArrayOffset = 22;      // u16
constexpr size_t kRaFileSize = 24;               // u64
constexpr size_t kRaLastLsnDataLength = 32;      // u32
constexpr size_t kRaLogRecordHeaderLength = 36;  // u16
constexpr size_t kRaLogPageDataOffset = 38;      // u16
constexpr size_t kRaBytes = 48;
// log client record (relative to the client array)
constexpr size_t kLcOldestLsn = 0;               // u64
constexpr size_t kLcClientRestartLsn = 8;        // u64
constexpr size_t kLcNameLength = 28;             // u32 bytes
constexpr size_t kLcName = 32;
constexpr size_t kLcBytes = 160;
// record page ("RCRD")
constexpr size_t kRpLastLsn = 8;                 // u64
constexpr size_t kRpLastEndLsn = 32;             // u64: LSN of the last record that ends on the page
// log record header
constexpr size_t kLrThisLsn = 0;                 // u64
constexpr size_t kLrClientDataLength = 24;       // u32
constexpr size_t kLrHeaderBytes = 48;

// ---- Well-known records -------------------------------------------------------------------
constexpr uint32_t kRecordMft = 0;
constexpr uint32_t kRecordMftMirror = 1;
constexpr uint32_t kRecordLogFile = 2;
constexpr uint32_t kRecordVolume = 3;
constexpr uint32_t kRecordRoot = 5;
constexpr uint32_t kRecordBitmap = 6;
constexpr uint32_t kRecordBoot = 7;
constexpr uint32_t kRecordBadClus = 8;
constexpr uint32_t kRecordExtend = 11;
constexpr uint32_t kFirstUserRecord = 16;

static_assert(kFrUsa >= kFrRecordNumber + 4, "the update sequence array follows the header");
static_assert(kIxUsa == kIxHeader + kIhBytes, "index record header size");
static_assert(kAtNonResidentHeader >= kAtInitializedSize + 8, "non-resident header size");
static_assert(kAtResidentHeader >= kAtValueOffset + 4, "resident header size");
static_assert(kRsClientNameLength == 48 + 64 + kLcNameLength, "first client of a restart area at 48");
static_assert(kIeHeaderBytes == kIeKey, "index entry header");

}  // namespace korv::ntfs
