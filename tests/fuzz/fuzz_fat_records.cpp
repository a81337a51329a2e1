// SPDX-License-Identifier: GPL-3.0-or-later
// FAT directory records and allocation-table chains alone. The input is a directory buffer (its
// records are walked as the folder clone walks them) and, read again as a FAT of the variant the
// first byte picks, a table whose chains are followed from many first clusters. A record's long
// name, encoded again for its short entry, must read back as the same record and name.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/clusterlist.h"
#include "engine/fat/fatdirectory.h"
#include "engine/fat/fatgeometry.h"
#include "engine/fat/fattable.h"

using namespace korv;
using namespace korv::fat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const FatVariant variant = data[0] % 3 == 0 ? FatVariant::kFat12 : data[0] % 3 == 1 ? FatVariant::kFat16 : FatVariant::kFat32;
  const uint32_t bytesPerCluster = 512u << (data[1] % 8);
  std::vector<uint8_t> buffer(data + 2, data + size);

  // The directory walk.
  for (uint64_t off = 0; off + 32 <= buffer.size();) {
    const uint8_t* record = buffer.data() + off;
    const uint32_t length = RecordLength(record, buffer.size() - off);
    if (length == 0) break;
    if (length % 32 != 0 || length > buffer.size() - off) __builtin_trap();
    const uint8_t* shortEntry = ShortEntry(record, length);
    if (IsInUseShortEntry(shortEntry) && !IsDotEntry(shortEntry)) {
      const std::u16string name = RecordName(record, length);
      EntryAttributes(shortEntry);
      EntryFileSize(shortEntry);
      EntryFirstCluster(shortEntry);
      DecodeShortName(shortEntry);
      const std::u16string longName = DecodeLongName(record, length);
      if (!longName.empty() && longName.find(u'\0') == std::u16string::npos) {
        std::vector<uint8_t> again = EncodeLongName(longName, shortEntry);
        if (!again.empty()) {
          again.insert(again.end(), shortEntry, shortEntry + 32);
          if (RecordLength(again.data(), again.size()) != again.size()) __builtin_trap();
          if (DecodeLongName(again.data(), static_cast<uint32_t>(again.size())) != longName) __builtin_trap();
        }
      }
    } else if (IsLabelEntry(record)) {
      DecodeOemText(record, 11);
    }
    off += length;
  }

  // The same bytes as an allocation table.
  FatTable table;
  if (!table.Allocate(variant, buffer.size()) || table.Size() < buffer.size()) return 0;
  std::memcpy(table.Data(), buffer.data(), buffer.size());
  table.HasValidHeader();
  const uint64_t entries = table.EntryCount();
  if (entries < 3) return 0;
  const uint32_t lastCluster = static_cast<uint32_t>(entries - 1);
  table.CountFree(lastCluster);
  uint32_t sizeSeed = 0;
  std::memcpy(&sizeSeed, data, std::min<size_t>(4, size));
  for (uint32_t first = 0; first < entries && first < 48; ++first) {
    ClusterList list;
    if (ChainToClusterList(table, first, lastCluster, sizeSeed % (64u * bytesPerCluster), bytesPerCluster, list) &&
        list.ClusterCount() > entries)
      __builtin_trap();  // a chain never holds a cluster twice
    ClusterList folder;
    if (DirectoryClusterList(table, first, lastCluster, bytesPerCluster, folder) && folder.ClusterCount() > entries)
      __builtin_trap();
  }
  return 0;
}
