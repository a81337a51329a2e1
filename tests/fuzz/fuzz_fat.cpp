// SPDX-License-Identifier: GPL-3.0-or-later
// FAT12/16/32 volumes from outside: boot sectors, FAT chains and directory records, read by the
// volume reader and the device layer's size estimates, copied by the folder clone onto a target
// of the same, a smaller or a larger size, and dumped for the details image.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzzvolume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korv::fuzz::RunVolume(data, size, {korv::kFsFat12, korv::kFsFat16, korv::kFsFat32});
  return 0;
}
