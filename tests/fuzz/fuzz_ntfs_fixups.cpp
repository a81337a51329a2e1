// SPDX-License-Identifier: GPL-3.0-or-later
// The data modifiers of the NTFS clone on outside data: ResetLogFile on a $LogFile, FixBcd on a
// boot configuration store, FixReAgent on a recovery configuration. The first byte picks one,
// the next 31 bytes give a disk signature (u32 at 1), a cluster size (512 << byte 5) and two
// partition moves (source byte offset to target byte offset: u64 at 8 and 16, u32 at 24 and 28);
// the rest is the file.
// Properties checked: a log file that is not reset stays byte for byte, a reset one is not reset
// a second time, and a reset fed in pieces of a cluster comes to the same; a store changes
// nothing for signature 0; a changed ReAgent.xml comes back as whole clusters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/ntfs/bootfixups.h"
#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfslogfile.h"
#include "platform/endian.h"

using namespace korv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  const int which = data[0] % 3;
  const uint32_t signature = Get32(data + 1);
  const uint32_t bytesPerCluster = 512u << (data[5] % 8);
  const uint64_t from1 = Get64(data + 8) & ~uint64_t{511}, to1 = Get64(data + 16) & ~uint64_t{511};
  const uint32_t from2 = Get32(data + 24) & ~uint32_t{511}, to2 = Get32(data + 28) & ~uint32_t{511};
  const SourceOffsetMap map = [&](uint64_t source, uint64_t& target) {
    if (source == from1) target = to1;
    else if (source == from2) target = to2;
    else return false;
    return true;
  };
  std::vector<uint8_t> file(data + 32, data + size);

  switch (which) {
    case 0: {
      // Whole pages; a log smaller than the minimum is padded as never written (all ones).
      const uint64_t pages = std::max<uint64_t>((file.size() + ntfs::kLogPageSize - 1) / ntfs::kLogPageSize, 5);
      file.resize(pages * ntfs::kLogPageSize, 0xFF);
      const std::vector<uint8_t> before = file;
      // Fed in pieces (the cluster size byte gives their size), the reset comes to the same.
      std::vector<uint8_t> pieces = file;
      LogFileReset streamed(pieces.size());
      for (size_t at = 0; at < pieces.size(); at += bytesPerCluster)
        streamed.Feed(pieces.data() + at, std::min<size_t>(bytesPerCluster, pieces.size() - at));
      if (pieces != before) __builtin_trap();
      const bool streamedChanges = streamed.Finish(pieces.data());
      if (!ResetLogFile(file.data(), file.size())) {
        if (file != before || streamedChanges || pieces != before) __builtin_trap();
        break;
      }
      if (!streamedChanges || pieces != file) __builtin_trap();
      const std::vector<uint8_t> reset = file;
      if (ResetLogFile(file.data(), file.size()) || file != reset) __builtin_trap();
      break;
    }
    case 1: {
      std::vector<uint8_t> copy = file;
      if (FixBcd(copy.data(), copy.size(), 0, map) != 0 || copy != file) __builtin_trap();
      FixBcd(file.data(), file.size(), signature, map);
      break;
    }
    case 2: {
      std::vector<uint8_t> out;
      uint64_t newLength = 0;
      if (FixReAgent(file.data(), file.size(), bytesPerCluster, map, out, newLength) &&
          (newLength > out.size() || out.size() % bytesPerCluster != 0))
        __builtin_trap();
      break;
    }
  }
  return 0;
}
