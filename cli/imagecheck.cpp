// SPDX-License-Identifier: GPL-3.0-or-later
// image check: reads an image's structures and (unless --quick) every block.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/jsontext.h"
#include "platform/formatutil.h"
#include "verify/imagecheck.h"

namespace korv::cli {

namespace {


}  // namespace

// Parses its own options, has CheckImageFile read the image, and turns the outcome into text or
// one JSON object plus an exit status. Parsing accepts exactly one image name and stops at the
// first bad argument, before the image is touched. The check's return code then picks the path: 0
// is a sound image, 1 a damaged one with its problem described in the result, and other codes mean
// the file could not be read. The last case gives the refused status and prints nothing on stdout,
// even with --json.
int ImageCheckMain(int argc, char** argv, int first) {
  bool quick = false, json = false;
  std::string file;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--json") {
      json = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "korvanthel-cli: image check: unknown option %s\n", a.c_str());
      return kExitRefused;
    } else if (file.empty()) {
      file = a;
    } else {
      std::fprintf(stderr, "korvanthel-cli: image check takes one image\n");
      return kExitRefused;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "korvanthel-cli: image check needs an image file\n");
    return kExitRefused;
  }
  ImageCheckResult result;
  const int r = CheckImageFile(file, quick, result);
  if (r != 0 && r != 1) {
    std::fprintf(stderr, "korvanthel-cli: image check: cannot read %s (error %d)\n", file.c_str(), r);
    return kExitRefused;
  }
  if (json) {
    // A sound image has a null problem, and damaged_block is null unless the damage was pinned to
    // one block. The strings built inside the arguments live until printf returns, so passing
    // their c_str() here is valid; keeping such a pointer for a later statement would not be.
    std::printf("{\"schema\": 1, \"image\": %s, \"quick\": %s, \"sound\": %s, \"blocks\": %" PRIu64
                ", \"compressed_blocks\": %" PRIu64 ", \"blocks_read\": %" PRIu64 ", \"problem\": %s, "
                "\"damaged_block\": %s}\n",
                JsonString(file).c_str(), quick ? "true" : "false", r == 0 ? "true" : "false", result.blocks,
                result.compressedBlocks, result.blocksRead, r == 0 ? "null" : JsonString(result.problem).c_str(),
                result.blockDamage ? ("{\"number\": " + std::to_string(result.blockNumber) + ", \"disk_offset\": " +
                                      std::to_string(result.damagedDiskOffset) + ", \"disk_length\": " +
                                      std::to_string(result.damagedDiskLength) + "}")
                                         .c_str()
                                   : "null");
    return r == 0 ? kExitOk : kExitErrors;
  }
  if (r != 0) {
    std::printf("%s: damaged: %s\n", file.c_str(), result.problem.c_str());
    return kExitErrors;
  }
  std::printf("%s: %s blocks (%s compressed), %s bytes of disk data%s: sound\n", file.c_str(),
              ThousandsTextNarrow(result.blocks).c_str(), ThousandsTextNarrow(result.compressedBlocks).c_str(),
              ThousandsTextNarrow(result.diskBytes).c_str(),
              quick ? ", structures only" : ", every block read and decompressed");
  return kExitOk;
}

}  // namespace korv::cli
