// SPDX-License-Identifier: GPL-3.0-or-later
// NTFS volumes from outside: boot sector, MFT, file records with their update sequences,
// attributes, attribute lists and data runs, index roots and index records, read by the volume
// reader (listing, used space, file data, the Windows hive test) and the device layer's size
// estimates, copied by the NTFS clone onto a target of the same, a smaller or a larger size,
// and dumped for the details image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ntfs/ntfsvolumereader.h"
#include "tests/fuzz/fuzzvolume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korv::fuzz::RunVolume(data, size, {korv::kFsNtfs}, [](korv::clVolumeReader& r) {
    auto* ntfs = dynamic_cast<korv::clNtfsVolumeReader*>(&r);
    if (!ntfs) return;
    uint64_t used = 0;
    ntfs->GetUsedBytes(used);
    for (const char16_t* path : {u"\\Boot\\BCD", u"\\Recovery\\WindowsRE\\ReAgent.xml", u"\\big.bin", u"\\$MFT"}) {
      uint64_t record = 0;
      std::vector<uint8_t> bytes;
      if (ntfs->FindPath(path, record) == 0) ntfs->ReadFileData(record, u"", bytes, 1 << 20);
    }
  });
  return 0;
}
