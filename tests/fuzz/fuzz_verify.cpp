// SPDX-License-Identifier: GPL-3.0-or-later
// FAT and NTFS volumes from outside through the comparison walk: every folder listed, every
// stream read (compressed NTFS data decompressed), the volume compared with itself; and the same
// bytes as an image file for the image check.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzzvolume.h"
#include "verify/imagecheck.h"
#include "verify/treecompare.h"
#include "verify/volumetree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korv;
  static std::string path = [] {
    char tmpl[] = "/tmp/korvfuzzverifyXXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    std::atexit([] { unlink(path.c_str()); });
    return std::string(tmpl);
  }();
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd >= 0) {
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    ImageCheckResult result;
    if (written) CheckImageFile(path, false, result);
  }

  fuzz::SparseVolume v;
  if (!v.Parse(data, size)) return 0;
  fuzz::SparseDisk disk(v);
  uint8_t boot[512];
  if (disk.ReadSectors(boot, 0, 1) != 0) return 0;
  const FsKind kind = DetectFsKind(boot);
  if (kind != kFsFat12 && kind != kFsFat16 && kind != kFsFat32 && kind != kFsNtfs) return 0;
  fuzz::DiskView a(disk, v.sectors), b(disk, v.sectors);
  int error = 0;
  std::unique_ptr<clVolumeTree> ta = OpenVolumeTree(a, kind, error);
  std::unique_ptr<clVolumeTree> tb = OpenVolumeTree(b, kind, error);
  if (!ta || !tb) return 0;
  VerifyCounts counts;
  TreeCompareOptions options;
  options.ntfsFacts = kind == kFsNtfs;
  CompareVolumeTrees(*ta, *tb, {}, options, [](const VerifyDifference&) {}, counts);
  TreeEntry entry;
  bool isRoot = true;
  FindTreeEntry(*ta, u"\\a\\b", entry, isRoot);
  return 0;
}
