// SPDX-License-Identifier: GPL-3.0-or-later
// New image blocks stored on a second thread: the worker on its own (places, bytes, a failed write
// kept), an image written through it against the same image written without it (every result,
// every read and the file byte for byte), a failed background write failing the image, and a file
// system near full, where the write calls store their blocks themselves and meet the refusal
// exactly as without the second thread.
#include <errno.h>
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/clfilediskobject.h"
#include "engine/imageformat.h"
#include "engine/imagewritebehind.h"
#include "engine/packahead.h"
#include "platform/errors.h"

namespace korv {
namespace {

// Both constants are 32-bit, so a product with other 32-bit values wraps at 4 GiB. The largest one
// formed here, 512 * MiB, is 536870912 and fits.
constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * 1024;

// Random where seed is odd, a repeated text (compressible) where even.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  const char* text = "korvanthel write-behind ";
  // The text is exactly 24 characters long, so i % 24 repeats it without reaching its terminator.
  // The even branch uses the seed for nothing else: two blocks with even seeds and equal length
  // hold the same bytes.
  for (size_t i = 0; i < n; ++i) v[i] = seed % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(text[i % 24]);
  return v;
}

// A file that cannot be opened gives an empty vector, not an error, so a caller comparing two
// files must also check that one is not empty.
std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string TempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "korv-wb-XXXXXX").string();
  // mkdtemp replaces the X characters inside t itself, so t is the finished path on success.
  // Failure gives an empty string, which the tests assert against before building paths from it.
  return mkdtemp(t.data()) ? t : std::string();
}

// What the image stores for a block: its compressed form when shorter, else the bytes.
std::vector<uint8_t> StoredForm(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out(kImageCompressBound), work(LZO1X_1_MEM_COMPRESS);
  uint32_t packed = 0;
  // PackChunk returning true means the packed form is the one to keep, and packed is then its
  // length. The buffer starts at the full bound and must be cut to that length, since callers
  // compare whole vectors.
  if (PackChunk(plain.data(), static_cast<uint32_t>(plain.size()), out.data(), work.data(), packed)) {
    out.resize(packed);
    return out;
  }
  return plain;
}

// ---- the worker ------------------------------------------------------------------------------

struct Written {
  uint64_t at;
  std::vector<uint8_t> bytes;
};

struct WorkerCase {
  const char* name;
  int failAt;  // 1-based write that fails (0: none)
};

class WorkerTable : public ::testing::TestWithParam<WorkerCase> {};

// Queues ten blocks, drains, then works out independently where each block should have landed.
// With a failure at write N, exactly the N - 1 blocks before it must be reported and written.
TEST_P(WorkerTable, PlacesBytesAndAKeptFailure) {
  const WorkerCase& c = GetParam();
  // Every size is a multiple of 512 and at most 1 MiB, so blocks queued 1 MiB apart never overlap
  // on the disk. Seeds run from 1 to 10, which alternates random and compressible blocks.
  const std::vector<size_t> sizes = {512, 35 * KiB, MiB, 4096, 777 * 512, 64 * KiB, MiB, 1536, 200 * KiB, 8192};
  std::vector<std::vector<uint8_t>> blocks;
  for (size_t i = 0; i < sizes.size(); ++i) blocks.push_back(Bytes(sizes[i], static_cast<uint32_t>(i + 1)));

  // The write callback refers to written and writes, so both are declared before the worker and
  // outlive it. They have no lock: the test looks at written only after Drain has returned.
  std::vector<Written> written;
  int writes = 0;
  ImageWriteBehind w;
  ASSERT_TRUE(w.Start(
      [&](const void* p, size_t n, uint64_t at) {
        // The counter includes the failing write, but that block is not recorded: with failAt 3,
        // two entries are in written when the error is returned.
        if (++writes == c.failAt) return 1117;
        written.push_back({at, std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n)});
        return 0;
      },
      4096));
  size_t queued = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // How many blocks get in before a failure is noticed depends on timing, so a refusal just ends
    // the loop, and the count is checked only when no failure was asked for.
    if (!w.Queue(i * MiB, blocks[i].data(), static_cast<uint32_t>(blocks[i].size()))) break;
    ++queued;
    // Ten blocks of at most 1 MiB can reach 4096 + 10 MiB even if none shrinks. The limit leaves
    // one further MiB for whatever the worst case adds.
    EXPECT_LE(w.WorstEnd(), 4096 + 11 * static_cast<uint64_t>(MiB));
  }
  std::vector<ImageWriteBehind::Stored> stored;
  uint64_t pos = 0;
  const int r = w.Drain(stored, pos);
  const size_t good = c.failAt ? static_cast<size_t>(c.failAt - 1) : blocks.size();
  EXPECT_EQ(r, c.failAt ? 1117 : 0);
  if (!c.failAt) {
    EXPECT_EQ(queued, blocks.size());
  }
  ASSERT_EQ(stored.size(), good);
  ASSERT_EQ(written.size(), good) << "no block is written after the failure";
  // Stored blocks lie back to back with no alignment, starting at the position given to Start. If
  // the first 512 random bytes stay plain, the second block is expected at 4608. With failAt 1 the
  // loop does not run and pos must still be 4096.
  uint64_t at = 4096;
  for (size_t i = 0; i < good; ++i) {
    const std::vector<uint8_t> form = StoredForm(blocks[i]);
    EXPECT_EQ(stored[i].diskOffset, i * MiB);
    EXPECT_EQ(stored[i].diskLength, blocks[i].size());
    EXPECT_EQ(stored[i].fileOffset, at) << i;
    EXPECT_EQ(stored[i].storedLength, form.size()) << i;
    EXPECT_EQ(written[i].at, at);
    EXPECT_TRUE(written[i].bytes == form) << "block " << i << " as the image stores it itself";
    at += form.size();
  }
  EXPECT_EQ(pos, at);
  if (c.failAt) {
    EXPECT_FALSE(w.Queue(0, blocks[0].data(), 512)) << "a failure refuses more blocks";
    EXPECT_EQ(w.Drain(stored, pos), 1117) << "and is kept";
  } else {
    // The worker has just been drained, so no queued block is caught by the move. The list still
    // holds ten entries here, and the size of 1 checked below shows that Drain replaces its
    // contents instead of adding to them.
    w.Reposition(at + 100);
    ASSERT_TRUE(w.Queue(20 * MiB, blocks[0].data(), 512));
    ASSERT_EQ(w.Drain(stored, pos), 0);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].fileOffset, at + 100) << "blocks go on from the new position";
  }
  w.Stop();
}

// The last case must equal the number of sizes in the test, 10, to hit the final block. The names
// become part of the test names, so they may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Failures, WorkerTable,
                         ::testing::Values(WorkerCase{"none", 0}, WorkerCase{"first", 1}, WorkerCase{"third", 3},
                                           WorkerCase{"last", 10}),
                         [](const ::testing::TestParamInfo<WorkerCase>& i) { return std::string(i.param.name); });

// ---- an image written with and without the worker --------------------------------------------

enum class Op { kWrite, kRead, kClear };
struct Step {
  Op op;
  uint64_t offset;  // bytes (kClear: sectors)
  uint32_t length;  // bytes (kClear: sectors)
  uint32_t seed;
};

// What one run leaves for comparison. results holds the code from Create, then one per step, then
// the one from EndWrite, so a script of 5 steps gives 7 entries.
struct Trace {
  std::vector<int> results;
  std::vector<std::vector<uint8_t>> reads;
  std::vector<ImageIndexEntry> index;
  std::vector<uint8_t> file;
};

Trace RunScript(const std::vector<Step>& steps, bool behind, const std::string& path) {
  SetImageWriteBehindEnabled(behind);
  Trace t;
  {
    // The inner scope destroys the image before its file is read back, so the bytes compared are
    // those left after the image is completely done with.
    clFileDiskObject image;
    t.results.push_back(image.Create(path, 512, 64 * MiB / 512, 255, false));
    for (const Step& s : steps) {
      int error = 0;
      if (s.op == Op::kWrite) {
        std::vector<uint8_t> data = Bytes(s.length, s.seed);
        error = image.WriteAll(data.data(), s.offset, s.length);
      } else if (s.op == Op::kRead) {
        std::vector<uint8_t> data(s.length);
        error = image.ReadAll(data.data(), s.offset, s.length);
        t.reads.push_back(data);
      } else {
        error = image.ClearSectors(s.offset, s.length);
      }
      t.results.push_back(error);
    }
    // The entries are copied because the image is gone by the time they are compared. They are
    // taken before EndWrite, so they show the index while the image is still being written.
    for (const ImageIndexEntry& e : image.Index()) t.index.push_back(e);
    t.results.push_back(image.EndWrite(true));
  }
  t.file = Slurp(path);
  // The switch outlives this call. It is put back on for tests that do not set it themselves, such
  // as the one with the failing write.
  SetImageWriteBehindEnabled(true);
  return t;
}

struct ScriptCase {
  const char* name;
  std::vector<Step> steps;
};

std::vector<ScriptCase> Scripts() {
  std::vector<Step> small;
  // Starts are 36 KiB apart and lengths run from 4 to 28 KiB, so at least 8 KiB stays unwritten
  // between neighbours.
  for (uint32_t i = 0; i < 60; ++i) small.push_back({Op::kWrite, 4 * MiB + i * 36 * KiB, (i % 7 + 1) * 4 * KiB, i});
  std::vector<Step> mixed;
  for (uint32_t i = 0; i < 12; ++i) {
    mixed.push_back({Op::kWrite, i * 2 * MiB, i % 3 == 0 ? MiB : 48 * KiB, i + 100});
    // Reads the block queued before the latest one. At i = 3 that is block 2 at 4 MiB, 48 KiB
    // long, so the 64 KiB read also takes in 16 KiB that was never written.
    if (i % 4 == 3) mixed.push_back({Op::kRead, (i - 1) * 2 * MiB, 64 * KiB, 0});
  }
  // The clear in the last script is given in sectors: from 8 for 4104, which is byte 4 KiB up to 2
  // MiB + 8 KiB. It therefore starts inside the second write and ends 8 KiB into the third,
  // cutting both blocks instead of removing them whole.
  return {
      {"small blocks one after the other", small},
      {"large and small blocks with reads of blocks just queued", mixed},
      {"a queued block rewritten and read back",
       {{Op::kWrite, MiB, 64 * KiB, 1},
        {Op::kWrite, MiB + 64 * KiB, 64 * KiB, 2},
        {Op::kWrite, MiB + 4 * KiB, 8 * KiB, 3},
        {Op::kRead, MiB, 128 * KiB, 0},
        {Op::kWrite, 3 * MiB, 4 * KiB, 4}}},
      {"sector 0 and clears across queued blocks",
       {{Op::kWrite, 0, 512, 5},
        {Op::kWrite, 512, 31 * KiB, 6},
        {Op::kWrite, 2 * MiB, 100 * KiB, 7},
        {Op::kClear, 4 * KiB / 512, 2 * MiB / 512 + 8, 0},
        {Op::kRead, 0, 3 * MiB, 0},
        {Op::kWrite, 2 * MiB + 200 * KiB, 12 * KiB, 8}}},
  };
}

class SameImageTable : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(SameImageTable, ResultsReadsIndexAndFile) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const Trace off = RunScript(GetParam().steps, false, dir + "/off.NDM");
  const Trace on = RunScript(GetParam().steps, true, dir + "/on.NDM");
  EXPECT_EQ(on.results, off.results);
  for (int r : off.results) EXPECT_GE(r, 0);
  EXPECT_EQ(off.results.back(), 0);
  EXPECT_TRUE(on.reads == off.reads);
  // Stops the test on a mismatch, because the loop below indexes both lists with one counter.
  ASSERT_EQ(on.index.size(), off.index.size());
  for (size_t i = 0; i < on.index.size(); ++i) {
    EXPECT_EQ(on.index[i].diskOffset, off.index[i].diskOffset) << i;
    EXPECT_EQ(on.index[i].fileOffset, off.index[i].fileOffset) << i;
    EXPECT_EQ(on.index[i].storedLength, off.index[i].storedLength) << i;
    EXPECT_NE(on.index[i].storedLength, 0u) << "no block waits for its place once the index is read";
  }
  // Two missing files would also compare equal, so the reference file must have content for the
  // next check to mean anything.
  EXPECT_FALSE(off.file.empty());
  EXPECT_TRUE(on.file == off.file) << "the image file byte for byte";
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Scripts, SameImageTable, ::testing::ValuesIn(Scripts()),
                         [](const ::testing::TestParamInfo<ScriptCase>& i) {
                           std::string n = i.param.name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the spaces in the script titles are replaced.
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// ---- a failed background write ---------------------------------------------------------------

std::atomic<int> g_writes{0};
int FailThird(int fd, const void* p, size_t n, uint64_t at) {
  // Only the third call fails and a fourth would succeed, so the error must be remembered by the
  // image for the test to pass. A short write counts as a failure too.
  if (++g_writes == 3) return 1117;
  return ::pwrite(fd, p, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n) ? 0 : 1117;
}

TEST(ImageWriteBehindFailure, FailsTheImageAndDeletesIt) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/failed.NDM";
  g_writes = 0;
  SetImageBlockWriteForTest(FailThird);
  int firstError = 0;
  size_t accepted = 0;
  {
    clFileDiskObject image;
    ASSERT_EQ(image.Create(path, 512, 64 * MiB / 512, 255, false), 0);
    for (uint32_t i = 0; i < 20 && firstError == 0; ++i) {
      std::vector<uint8_t> data = Bytes(40 * KiB, i);
      int error = 0;
      image.WriteBytes(data.data(), i * 64 * KiB, 40 * KiB, error);
      // An accepted call may only have queued its block, so success here does not mean the block
      // is in the file. The failure begins at the third block write, hence the later check for at
      // least two accepted calls.
      if (error == 0) ++accepted;
      firstError = error;
    }
    // The failure shows at a later call at the latest: the end.
    const int end = image.EndWrite(true);
    // Timing decides where the error appears. If no write call returned it, EndWrite must return
    // exactly that code; if one did, EndWrite only has to fail.
    if (firstError == 0) {
      EXPECT_EQ(end, 1117);
    } else {
      EXPECT_EQ(firstError, 1117);
    }
    EXPECT_NE(end, 0) << "an image missing a block is never finished";
  }
  // The failing write stays installed until the image is destroyed. The file is looked for after
  // that, so it may be deleted by EndWrite or by the destructor.
  SetImageBlockWriteForTest(nullptr);
  EXPECT_GE(accepted, 2u);
  EXPECT_FALSE(std::filesystem::exists(path)) << "the unfinished image is deleted";
  std::filesystem::remove_all(dir);
}

// ---- a file system near full -----------------------------------------------------------------

struct FillResult {
  // Stays -1 when Create fails or no call is refused. Otherwise it is the index of the refused
  // call and so also the number of calls accepted before it.
  int failedCall = -1;
  int error = 0;
  std::vector<uint8_t> readBack;
};

FillResult FillUntilRefused(const std::string& path, bool behind) {
  SetImageWriteBehindEnabled(behind);
  FillResult f;
  clFileDiskObject image;
  if (image.Create(path, 512, 512 * MiB / 512, 255, false) != 0) return f;
  for (int i = 0; i < 400; ++i) {
    std::vector<uint8_t> data = Bytes(256 * KiB, static_cast<uint32_t>(2 * i + 1));  // incompressible
    int error = 0;
    image.WriteBytes(data.data(), static_cast<uint64_t>(i) * 256 * KiB, 256 * KiB, error);
    if (error != 0) {
      f.failedCall = i;
      f.error = error;
      break;
    }
  }
  if (f.failedCall > 0) {
    // The accepted calls cover the disk from 0 without gaps, so a refusal at call 300 means 75 MiB
    // to read back. A refusal at call 0 leaves nothing to read.
    f.readBack.resize(static_cast<size_t>(f.failedCall) * 256 * KiB);
    image.ReadAll(f.readBack.data(), 0, static_cast<uint32_t>(f.readBack.size()));
  }
  image.EndWrite(false);
  SetImageWriteBehindEnabled(true);
  return f;
}

TEST(ImageWriteBehindRoom, NearlyFullFileSystemRefusesAtTheSameCall) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  if (::mount("korv-wb", dir.c_str(), "tmpfs", 0, "size=80m") != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "SKIPPED: cannot mount a small tmpfs here (" << std::strerror(errno) << "; needs root)";
  }
  // Both runs share one mount, so they can fail at the same call only if the first image's file no
  // longer takes up room when the second run starts.
  const FillResult off = FillUntilRefused(dir + "/off.NDM", false);
  const FillResult on = FillUntilRefused(dir + "/on.NDM", true);
  ::umount(dir.c_str());
  // The directory can be removed only once it is no longer a mount point. Both steps come before
  // the assertions, since a failed ASSERT returns at once and would leave the mount behind.
  std::filesystem::remove_all(dir);
  ASSERT_GT(off.failedCall, 0) << "80 MiB cannot hold 100 MiB";
  EXPECT_EQ(off.error, ErrnoToCode(ENOSPC));
  EXPECT_EQ(on.failedCall, off.failedCall);
  EXPECT_EQ(on.error, off.error);
  EXPECT_TRUE(on.readBack == off.readBack) << "every block accepted before the refusal reads back";
}

}  // namespace
}  // namespace korv
