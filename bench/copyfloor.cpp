// SPDX-License-Identifier: GPL-3.0-or-later
// The floor of a copy on this machine: BYTES written into a fresh TARGET in 1 MiB pwrites on one
// thread, then fdatasync. With --source, each chunk is first read from SOURCE at the same offset
// (the read and write every tool pays); without it, from one buffer filled once (the write alone).
// No file system work, no threads, no allocation after the start: what is left of a tool's time
// above this is its own.
//
// Usage: korv_copy_floor [--source FILE] BYTES TARGET
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kChunk = 1 << 20;

int Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "korv_copy_floor: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--source") == 0) {
    source = argv[i + 1];
    i += 2;
  }
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: korv_copy_floor [--source FILE] BYTES TARGET\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(argv[i], &end, 10);
  if (!end || *end != '\0') {
    std::fprintf(stderr, "korv_copy_floor: BYTES must be a number: %s\n", argv[i]);
    return 2;
  }
  const std::string target = argv[i + 1];

  void* p = nullptr;
  if (posix_memalign(&p, 4096, kChunk) != 0) {
    std::fprintf(stderr, "korv_copy_floor: no memory\n");
    return 1;
  }
  auto* buffer = static_cast<uint8_t*>(p);
  // Not zeros, so that nothing on the way can treat the data as a hole.
  for (size_t k = 0; k < kChunk; ++k) buffer[k] = static_cast<uint8_t>(k * 131 + 7);

  int in = -1;
  if (!source.empty()) {
    in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail("cannot open", source);
  }
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return Fail("cannot open", target);

  for (unsigned long long done = 0; done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<unsigned long long>(kChunk, bytes - done));
    if (in >= 0) {
      const ssize_t r = ::pread(in, buffer, n, static_cast<off_t>(done));
      if (r != static_cast<ssize_t>(n)) return r < 0 ? Fail("cannot read", source) : (errno = EIO, Fail("short read of", source));
    }
    const ssize_t w = ::pwrite(out, buffer, n, static_cast<off_t>(done));
    if (w != static_cast<ssize_t>(n)) return w < 0 ? Fail("cannot write", target) : (errno = EIO, Fail("short write to", target));
    done += n;
  }
  if (::fdatasync(out) != 0) return Fail("cannot flush", target);
  if (::close(out) != 0) return Fail("cannot close", target);
  if (in >= 0) ::close(in);
  std::free(buffer);
  return 0;
}
