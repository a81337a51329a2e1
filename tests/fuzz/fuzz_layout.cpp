// SPDX-License-Identifier: GPL-3.0-or-later
// Partition tables from outside: MBR/EBR chains and GPT headers and arrays, then the mapping of
// what was read onto targets of a few sizes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/jobassembly.h"
#include "engine/layout.h"
#include "tests/fuzz/fuzzdisk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The disk is larger than the input so that backup GPT headers and far EBRs can be addressed.
  korv::fuzz::FuzzDisk disk(data, size, (size / 512 + 1) * 64 + 4096);
  korv::LoadLayout(disk);
  std::vector<korv::UsedEntry> used = korv::UsedLayoutEntries(disk);
  std::vector<korv::MapItem> items;
  for (const auto& u : used) {
    korv::MapItem it;
    it.sourceStart = u.startLba;
    it.sourceSectors = u.sectors;
    it.fsKind = static_cast<uint8_t>(u.startLba % 3 == 0 ? 255 : 7);
    it.minimumBytes = u.gptAttributes ? 0 : u.sectors * 256;
    it.sourceEntryIndex = u.index;
    items.push_back(it);
  }
  korv::MapSource src;
  src.layoutKind = disk.layoutKind;
  src.layout = &disk.layout;
  src.entryCount = disk.entryCount;
  src.bytesPerSector = 512;
  for (uint64_t target : {static_cast<uint64_t>(disk.totalSectors), disk.totalSectors / 2, disk.totalSectors * 3, static_cast<uint64_t>((1ull << 32) + 10)}) {
    std::vector<korv::MapItem> copy = items;
    korv::MapResult result;
    if (korv::MapLayoutItems(src, copy, target, 512, result) && result.layoutKind == korv::kLayoutGpt)
      korv::FinishGpt(result.layout, target, 512);
  }
  return 0;
}
