// SPDX-License-Identifier: GPL-3.0-or-later
// Image files from outside: trailer, index and blocks. Every block and a few ranges are read.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/clfilediskobject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    char tmpl[] = "/tmp/korvfuzzimgXXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    std::atexit([] { unlink(path.c_str()); });  // one scratch file per process, removed at exit
    return std::string(tmpl);
  }();
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  close(fd);
  korv::clFileDiskObject image;
  if (image.OpenRead(path) != 0) return 0;
  std::vector<uint8_t> buf(1 << 20);
  for (const auto& e : image.Index()) {
    uint64_t len = e.diskLength < buf.size() ? e.diskLength : buf.size();
    image.ReadAll(buf.data(), e.diskOffset, len);
  }
  uint64_t end = image.totalSectors * image.bytesPerSector;
  if (end > 0) {
    image.ReadAll(buf.data(), end / 2, std::min<uint64_t>(4096, end - end / 2));
    image.ReadAll(buf.data(), 0, std::min<uint64_t>(buf.size(), end));
  }
  return 0;
}
