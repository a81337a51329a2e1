// SPDX-License-Identifier: GPL-3.0-or-later
// A read-only walk over the files of a FAT or NTFS volume, with what a comparison or an extraction
// needs of each entry: both names, sizes, attributes, the NTFS named streams, reparse data, object
// id, hard-link identity and sparse ranges, and the file data as a stream read in chunks (memory
// stays flat whatever the file size). Reads through a partition view; logs nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/fsgeometry.h"

namespace korv {

class clCustomDriveObject;

struct TreeStream {
  std::u16string name;  // "" is the unnamed data stream
  uint64_t size = 0;
};

struct TreeEntry {
  std::u16string name;       // long name
  std::u16string shortName;  // the 8.3 name (FAT short entry, NTFS DOS name); empty when none
  bool folder = false;
  uint64_t size = 0;         // unnamed stream's bytes (0 for folders)
  uint32_t attributes = 0;   // FILE_ATTRIBUTE_* bits
  uint64_t fileId = 0;       // NTFS record number; FAT first cluster (0 for an empty file)
  uint32_t links = 1;        // NTFS hard links of the record
  uint32_t names = 1;        // NTFS names of the record, short (DOS) names not counted
  int64_t modified = 0;      // last write, seconds since 1970 (UTC for NTFS, local time for FAT)
  std::vector<TreeStream> streams;  // named data streams (NTFS), in record order
  std::vector<uint8_t> reparse;     // $REPARSE_POINT value (NTFS)
  std::vector<uint8_t> objectId;    // $OBJECT_ID value (NTFS)
  // Holes of the unnamed stream as (byte offset, byte length), in order.
  std::vector<std::pair<uint64_t, uint64_t>> sparse;
};

// Reads one stream from its start in order.
class clTreeStreamReader {
 public:
  virtual ~clTreeStreamReader() = default;
  // Up to `max` bytes into buffer; got 0 at the end. 0 or an error code (1 damaged).
  virtual int Read(uint8_t* buffer, uint64_t max, uint64_t& got) = 0;
};

class clVolumeTree {
 public:
  virtual ~clVolumeTree() = default;
  // The entries of a folder (nullptr: the root), "." and ".." and the volume's own NTFS files left
  // out, in on-disk order.
  virtual int List(const TreeEntry* folder, std::vector<TreeEntry>& entries) = 0;
  // A stream of a file ("" the unnamed one). Error 2 when the stream does not exist.
  virtual int OpenStream(const TreeEntry& file, std::u16string_view stream,
                         std::unique_ptr<clTreeStreamReader>& reader) = 0;
};

// A walker for a FAT12/16/32 or NTFS volume on the view (which must outlive it); -1 for other
// kinds, 1 for a damaged volume, else the read error.
std::unique_ptr<clVolumeTree> OpenVolumeTree(clCustomDriveObject& view, FsKind kind, int& error);

// Finds "\a\b" (case-insensitive, long or short names); "\" or "" is the root (isRoot true).
// 2 when a part is absent, else the List error.
int FindTreeEntry(clVolumeTree& tree, std::u16string_view path, TreeEntry& entry, bool& isRoot);

}  // namespace korv
