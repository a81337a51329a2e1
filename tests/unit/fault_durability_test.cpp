// SPDX-License-Identifier: GPL-3.0-or-later
// Durability of a finished clone: before a run reports success every target is flushed to its
// medium (fdatasync of each target disk and of the target image, and fsync of the folder that
// holds the new image), and a flush that fails is an error line and a failed run.
//
// This program defines fdatasync and fsync itself: the engine's calls bind to these, which record
// the path of each flushed descriptor, fail with EIO for a chosen path, and otherwise pass the
// call on to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/clfilediskobject.h"
#include "engine/clwindiskobject.h"
#include "tests/support/logcapture.h"
#include "tests/unit/fault_rig.h"

namespace {

struct SyncCall {
  std::string call;  // "fdatasync" or "fsync"
  std::string path;
};
std::mutex g_syncMutex;
std::vector<SyncCall> g_syncs;
std::string g_failSyncOf;  // the flush of this path fails with EIO

std::string PathOf(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

int Flush(const char* name, int fd) {
  using Fn = int (*)(int);
  const std::string path = PathOf(fd);
  bool fail = false;
  {
    std::lock_guard<std::mutex> lock(g_syncMutex);
    g_syncs.push_back({name, path});
    fail = !g_failSyncOf.empty() && path == g_failSyncOf;
  }
  if (fail) {
    errno = EIO;
    return -1;
  }
  static Fn realFdatasync = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fdatasync"));
  static Fn realFsync = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  Fn real = std::strcmp(name, "fsync") == 0 ? realFsync : realFdatasync;
  return real ? real(fd) : 0;
}

}  // namespace

extern "C" int fdatasync(int fd) { return Flush("fdatasync", fd); }
extern "C" int fsync(int fd) { return Flush("fsync", fd); }

namespace korv::test {
namespace {

constexpr const char* kIoLine =
    "** End write fail., Error(1117) The request could not be performed because of an I/O device error.";

// A raw partition copied to two target disk files and an image.
struct FileRig : JobRig {
  FileRig() : JobRig(8192, {{PartContent::kRaw, 2048, 3000}}) {
    UseImage(true);
    for (const char* name : {"/disk-a.img", "/disk-b.img"}) {
      const std::string path = Folder() + name;
      int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::ftruncate(fd, 8192 * 512), 0);
      ::close(fd);
      auto disk = std::make_unique<clWinDiskObject>();
      EXPECT_EQ(disk->Open(path, true), 0);
      otherTargets.push_back(std::move(disk));
      paths.push_back(path);
    }
  }
  std::vector<std::string> paths;  // the two target disk files
};

std::vector<SyncCall> Syncs() {
  std::lock_guard<std::mutex> lock(g_syncMutex);
  return g_syncs;
}
void ResetSyncs(const std::string& failOf) {
  std::lock_guard<std::mutex> lock(g_syncMutex);
  g_syncs.clear();
  g_failSyncOf = failOf;
}
bool Flushed(const std::vector<SyncCall>& syncs, const std::string& call, const std::string& path) {
  return std::any_of(syncs.begin(), syncs.end(), [&](const SyncCall& s) { return s.call == call && s.path == path; });
}

std::string ReadFile(const std::string& path, uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
  ::close(fd);
  return n == static_cast<ssize_t>(length) ? out : std::string();
}

TEST(Durability, CleanRunFlushesEveryTargetBeforeItReportsSuccess) {
  FileRig rig;
  LogCapture log;
  ASSERT_TRUE(rig.Build()) << log.Dump();
  ResetSyncs("");
  ASSERT_TRUE(rig.Run()) << log.Dump();
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();
  const std::vector<SyncCall> syncs = Syncs();
  for (const std::string& p : rig.paths) EXPECT_TRUE(Flushed(syncs, "fdatasync", p)) << p;
  EXPECT_TRUE(Flushed(syncs, "fdatasync", rig.ImagePath()));
  EXPECT_TRUE(Flushed(syncs, "fsync", rig.Folder()));
  // The image's folder is flushed after the image itself.
  auto image = std::find_if(syncs.begin(), syncs.end(), [&](const SyncCall& s) { return s.path == rig.ImagePath(); });
  auto folder = std::find_if(syncs.begin(), syncs.end(), [&](const SyncCall& s) { return s.path == rig.Folder(); });
  EXPECT_LT(image - syncs.begin(), folder - syncs.begin());
  // And what was flushed is the clone.
  const PartFacts& f = rig.parts[0];
  const std::string want(reinterpret_cast<const char*>(rig.source.Sector(f.start)), f.sectors * 512);
  for (const std::string& p : rig.paths) EXPECT_TRUE(ReadFile(p, f.targetStart * 512, f.sectors * 512) == want) << p;
  clFileDiskObject img;
  ASSERT_EQ(img.OpenRead(rig.ImagePath()), 0);
  std::string got(f.sectors * 512, '\0');
  ASSERT_EQ(img.ReadSectors(got.data(), f.targetStart, f.sectors), 0);
  EXPECT_TRUE(got == want);
}

struct FlushFault {
  const char* what;
  std::function<std::string(const FileRig&)> failOf;
  bool imageKept;
};
void PrintTo(const FlushFault& f, std::ostream* os) { *os << f.what; }

class FailedFlush : public ::testing::TestWithParam<FlushFault> {};

TEST_P(FailedFlush, IsAnErrorLineAndAFailedRun) {
  const FlushFault& c = GetParam();
  FileRig rig;
  LogCapture log;
  ASSERT_TRUE(rig.Build()) << log.Dump();
  ResetSyncs(c.failOf(rig));
  EXPECT_FALSE(rig.Run());
  ResetSyncs("");
  EXPECT_EQ(log.Errors(), std::vector<std::string>{kIoLine}) << log.Dump();
  EXPECT_EQ(log.Lines().back(), "Clone Stop");
  EXPECT_EQ(FileExists(rig.ImagePath()), c.imageKept);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FailedFlush,
    ::testing::Values(
        // The disks are ended before the image, which then still finishes as a complete clone.
        FlushFault{"FirstDisk", [](const FileRig& r) { return r.paths[0]; }, true},
        FlushFault{"SecondDisk", [](const FileRig& r) { return r.paths[1]; }, true},
        FlushFault{"Image", [](const FileRig& r) { return r.ImagePath(); }, false},
        FlushFault{"ImageFolder", [](const FileRig& r) { return r.Folder(); }, false}),
    [](const ::testing::TestParamInfo<FlushFault>& i) { return std::string(i.param.what); });

}  // namespace
}  // namespace korv::test
