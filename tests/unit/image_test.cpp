// SPDX-License-Identifier: GPL-3.0-or-later
// Disk image file: block store, index and trailer, reading and writing, clearing, layouts, and
// refusal of damaged files. The file format is checked here with its literal offsets, apart from
// the code's own format header, so that a wrong constant there shows up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/clfilediskobject.h"
#include "engine/imagewritebehind.h"
#include "platform/endian.h"

namespace korv {

// Found by argument-dependent lookup, so it lives in the entry's own namespace.
bool operator==(const ImageIndexEntry& a, const ImageIndexEntry& b) {
  // All four fields take part, so comparing two index vectors with == also checks file positions
  // and stored lengths, not just which disk ranges are covered. The tests use it to match a
  // reopened or hand-parsed index against the one held while writing.
  return a.diskOffset == b.diskOffset && a.fileOffset == b.fileOffset && a.diskLength == b.diskLength &&
         a.storedLength == b.storedLength;
}

namespace {

// These constants are 32 bits wide, and so are products of them with plain integers: 8 * MiB is
// 8388608 and fits, but 4096 * MiB would wrap to 0. An offset that large needs a 64-bit operand
// first.
constexpr uint32_t MiB = 0x100000;
constexpr uint32_t KiB = 1024;

// ---- helpers -------------------------------------------------------------------------------

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  // The sequence of mt19937 is fixed by the standard, so a seed gives the same bytes on each run.
  // Tests rely on this data not getting smaller when compressed, which makes the image store it
  // raw, and they use different seeds where two blocks must differ.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> Pattern(size_t n, const std::string& text) {
  std::vector<uint8_t> v(n);
  // The text must not be empty, since its length is the divisor. Repeating a short text gives data
  // that compresses well without being zero; Pattern(1000, "xyz") ends in 'x', because 999 % 3 is
  // 0.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(text[i % text.size()]);
  return v;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same result as an empty file.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Truncating matters where one path is reused: DamagedFilesAreRefused writes the file shortened
  // by 100 bytes over the intact one, and leftover bytes at the end would make it intact again.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// System-call counters of this process (/proc/self/io): how many reads and writes an operation
// issued, whatever their size.
struct IoCount {
  uint64_t reads = 0;
  uint64_t writes = 0;
};

IoCount ProcIo() {
  // Both counts stay 0 when the counter file cannot be opened or read.
  IoCount c;
  int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return c;
  char text[1024] = {};
  // One plain read fetches the whole text, so a call to ProcIo adds one read and no write to the
  // counters. CountIo depends on that cost being the same each time.
  ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return c;
  std::istringstream in(std::string(text, static_cast<size_t>(n)));
  std::string key;
  uint64_t value = 0;
  // The text is a run of "name: value" pairs, and the colon stays part of the key, which is why
  // the names compared below include it.
  while (in >> key >> value) {
    if (key == "syscr:") c.reads = value;
    if (key == "syscw:") c.writes = value;
  }
  return c;
}

// Counts the reads and writes of `work`, without those of the counting itself.
IoCount CountIo(const std::function<void()>& work) {
  // Two samples with nothing between them show what sampling itself costs. If a shows 100 reads
  // and b shows 101, the overhead is 1; when the work then makes 4 reads, c shows 106, and 106 -
  // 101 - 1 gives 4.
  IoCount a = ProcIo();
  IoCount b = ProcIo();
  work();
  IoCount c = ProcIo();
  uint64_t overhead = b.reads - a.reads;  // the read of the counter file itself
  // Writes need no correction because sampling writes nothing. The counters belong to the whole
  // process, so calls made by other threads while the work runs are counted too.
  return {c.reads - b.reads - overhead, c.writes - b.writes};
}

// The trailer and index of an image file, read with the format's literal offsets.
struct ParsedImage {
  // Parse fills the other fields even when the magic does not match, so they mean something only
  // if this is true. It also stays false for a file shorter than a trailer.
  bool magicOk = false;
  uint8_t version = 0;
  uint8_t systemDisk = 0;
  uint32_t bytesPerSector = 0;
  uint64_t totalSectors = 0;
  uint64_t indexOffset = 0;
  uint32_t count = 0;
  // Covers the unused trailer bytes (18, 19 and 44 to 511) and the last eight bytes of each index
  // entry that was parsed.
  bool reservedZero = false;
  std::vector<ImageIndexEntry> entries;
};

ParsedImage Parse(const std::vector<uint8_t>& file) {
  ParsedImage p;
  if (file.size() < 512) return p;
  // The trailer is the last 512 bytes of the file whatever the sector size of the disk is; the
  // image with 4096-byte sectors is parsed the same way.
  const uint8_t* t = file.data() + file.size() - 512;
  p.magicOk = std::memcmp(t, "Norv Disk Image ", 16) == 0;
  p.version = t[16];
  p.systemDisk = t[17];
  p.bytesPerSector = Get32(t + 20);
  p.totalSectors = Get64(t + 24);
  p.indexOffset = Get64(t + 32);
  p.count = Get32(t + 40);
  p.reservedZero = t[18] == 0 && t[19] == 0 && std::all_of(t + 44, t + 512, [](uint8_t b) { return b == 0; });
  // An entry is read only if its 32 bytes lie inside the file, so a wrong count cannot lead past
  // the buffer; entries then holds fewer elements than count says. The 32ull factor keeps the
  // products in 64 bits.
  for (uint32_t i = 0; i < p.count && p.indexOffset + (i + 1) * 32ull <= file.size(); ++i) {
    const uint8_t* e = file.data() + p.indexOffset + i * 32ull;
    // Within an entry the disk offset is at byte 0, the file offset at 8, the disk length at 16
    // and the stored length at 20. The braces fill ImageIndexEntry by position, so reordering its
    // members would silently mix up these values.
    p.entries.push_back({Get64(e), Get64(e + 8), Get32(e + 16), Get32(e + 20)});
    if (Get64(e + 24) != 0) p.reservedZero = false;
  }
  return p;
}

// (disk offset, disk length) of every entry.
std::vector<std::pair<uint64_t, uint32_t>> Ranges(clFileDiskObject& image) {
  // File offsets and stored lengths are left out, so a test can state the expected coverage of the
  // disk without knowing how well its data compresses.
  std::vector<std::pair<uint64_t, uint32_t>> r;
  for (const auto& e : image.Index()) r.emplace_back(e.diskOffset, e.diskLength);
  return r;
}

// The index invariants every image must keep.
void ExpectSoundIndex(clFileDiskObject& image) {
  // Each entry must start at or after the end of the one before, which demands both sorting and no
  // overlap. Blocks may touch: {0, 1 MiB} followed by {1 MiB, 1 MiB} passes, because the second
  // starts exactly at the previous end.
  uint64_t previousEnd = 0;
  for (const auto& e : image.Index()) {
    EXPECT_GE(e.diskOffset, previousEnd);
    EXPECT_GE(e.diskLength, 1u);
    EXPECT_LE(e.diskLength, MiB);
    EXPECT_GE(e.storedLength, 1u);
    // Equal lengths mean a raw block and a smaller stored length means a compressed one, so a
    // stored length above the disk length would have no meaning.
    EXPECT_LE(e.storedLength, e.diskLength);
    EXPECT_LE(e.diskOffset + e.diskLength, image.CapacityBytes());
    previousEnd = e.diskOffset + e.diskLength;
  }
}

// Gives each test a fresh temporary folder, so fixed file names such as a.ndm do not collide
// between tests. Image objects local to a test body are destroyed before TearDown removes the
// folder.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "korv_image_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp replaces the X characters in place and needs a terminated, writable buffer, hence
    // the copy with an added zero byte.
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Reads the whole disk of an image.
  static std::vector<uint8_t> ReadDisk(clFileDiskObject& image, int* error = nullptr) {
    // The filler differs from zero, so a gap that the read skipped instead of filling with zeros
    // shows up in the comparison.
    std::vector<uint8_t> disk(image.CapacityBytes(), 0xCC);
    int r = image.ReadAll(disk.data(), 0, disk.size());
    if (error) *error = r;
    return disk;
  }

  std::string dir_;
};

// ---- new image, write once, block forms ----------------------------------------------------

TEST_F(ImageTest, NewImageReadsZerosEverywhere) {
  clFileDiskObject image;
  ASSERT_EQ(image.Create(Path("a.ndm"), 512, 8192, 255, false), 0);
  EXPECT_TRUE(image.canRead);
  EXPECT_TRUE(image.canWrite);
  // Starts at a value that is neither success nor an expected error, so the check for 0 proves
  // that the read reported its result.
  int error = -5;
  std::vector<uint8_t> disk = ReadDisk(image, &error);
  ASSERT_EQ(error, 0);
  EXPECT_TRUE(std::all_of(disk.begin(), disk.end(), [](uint8_t b) { return b == 0; }));
  // A gap is handed out up to its end in one call.
  std::vector<uint8_t> buf(6 * MiB, 0xCC);
  // The disk has 8192 * 512 bytes, which is 4 MiB. A request for 6 MiB from offset 100 is
  // therefore cut to 4 MiB - 100 bytes, and a cut at the disk end is not an error as long as the
  // start lies inside the disk.
  EXPECT_EQ(image.ReadBytes(buf.data(), 100, 6 * MiB, error), 4 * MiB - 100);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(image.Index().size(), 0u);
}

TEST_F(ImageTest, SameDataWrittenTwiceStoresOneBlockAndRewritesNothing) {
  clFileDiskObject image;
  ASSERT_EQ(image.Create(Path("a.ndm"), 512, 8192, 255, false), 0);
  std::vector<uint8_t> data = RandomBytes(4 * KiB, 7);
  ASSERT_EQ(image.WriteAll(data.data(), 64 * KiB, data.size()), 0);
  // Asking for the index also makes sure the block is stored, including by the second thread, so
  // the first write cannot leak into the count taken below.
  ASSERT_EQ(image.Index().size(), 1u);
  ImageIndexEntry first = image.Index()[0];
  IoCount io = CountIo([&] { ASSERT_EQ(image.WriteAll(data.data(), 64 * KiB, data.size()), 0); });
  // Writing bytes that the block already holds must be recognised as no change: no system write,
  // and an entry with the same position and stored length as before.
  EXPECT_EQ(io.writes, 0u);
  ASSERT_EQ(image.Index().size(), 1u);
  EXPECT_TRUE(image.Index()[0] == first);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(image.ReadAll(back.data(), 64 * KiB, back.size()), 0);
  EXPECT_EQ(back, data);
}

TEST_F(ImageTest, ZeroBlockIsCompressedRandomBlockIsRawAndFileMatchesFormat) {
  const std::string path = Path("a.ndm");
  std::vector<uint8_t> zeros(MiB, 0);
  std::vector<uint8_t> noise = RandomBytes(MiB, 11);
  std::vector<ImageIndexEntry> written;
  {
    clFileDiskObject image;
    // 4096 * 1024 makes a disk of 4 MiB. The sector size, the system disk flag and the sector
    // count all differ from the values used in most other tests, so the trailer fields checked
    // below cannot pass by being left at a fixed value.
    ASSERT_EQ(image.Create(path, 4096, 1024, 16, true), 0);
    ASSERT_EQ(image.WriteAll(zeros.data(), 0, MiB), 0);
    ASSERT_EQ(image.WriteAll(noise.data(), MiB, MiB), 0);
    ASSERT_EQ(image.Index().size(), 2u);
    EXPECT_LT(image.Index()[0].storedLength, 16 * KiB);
    EXPECT_EQ(image.Index()[1].storedLength, MiB);
    EXPECT_EQ(image.Index()[1].diskLength, MiB);
    written = image.Index();
    ASSERT_EQ(image.EndWrite(true), 0);
  }
  std::vector<uint8_t> file = ReadFile(path);
  ParsedImage p = Parse(file);
  EXPECT_TRUE(p.magicOk);
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.systemDisk, 1);
  EXPECT_EQ(p.bytesPerSector, 4096u);
  EXPECT_EQ(p.totalSectors, 1024u);
  EXPECT_TRUE(p.reservedZero);
  ASSERT_EQ(p.count, 2u);
  // Blocks from offset 0 in the order written, then the index, then the trailer, nothing else.
  EXPECT_EQ(p.entries[0].fileOffset, 0u);
  // Blocks are packed without padding: the second starts where the stored bytes of the first end.
  // With its raw length of 1 MiB added, this also fixes the index offset.
  EXPECT_EQ(p.entries[1].fileOffset, p.entries[0].storedLength);
  EXPECT_EQ(p.indexOffset, uint64_t{p.entries[0].storedLength} + MiB);
  // Two entries of 32 bytes and the 512-byte trailer end the file, so it is exactly 576 bytes
  // longer than the index offset.
  EXPECT_EQ(file.size(), p.indexOffset + 2 * 32 + 512);
  EXPECT_TRUE(p.entries == written);
  // The compressed block is a genuine LZO1X stream of the zeros; the raw block is the data.
  std::vector<uint8_t> unpacked(MiB + 64, 0xEE);
  lzo_uint outLength = unpacked.size();
  // Unpacks with the LZO library directly and not through the image's own reader, so an error made
  // the same way in writing and reading cannot cancel itself out.
  ASSERT_EQ(lzo1x_decompress_safe(file.data() + p.entries[0].fileOffset, p.entries[0].storedLength,
                                  unpacked.data(), &outLength, nullptr),
            LZO_E_OK);
  ASSERT_EQ(outLength, MiB);
  EXPECT_TRUE(std::all_of(unpacked.begin(), unpacked.begin() + MiB, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::memcmp(file.data() + p.entries[1].fileOffset, noise.data(), MiB), 0);

  clFileDiskObject back;
  ASSERT_EQ(back.OpenRead(path), 0);
  EXPECT_TRUE(back.canRead);
  EXPECT_FALSE(back.canWrite);
  EXPECT_TRUE(back.isSystemDisk);
  EXPECT_EQ(back.bytesPerSector, 4096u);
  EXPECT_EQ(back.totalSectors, 1024u);
  EXPECT_TRUE(back.Index() == written);
  EXPECT_EQ(clFileDiskObject::Validate(path), 0);
}

TEST_F(ImageTest, WholeAlignedBlockIntoAGapIsOneCompressAndOneWrite) {
  clFileDiskObject image;
  ASSERT_EQ(image.Create(Path("a.ndm"), 512, 16384, 255, false), 0);
  std::vector<uint8_t> data = Pattern(4 * MiB, "sector data ");
  // Counted with the blocks stored in the write call: under the sanitizers the start and the waits
  // of the second thread add writes of their own (imagewritebehind_test counts that thread's
  // writes).
  SetImageWriteBehindEnabled(false);
  IoCount io = CountIo([&] { ASSERT_EQ(image.WriteAll(data.data(), 2 * MiB, data.size()), 0); });
  // The switch takes no image, so it would affect later tests if left off. An ASSERT inside the
  // counted lambda leaves only that lambda, and this line still runs after such a failure.
  SetImageWriteBehindEnabled(true);
  EXPECT_EQ(io.writes, 4u);  // four blocks of 1 MiB, one write each
  // A gap has no stored bytes to merge with, so filling it needs no read.
  EXPECT_EQ(io.reads, 0u);
  EXPECT_EQ(Ranges(image), (std::vector<std::pair<uint64_t, uint32_t>>{
                               {2 * MiB, MiB}, {3 * MiB, MiB}, {4 * MiB, MiB}, {5 * MiB, MiB}}));
}

TEST_F(ImageTest, SmallReadsOfACompressedBlockReadItOnce) {
  clFileDiskObject image;
  ASSERT_EQ(image.Create(Path("a.ndm"), 512, 8192, 255, false), 0);
  std::vector<uint8_t> data = Pattern(MiB, "abcdefghijklmnopqrstuvwxyz0123456789");
  ASSERT_EQ(image.WriteAll(data.data(), 0, MiB), 0);
  // The test makes sense only for a compressed block, which has to be unpacked as a whole to
  // deliver any part of it.
  ASSERT_LT(image.Index()[0].storedLength, MiB);
  std::vector<uint8_t> back(MiB);
  // The loop makes 1 MiB / 4 KiB = 256 reads. They may cost one system read in total, so the
  // unpacked block has to be kept from one call to the next.
  IoCount io = CountIo([&] {
    for (uint32_t off = 0; off < MiB; off += 4 * KiB) ASSERT_EQ(image.ReadAll(back.data() + off, off, 4 * KiB), 0);
  });
  EXPECT_EQ(back, data);
  EXPECT_LE(io.reads, 1u);
}

// ---- patches and block-crossing writes -----------------------------------------------------

TEST_F(ImageTest, WritesAcrossBlocksAndGapsPatchBlocksAndFillGaps) {
  clFileDiskObject image;
  ASSERT_EQ(image.Create(Path("a.ndm"), 512, 16384, 255, false), 0);
  std::vector<uint8_t> ref(image.CapacityBytes(), 0);
  // Applies each write to the image and to a plain buffer, which then serves as the truth for the
  // whole disk, gaps included.
  auto put = [&](const std::vector<uint8_t>& d, uint64_t at) {
    ASSERT_EQ(image.WriteAll(d.data(), at, d.size()), 0);
    std::copy(d.begin(), d.end(), ref.begin() + static_cast<std::ptrdiff_t>(at));
  };
  put(RandomBytes(MiB, 1), 0);
  put(RandomBytes(MiB, 2), 3 * MiB);
  // This is a copy of the entry, taken before the patch, so the file offset can be compared
  // afterwards.
  ImageIndexEntry a = image.Index()[0];
  // From the middle of the first block over a 2 MiB gap into the second block.
  put(RandomBytes(3 * MiB, 3), MiB / 2);
  // The write covers 0.5 MiB to 3.5 MiB. It patches the second half of the first block, fills the
  // gap from 1 to 3 MiB with two new blocks and patches the first half of the last one, so no
  // existing block is split or merged.
  EXPECT_EQ(Ranges(image), (std::vector<std::pair<uint64_t, uint32_t>>{
                               {0, MiB}, {MiB, MiB}, {2 * MiB, MiB}, {3 * MiB, MiB}}));
  EXPECT_EQ(image.Index()[0].fileOffset, a.fileOffset);  // raw stays raw: rewritten in place
  // An unaligned write that ends inside a gap makes a block of just that length.
  put(Pattern(1000, "xyz"), 5 * MiB + 7);
  // The block starts at the written byte and not at a sector or MiB boundary, so code that walks
  // the index must not assume aligned offsets.
  EXPECT_EQ(image.Index().back().diskOffset, 5 * MiB + 7);
  EXPECT_EQ(image.Index().back().diskLength, 1000u);
  ExpectSoundIndex(image);
  EXPECT_EQ(ReadDisk(image), ref);
}

TEST_F(ImageTest, RewrittenBlockMovesOnlyWhenItGrows) {
  const std::string path = Path("a.ndm");
  clFileDiskObject image;
  ASSERT_EQ(image.Create(path, 512, 8192, 255, false), 0);
  std::vector<uint8_t> ref(MiB, 0);
  ASSERT_EQ(image.WriteAll(ref.data(), MiB, MiB), 0);  // zeros: small compressed block
  ImageIndexEntry small = image.Index()[0];
  // Random bytes in the middle make it larger: it goes to the end of the file.
  std::vector<uint8_t> noise = RandomBytes(256 * KiB, 5);
  ASSERT_EQ(image.WriteAll(noise.data(), MiB + 4096, noise.size()), 0);
  std::copy(noise.begin(), noise.end(), ref.begin() + 4096);
  ImageIndexEntry grown = image.Index()[0];
  EXPECT_GT(grown.storedLength, small.storedLength);
  // The small block was the only one and began at file offset 0, so the end of the file was at its
  // stored length. The grown block lands there, as it no longer fits in its old place.
  EXPECT_EQ(grown.fileOffset, uint64_t{small.storedLength});
  // Zeros again make it smaller: rewritten where it is.
  std::vector<uint8_t> zeros(200 * KiB, 0);
  // These zeros cover the first 200 KiB of the 256 KiB of noise. The 56 KiB that remain keep the
  // block larger than it was at first but smaller than its grown form, so it fits where it lies.
  ASSERT_EQ(image.WriteAll(zeros.data(), MiB + 4096, zeros.size()), 0);
  std::fill(ref.begin() + 4096, ref.begin() + 4096 + zeros.size(), 0);
  ImageIndexEntry shrunk = image.Index()[0];
  EXPECT_LT(shrunk.storedLength, grown.storedLength);
  EXPECT_EQ(shrunk.fileOffset, grown.fileOffset);
  std::vector<uint8_t> back(MiB);
  ASSERT_EQ(image.ReadAll(back.data(), MiB, MiB), 0);
  EXPECT_EQ(back, ref);
  ASSERT_EQ(image.EndWrite(true), 0);
  clFileDiskObject reopened;
  // Reading through a second object after the finish shows that the index on disk points to the
  // block's last position and length, not to an earlier one.
  ASSERT_EQ(reopened.OpenRead(path), 0);
  ASSERT_EQ(reopened.ReadAll(back.data(), MiB, MiB), 0);
  EXPECT_EQ(back, ref);
}

// A long mix of writes (random, zero and repetitive data, any offset and length), clears and
// reads against a reference buffer, then the same comparison after reopening the file.
TEST_F(ImageTest, RoundTripOfScatteredWritesAndClears) {
  const std::string path = Path("a.ndm");
  // The disk is 24583 sectors, which is 12 MiB plus 3584 bytes, so its end does not fall on a MiB
  // boundary and the last stretch is shorter than a block.
  const uint64_t sectors = 12 * 2048 + 7;
  std::vector<uint8_t> ref(sectors * 512, 0);
  std::vector<ImageIndexEntry> written;
  std::mt19937 rng(1234);
  // The bound must not be 0, and the result is always below it. With the fixed seed the whole
  // sequence of operations repeats exactly, so the operation number printed on a failure is enough
  // to find it again.
  auto below = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  {
    clFileDiskObject image;
    ASSERT_EQ(image.Create(path, 512, sectors, 255, false), 0);
    for (int op = 0; op < 240; ++op) {
      // Kinds 0 and 1 are writes, 2 is a clear and 3 a read, so about half of the operations
      // write.
      uint64_t kind = below(4);
      if (kind <= 1) {
        uint64_t at = below(ref.size());
        // Lengths run from 1 byte to 2.5 MiB and are then cut at the disk end, so one write can
        // touch several blocks and gaps while never asking for bytes past the end.
        uint64_t length = std::min<uint64_t>(1 + below(5 * MiB / 2), ref.size() - at);
        std::vector<uint8_t> d;
        // The three kinds of data push blocks between raw and compressed form, which makes them
        // grow and shrink when they are patched.
        switch (below(3)) {
          case 0: d = RandomBytes(length, static_cast<uint32_t>(op)); break;
          case 1: d.assign(length, 0); break;
          default: d = Pattern(length, std::to_string(op) + " block text "); break;
        }
        ASSERT_EQ(image.WriteAll(d.data(), at, length), 0) << "op " << op;
        std::copy(d.begin(), d.end(), ref.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (kind == 2) {
        uint64_t lba = below(sectors);
        uint64_t count = std::min<uint64_t>(1 + below(6000), sectors - lba);
        ASSERT_EQ(image.ClearSectors(lba, count), 0) << "op " << op;
        std::fill_n(ref.begin() + static_cast<std::ptrdiff_t>(lba * 512), count * 512, 0);
      } else {
        uint64_t at = below(ref.size());
        uint64_t length = std::min<uint64_t>(1 + below(3 * MiB), ref.size() - at);
        std::vector<uint8_t> back(length);
        ASSERT_EQ(image.ReadAll(back.data(), at, length), 0) << "op " << op;
        ASSERT_TRUE(std::equal(back.begin(), back.end(), ref.begin() + static_cast<std::ptrdiff_t>(at)))
            << "op " << op;
      }
    }
    ExpectSoundIndex(image);
    // The disk is compared here from the open image and again after reopening, which tells an
    // error in the block store from one in the saved index.
    ASSERT_EQ(ReadDisk(image), ref);
    written = image.Index();
    ASSERT_EQ(image.EndWrite(true), 0);
  }
  std::vector<uint8_t> file = ReadFile(path);
  ParsedImage p = Parse(file);
  // Whatever moves and drops happened before, the index must be followed directly by the trailer
  // and the trailer must end the file.
  EXPECT_EQ(file.size(), p.indexOffset + p.count * 32ull + 512);
  clFileDiskObject back;
  ASSERT_EQ(back.OpenRead(path), 0);
  EXPECT_TRUE(back.Index() == written);
  int error = -5;
  EXPECT_EQ(ReadDisk(back, &error), ref);
  EXPECT_EQ(error, 0);
  // Small unaligned reads.
  for (int i = 0; i < 300; ++i) {
    uint64_t at = below(ref.size());
    uint64_t length = std::min<uint64_t>(1 + below(9000), ref.size() - at);
    std::vector<uint8_t> piece(length);
    ASSERT_EQ(back.ReadAll(piece.data(), at, length), 0);
    ASSERT_TRUE(std::equal(piece.begin(), piece.end(), ref.begin() + static_cast<std::ptrdiff_t>(at)));
  }
}

// ---- clearing ------------------------------------------------------------------------------

struct ClearCase {
  const char* name;
  uint64_t lba;    // first sector cleared
  uint64_t count;  // sectors cleared
  std::vector<std::pair<uint64_t, uint32_t>> ranges;  // entries afterwards
  // False requires that the clear makes no system write at all. True puts no demand on the count.
  bool writes;     // whether the clear has to write anything
};

TEST_F(ImageTest, ClearSectorsTrimsSplitsAndDropsBlocks) {
  // Blocks: [1M,2M) random, [2M,3M) text, [3M,4M) random; a gap [4M,8M).
  const uint64_t S = MiB / 512;  // sectors per MiB
  // With S = 2048, the raw end case clears sectors 3968 to 4095, the last 64 KiB of the first
  // block. A raw block can be cut there by shortening its entry, without a write. A compressed
  // stream cannot simply be shortened, so the same cut has to store the block anew. A clear in the
  // middle keeps one entry and stores zeros inside it, while blocks that are covered completely
  // just lose their entry.
  const std::vector<ClearCase> cases = {
      {"whole block", 2 * S, S, {{MiB, MiB}, {3 * MiB, MiB}}, false},
      {"start of a block", S, 128, {{MiB + 64 * KiB, MiB - 64 * KiB}, {2 * MiB, MiB}, {3 * MiB, MiB}}, true},
      {"end of a raw block", 2 * S - 128, 128, {{MiB, MiB - 64 * KiB}, {2 * MiB, MiB}, {3 * MiB, MiB}}, false},
      {"end of a compressed block", 3 * S - 128, 128,
       {{MiB, MiB}, {2 * MiB, MiB - 64 * KiB}, {3 * MiB, MiB}}, true},
      {"middle of a block", S + 100, 50, {{MiB, MiB}, {2 * MiB, MiB}, {3 * MiB, MiB}}, true},
      {"end of one block, start of the next", S + S / 2, S,
       {{MiB, MiB / 2}, {2 * MiB + MiB / 2, MiB / 2}, {3 * MiB, MiB}}, true},
      {"across a whole block", S + S / 2, 2 * S, {{MiB, MiB / 2}, {3 * MiB + MiB / 2, MiB / 2}}, true},
      {"everything", 0, 16 * S, {}, false},
      {"a gap only", 4 * S, 4 * S, {{MiB, MiB}, {2 * MiB, MiB}, {3 * MiB, MiB}}, false},
  };
  std::vector<uint8_t> a = RandomBytes(MiB, 21), b = Pattern(MiB, "text of the middle block "),
                       c = RandomBytes(MiB, 22);
  for (const ClearCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    clFileDiskObject image;
    // The same path can be used for each case because the image of the previous round was never
    // finished, and its destruction at the end of the round removed the file and released it.
    ASSERT_EQ(image.Create(Path("clear.ndm"), 512, 16 * S, 255, false), 0);
    std::vector<uint8_t> ref(16 * MiB, 0);
    std::copy(a.begin(), a.end(), ref.begin() + MiB);
    std::copy(b.begin(), b.end(), ref.begin() + 2 * MiB);
    std::copy(c.begin(), c.end(), ref.begin() + 3 * MiB);
    // One write of 3 MiB that starts on a MiB boundary becomes three blocks, one for each kind of
    // data.
    ASSERT_EQ(image.WriteAll(ref.data() + MiB, MiB, 3 * MiB), 0);
    image.Index();  // the blocks are stored (also those on the second thread) before counting
    IoCount io = CountIo([&] { ASSERT_EQ(image.ClearSectors(tc.lba, tc.count), 0); });
    std::fill_n(ref.begin() + static_cast<std::ptrdiff_t>(tc.lba * 512), tc.count * 512, 0);
    EXPECT_EQ(Ranges(image), tc.ranges);
    if (!tc.writes) {
      EXPECT_EQ(io.writes, 0u);
    }
    ExpectSoundIndex(image);
    EXPECT_EQ(ReadDisk(image), ref);
  }
}

TEST_F(ImageTest, ClearingZerosAgainWritesNothing) {
  clFileDiskObject image;
  ASSERT_EQ(image.Create(Path("a.ndm"), 512, 8192, 255, false), 0);
  std::vector<uint8_t> d = RandomBytes(MiB, 3);
  std::fill(d.begin() + 1000, d.begin() + 9000, 0);
  ASSERT_EQ(image.WriteAll(d.data(), 0, MiB), 0);
  image.Index();  // the block is stored (also on the second thread) before counting
  // Sectors 2 to 9 are bytes 1024 to 5119, which lie inside the zeroed range 1000 to 8999. Nothing
  // changes, so nothing may be written and the block must not be split.
  IoCount io = CountIo([&] { ASSERT_EQ(image.ClearSectors(2, 8), 0); });
  EXPECT_EQ(io.writes, 0u);
  // Clearing no sectors is a success that leaves the index alone.
  EXPECT_EQ(image.ClearSectors(0, 0), 0);
  EXPECT_EQ(image.Index().size(), 1u);
}

// ---- limits --------------------------------------------------------------------------------

TEST_F(ImageTest, OffsetsAtOrPastTheDiskEndFailWith27) {
  const std::string path = Path("a.ndm");
  clFileDiskObject image;
  ASSERT_EQ(image.Create(path, 512, 100, 255, false), 0);
  const std::vector<uint8_t> data(2048, 0x5A);
  std::vector<uint8_t> back(2048, 0xCC);
  int error = 0;
  // The disk has 51200 bytes, so offset 51200 is the first one outside. No byte is transferred,
  // and the error is reported separately from the count.
  EXPECT_EQ(image.ReadBytes(back.data(), 100 * 512, 512, error), 0u);
  EXPECT_EQ(error, 27);
  EXPECT_EQ(image.WriteBytes(data.data(), 100 * 512 + 9, 512, error), 0u);
  EXPECT_EQ(error, 27);
  EXPECT_EQ(image.WriteAll(data.data(), 99 * 512, 1024), 27);  // the last sector is written, then 27
  EXPECT_EQ(image.ReadAll(back.data(), 99 * 512, 1024), 27);   // the last sector is read, then 27
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 512, data.begin()));
  // Sectors 99 and 100 are asked for, but 99 is the last. Unlike WriteAll, which stores the part
  // that fits, the clear is refused as a whole: the final check of this test still finds the old
  // data in sector 99.
  EXPECT_EQ(image.ClearSectors(99, 2), 27);
  EXPECT_EQ(image.ReadSectors(back.data(), 100, 1), 27);
  ASSERT_EQ(image.EndWrite(true), 0);
  clFileDiskObject reopened;
  ASSERT_EQ(reopened.OpenRead(path), 0);
  EXPECT_EQ(reopened.ReadBytes(back.data(), 100 * 512, 1, error), 0u);
  EXPECT_EQ(error, 27);
  // The buffer still holds the expected bytes from the earlier read, so it is overwritten first;
  // otherwise the last comparison would prove nothing.
  std::fill(back.begin(), back.end(), 0xCC);
  EXPECT_EQ(reopened.ReadAll(back.data(), 99 * 512, 512), 0);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 512, data.begin()));
}

TEST_F(ImageTest, CreateRefusesAGeometryWithoutSectorSize) {
  clFileDiskObject image;
  EXPECT_EQ(image.Create(Path("a.ndm"), 0, 100, 255, false), 87);
  // This sector count fits in 64 bits, but multiplied by 512 it comes to about 2 to the power of
  // 65, so the size in bytes would wrap.
  EXPECT_EQ(image.Create(Path("a.ndm"), 512, UINT64_MAX / 256, 255, false), 87);
  EXPECT_FALSE(Exists(Path("a.ndm")));
}

// ---- life cycle ----------------------------------------------------------------------------

TEST_F(ImageTest, UnfinishedImagesLeaveNoFile) {
  std::vector<uint8_t> d = RandomBytes(64 * KiB, 4);
  {
    clFileDiskObject image;
    ASSERT_EQ(image.Create(Path("cancelled.ndm"), 512, 8192, 255, false), 0);
    ASSERT_EQ(image.WriteAll(d.data(), 0, d.size()), 0);
    // Ending without success is a normal way out: it returns 0 and the file is gone at once,
    // before the object is destroyed.
    EXPECT_EQ(image.EndWrite(false), 0);
    EXPECT_FALSE(Exists(Path("cancelled.ndm")));
  }
  {
    clFileDiskObject image;
    ASSERT_EQ(image.Create(Path("abandoned.ndm"), 512, 8192, 255, false), 0);
    ASSERT_EQ(image.WriteAll(d.data(), 0, d.size()), 0);
    // While the image is being written its file exists under the final name. It is the destructor,
    // at the end of this scope, that removes it when EndWrite was never called.
    EXPECT_TRUE(Exists(Path("abandoned.ndm")));
  }
  EXPECT_FALSE(Exists(Path("abandoned.ndm")));
  {
    clFileDiskObject image;
    ASSERT_EQ(image.Create(Path("done.ndm"), 512, 8192, 255, false), 0);
    ASSERT_EQ(image.WriteAll(d.data(), 0, d.size()), 0);
    ASSERT_EQ(image.EndWrite(true), 0);
    EXPECT_EQ(image.EndWrite(true), 2);  // closed
  }
  // Destroying the object after a successful finish must leave the file in place.
  EXPECT_TRUE(Exists(Path("done.ndm")));
  EXPECT_EQ(clFileDiskObject::Validate(Path("done.ndm")), 0);
}

TEST_F(ImageTest, FailedFinishDeletesTheFileAndReturnsTheError) {
  const std::string path = Path("a.ndm");
  clFileDiskObject image;
  ASSERT_EQ(image.Create(path, 512, 8192, 255, false), 0);
  std::vector<uint8_t> d = RandomBytes(MiB, 9);
  ASSERT_EQ(image.WriteAll(d.data(), 0, MiB), 0);
  // Let the file grow by 100 bytes only: the index and trailer do not fit.
  struct rlimit saved;
  // The limit holds for the whole process, so the old value is kept and put back before any check
  // runs.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process. When it is ignored, the write that passes the limit
  // fails with an error that the image can return.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // One entry and the trailer need 32 + 512 = 544 bytes, more than the 100 left after the first
  // block.
  small.rlim_cur = MiB + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int error = 0;
  // Random data cannot be stored in less than its full length, so this block is certain to run
  // past the limit.
  std::vector<uint8_t> more = RandomBytes(MiB, 10);
  uint32_t n = image.WriteBytes(more.data(), 2 * MiB, MiB, error);
  int finish = image.EndWrite(true);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(error, 223);  // file too large
  EXPECT_EQ(image.Index().size(), 1u);  // the block that was not stored has no entry
  EXPECT_EQ(finish, 223);
  EXPECT_FALSE(Exists(path));
}

TEST_F(ImageTest, ImageOpenedForReadingIsNeverChanged) {
  const std::string path = Path("a.ndm");
  std::vector<uint8_t> sector0(512, 0);
  // Byte 450 is the type field of the first partition entry, with its start at 454 and its length
  // at 458. The table must not be empty, or a DeleteLayout that wrongly went ahead would leave no
  // trace.
  sector0[450] = 0x07;
  Put32(sector0.data() + 454, 2048);
  Put32(sector0.data() + 458, 4096);
  sector0[510] = 0x55;
  sector0[511] = 0xAA;
  {
    clFileDiskObject image;
    ASSERT_EQ(image.Create(path, 512, 8192, 255, false), 0);
    ASSERT_EQ(image.WriteAll(sector0.data(), 0, 512), 0);
    ASSERT_EQ(image.EndWrite(true), 0);
  }
  std::vector<uint8_t> before = ReadFile(path);
  {
    clFileDiskObject image;
    ASSERT_EQ(image.OpenRead(path), 0);
    std::vector<uint8_t> junk(4096, 0xFF);
    int error = 0;
    EXPECT_EQ(image.WriteBytes(junk.data(), 0, 4096, error), 0u);
    EXPECT_EQ(error, -1);
    EXPECT_EQ(image.WriteSectors(junk.data(), 0, 1), -1);
    EXPECT_EQ(image.ClearSectors(0, 8), -1);
    EXPECT_EQ(image.DeleteLayout(), -1);
    std::vector<uint8_t> entries(64, 0);
    // Four entries are passed because fewer than four are ignored even on a writable image, and
    // that would hide whether the refusal works.
    EXPECT_EQ(image.SetLayout(entries.data(), 4, 0x1234), -1);
    // The same call deletes the file of an image that was created for writing. On one opened for
    // reading it succeeds and must leave the file alone.
    EXPECT_EQ(image.EndWrite(false), 0);
  }
  // The comparison comes after the scope, so it covers the destructor as well as the refused
  // calls.
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(ImageTest, AnImageBeingReadCannotBeCreatedOver) {
  const std::string path = Path("a.ndm");
  std::vector<uint8_t> d = RandomBytes(MiB, 12);
  {
    clFileDiskObject image;
    ASSERT_EQ(image.Create(path, 512, 8192, 255, false), 0);
    ASSERT_EQ(image.WriteAll(d.data(), 0, MiB), 0);
    // A second writer of the same file is refused while the first holds it.
    clFileDiskObject second;
    // Both objects live in one process, so a hold that kept out only other processes would not
    // pass this check.
    EXPECT_EQ(second.Create(path, 512, 8192, 255, false), 170);
    EXPECT_EQ(image.EndWrite(true), 0);
  }
  std::vector<uint8_t> before = ReadFile(path);
  {
    clFileDiskObject source;
    ASSERT_EQ(source.OpenRead(path), 0);
    clFileDiskObject target;
    EXPECT_EQ(target.Create(path, 512, 8192, 255, false), 170);
    // The refusal has to come before the file is truncated; checking only the error code would
    // miss a Create that emptied the file first.
    EXPECT_EQ(ReadFile(path), before);
    std::vector<uint8_t> back(MiB);
    ASSERT_EQ(source.ReadAll(back.data(), 0, MiB), 0);
    EXPECT_EQ(back, d);
  }
  // Once nobody holds it, creating truncates it.
  clFileDiskObject target;
  ASSERT_EQ(target.Create(path, 512, 8192, 255, false), 0);
  std::vector<uint8_t> back(MiB, 0xCC);
  ASSERT_EQ(target.ReadAll(back.data(), 0, MiB), 0);
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t v) { return v == 0; }));
  // Creating writes nothing yet: the file stays empty until a block is stored or the image is
  // finished.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST_F(ImageTest, TwoImagesWithIdenticalIndexesKeepTheirOwnData) {
  // Same geometry and same compressibility: the two indexes are equal entry for entry, only the
  // data differs, and the images share the compression buffers.
  clFileDiskObject a, b;
  ASSERT_EQ(a.Create(Path("a.ndm"), 512, 4096, 255, false), 0);
  ASSERT_EQ(b.Create(Path("b.ndm"), 512, 4096, 255, false), 0);
  std::vector<uint8_t> da(MiB, 'A'), db(MiB, 'B');
  ASSERT_EQ(a.WriteAll(da.data(), 0, MiB), 0);
  ASSERT_EQ(b.WriteAll(db.data(), 0, MiB), 0);
  ASSERT_TRUE(a.Index() == b.Index());
  ASSERT_LT(a.Index()[0].storedLength, MiB);
  uint8_t buf[512];
  // The reads alternate between the images at offsets 0, 4096, 8192 and 12288. If an unpacked
  // block were recognised by its index entry alone, b would be given the bytes of a here.
  for (int i = 0; i < 4; ++i) {
    clFileDiskObject& img = i % 2 == 0 ? a : b;
    uint8_t expect = i % 2 == 0 ? 'A' : 'B';
    ASSERT_EQ(img.ReadAll(buf, 4096 * i, sizeof(buf)), 0);
    EXPECT_TRUE(std::all_of(buf, buf + sizeof(buf), [&](uint8_t v) { return v == expect; })) << i;
  }
  // A patch of one does not leak into the other.
  std::vector<uint8_t> patch(512, 'a');
  // The patch goes into a compressed block, so that block is unpacked, changed and packed again in
  // the shared buffers before b is read at the same offset.
  ASSERT_EQ(a.WriteAll(patch.data(), 8192, 512), 0);
  ASSERT_EQ(b.ReadAll(buf, 8192, sizeof(buf)), 0);
  EXPECT_TRUE(std::all_of(buf, buf + sizeof(buf), [](uint8_t v) { return v == 'B'; }));
  ASSERT_EQ(a.ReadAll(buf, 8192, sizeof(buf)), 0);
  EXPECT_TRUE(std::all_of(buf, buf + sizeof(buf), [](uint8_t v) { return v == 'a'; }));
}

// ---- layouts -------------------------------------------------------------------------------

void PutEntry(uint8_t* e, uint8_t boot, uint8_t type, uint32_t start, uint32_t sectors) {
  // Bytes 1 to 3 and 5 to 7 are not set, so the caller has to pass zeroed memory. Start sectors
  // are absolute, also for logical partitions; SetLayout makes them relative to their boot record.
  e[0] = boot;
  e[4] = type;
  Put32(e + 8, start);
  Put32(e + 12, sectors);
}

TEST_F(ImageTest, SetLayoutWritesSectorZeroAndTheExtendedBootRecords) {
  const std::string path = Path("a.ndm");
  // MBR: two primaries, slot 2 empty, an extended partition in slot 3; one EBR with a logical
  // partition 2048 sectors into the extended partition.
  std::vector<uint8_t> entries(8 * 16, 0);
  PutEntry(&entries[0 * 16], 0x80, 0x07, 2048, 4096);
  PutEntry(&entries[1 * 16], 0x00, 0x0C, 8192, 4096);
  PutEntry(&entries[3 * 16], 0x00, 0x0F, 16384, 8192);
  PutEntry(&entries[4 * 16], 0x00, 0x83, 18432, 2048);
  std::vector<uint8_t> boot(512, 0);
  for (int i = 0; i < 440; ++i) boot[i] = static_cast<uint8_t>(i * 7);
  std::fill(boot.begin() + 446, boot.begin() + 510, 0x99);  // an old table
  {
    clFileDiskObject image;
    ASSERT_EQ(image.Create(path, 512, 32768, 255, false), 0);
    ASSERT_EQ(image.WriteAll(boot.data(), 0, 512), 0);
    ASSERT_EQ(image.SetLayout(entries.data(), 3, 0x11111111), 0);  // fewer than four: nothing
    std::vector<uint8_t> s(512);
    ASSERT_EQ(image.ReadAll(s.data(), 0, 512), 0);
    EXPECT_EQ(s, boot);
    ASSERT_EQ(image.SetLayout(entries.data(), 8, 0x12345678), 0);
    ASSERT_EQ(image.EndWrite(true), 0);
  }
  clFileDiskObject back;
  ASSERT_EQ(back.OpenRead(path), 0);
  std::vector<uint8_t> mbr(512), ebr(512);
  ASSERT_EQ(back.ReadSectors(mbr.data(), 0, 1), 0);
  ASSERT_EQ(back.ReadSectors(ebr.data(), 16384, 1), 0);
  EXPECT_TRUE(std::equal(boot.begin(), boot.begin() + 440, mbr.begin()));
  EXPECT_EQ(Get32(&mbr[440]), 0x12345678u);
  EXPECT_TRUE(std::equal(entries.begin(), entries.begin() + 32, mbr.begin() + 446));
  // Bytes 478 to 493 are slot 2. An empty slot stays empty in its place, and the extended
  // partition remains in slot 3 at byte 494 instead of moving up.
  EXPECT_TRUE(std::all_of(mbr.begin() + 478, mbr.begin() + 494, [](uint8_t v) { return v == 0; }));
  EXPECT_TRUE(std::equal(entries.begin() + 48, entries.begin() + 64, mbr.begin() + 494));
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  // The logical partition's start is relative to its EBR.
  EXPECT_EQ(ebr[446 + 4], 0x83);
  // The absolute start 18432 less the boot record's sector 16384 gives 2048.
  EXPECT_EQ(Get32(&ebr[446 + 8]), 2048u);
  EXPECT_EQ(Get32(&ebr[446 + 12]), 2048u);
  EXPECT_TRUE(std::all_of(ebr.begin() + 462, ebr.begin() + 510, [](uint8_t v) { return v == 0; }));
  EXPECT_EQ(ebr[510], 0x55);
  EXPECT_EQ(ebr[511], 0xAA);
}

TEST_F(ImageTest, DeleteLayoutZeroesOnlyThePartitionEntries) {
  clFileDiskObject image;
  ASSERT_EQ(image.Create(Path("a.ndm"), 512, 8192, 255, false), 0);
  EXPECT_EQ(image.DeleteLayout(), 0);  // nothing to delete: nothing stored
  EXPECT_EQ(image.Index().size(), 0u);
  std::vector<uint8_t> s = RandomBytes(512, 8);
  ASSERT_EQ(image.WriteAll(s.data(), 0, 512), 0);
  ASSERT_EQ(image.DeleteLayout(), 0);
  // Bytes 446 to 509 are the four table entries. The boot code and disk signature before them and
  // the two bytes after them must come back unchanged.
  std::fill(s.begin() + 446, s.begin() + 510, 0);
  std::vector<uint8_t> back(512);
  ASSERT_EQ(image.ReadAll(back.data(), 0, 512), 0);
  EXPECT_EQ(back, s);
}

// ---- damaged files -------------------------------------------------------------------------

struct Damage {
  const char* name;
  // Changes the file; t points at the trailer, entry(i) at index entry i (valid while the file
  // keeps its size).
  std::function<void(std::vector<uint8_t>& file)> apply;
  int openResult;      // expected from OpenRead
  // Validate finds damage in the magic, version, sector size or file length, but accepts a bad
  // index, which only OpenRead refuses. Damage inside compressed data passes both and appears when
  // the block is read. The three results of a case show at which of these stages it is caught.
  int validateResult;  // expected from Validate
  // Not looked at when the open fails, so it is simply 0 in those cases.
  int readResult;      // expected from reading the whole disk when the open succeeds
};

// The file must have at least 512 bytes. Cases that change the size therefore do not use this
// after resizing.
uint8_t* TrailerOf(std::vector<uint8_t>& f) { return f.data() + f.size() - 512; }
// Follows the index offset found in the trailer, so once a case has changed that offset this no
// longer finds the real entries.
uint8_t* EntryOf(std::vector<uint8_t>& f, int i) { return f.data() + Get64(TrailerOf(f) + 32) + 32 * i; }

TEST_F(ImageTest, DamagedFilesAreRefused) {
  // Entry 0: 1 MiB of zeros (compressed); entry 1: 64 KiB random (raw); entry 2: text (compressed).
  const std::string good = Path("good.ndm");
  {
    clFileDiskObject image;
    ASSERT_EQ(image.Create(good, 512, 32768, 255, false), 0);
    std::vector<uint8_t> zeros(MiB, 0);
    std::vector<uint8_t> noise = RandomBytes(64 * KiB, 30);
    std::vector<uint8_t> text = Pattern(3000, "some text ");
    ASSERT_EQ(image.WriteAll(zeros.data(), MiB, zeros.size()), 0);
    ASSERT_EQ(image.WriteAll(noise.data(), 4 * MiB, noise.size()), 0);
    ASSERT_EQ(image.WriteAll(text.data(), 8 * MiB + 100, text.size()), 0);
    ASSERT_EQ(image.Index().size(), 3u);
    // These checks pin down which entries are compressed and which is raw, since the cases below
    // pick their target entry by that.
    ASSERT_LT(image.Index()[0].storedLength, MiB);
    ASSERT_EQ(image.Index()[1].storedLength, 64 * KiB);
    ASSERT_LT(image.Index()[2].storedLength, 3000u);
    ASSERT_EQ(image.EndWrite(true), 0);
  }
  const std::vector<uint8_t> original = ReadFile(good);

  // Most cases break one rule by a small amount. For example, entry 0 covers 1 to 2 MiB, and the
  // overlap case moves the start of entry 1 to 512 bytes before 2 MiB. A count of 2 for three
  // entries leaves 32 bytes between index and trailer. A disk of 2 to the power of 60 sectors has
  // more bytes than 64 bits can express.
  const std::vector<Damage> cases = {
      {"intact", [](auto&) {}, 0, 0, 0},
      {"cut short", [](auto& f) { f.resize(f.size() - 100); }, 1, 1, 0},
      {"only a trailer", [](auto& f) { f.erase(f.begin(), f.end() - 512); }, 1, 1, 0},
      {"empty", [](auto& f) { f.clear(); }, 1, 1, 0},
      {"bad magic", [](auto& f) { TrailerOf(f)[0] = 'n'; }, 1, 1, 0},
      {"magic without its final space", [](auto& f) { TrailerOf(f)[15] = 0; }, 1, 1, 0},
      {"version 2", [](auto& f) { TrailerOf(f)[16] = 2; }, 1, 1, 0},
      {"bytesPerSector 0", [](auto& f) { Put32(TrailerOf(f) + 20, 0); }, 1, 1, 0},
      {"disk size beyond 64 bits", [](auto& f) { Put64(TrailerOf(f) + 24, uint64_t{1} << 60); }, 1, 0, 0},
      {"index offset past the end", [](auto& f) { Put64(TrailerOf(f) + 32, f.size() + 4096); }, 1, 0, 0},
      {"index offset inside the index", [](auto& f) { Put64(TrailerOf(f) + 32, Get64(TrailerOf(f) + 32) + 32); },
       1, 0, 0},
      {"huge index count", [](auto& f) { Put32(TrailerOf(f) + 40, 0xFFFFFFFFu); }, 1, 0, 0},
      {"index count one short", [](auto& f) { Put32(TrailerOf(f) + 40, 2); }, 1, 0, 0},
      {"overlapping entries", [](auto& f) { Put64(EntryOf(f, 1), 2 * MiB - 512); }, 1, 0, 0},
      {"unsorted entries",
       [](auto& f) {
         // Entry 0 is copied aside first, because the next line overwrites it in the file.
         std::vector<uint8_t> e0(EntryOf(f, 0), EntryOf(f, 0) + 32);
         std::copy(EntryOf(f, 2), EntryOf(f, 2) + 32, EntryOf(f, 0));
         std::copy(e0.begin(), e0.end(), EntryOf(f, 2));
       },
       1, 0, 0},
      {"stored length above disk length", [](auto& f) { Put32(EntryOf(f, 1) + 20, 64 * KiB + 1); }, 1, 0, 0},
      {"stored length 0", [](auto& f) { Put32(EntryOf(f, 2) + 20, 0); }, 1, 0, 0},
      {"disk length 0", [](auto& f) { Put32(EntryOf(f, 1) + 16, 0); }, 1, 0, 0},
      {"disk length above 1 MiB",
       [](auto& f) {
         // Both lengths are raised together, so the entry still counts as raw and does not break
         // the rule that the stored length is at most the disk length.
         Put32(EntryOf(f, 1) + 16, MiB + 512);
         Put32(EntryOf(f, 1) + 20, MiB + 512);
       },
       1, 0, 0},
      {"block past the disk end", [](auto& f) { Put64(EntryOf(f, 2), 32768ull * 512 - 100); }, 1, 0, 0},
      {"block with a wrapping disk offset", [](auto& f) { Put64(EntryOf(f, 2), ~uint64_t{0} - 10); }, 1, 0, 0},
      {"stored bytes reaching into the index",
       [](auto& f) { Put64(EntryOf(f, 1) + 8, Get64(TrailerOf(f) + 32) - 10); }, 1, 0, 0},
      {"stored bytes with a wrapping offset", [](auto& f) { Put64(EntryOf(f, 1) + 8, ~uint64_t{0} - 4); }, 1, 0,
       0},
      {"compressed stream cut short", [](auto& f) { Put32(EntryOf(f, 0) + 20, Get32(EntryOf(f, 0) + 20) - 3); },
       0, 0, 1},
      {"compressed stream that ends at once",
       [](auto& f) {
         uint8_t* data = f.data() + Get64(EntryOf(f, 0) + 8);
         data[0] = 0x11;
         data[1] = 0x00;
         data[2] = 0x00;
         // The stored length now covers just these three bytes while the disk length is still 1
         // MiB. A stream that ends early has to count as damage, not as a short block.
         Put32(EntryOf(f, 0) + 20, 3);
       },
       0, 0, 1},
      {"compressed stream overwritten",
       [](auto& f) {
         uint8_t* data = f.data() + Get64(EntryOf(f, 2) + 8);
         // The index entry stays valid, so opening succeeds and the error appears only when this
         // block is unpacked.
         std::fill_n(data, Get32(EntryOf(f, 2) + 20), 0xFF);
       },
       0, 0, 1},
  };
  for (const Damage& dc : cases) {
    SCOPED_TRACE(dc.name);
    // Each case starts from a new copy of the intact file, so damage does not add up from one case
    // to the next.
    std::vector<uint8_t> file = original;
    dc.apply(file);
    const std::string path = Path("damaged.ndm");
    WriteFile(path, file);
    EXPECT_EQ(clFileDiskObject::Validate(path), dc.validateResult);
    clFileDiskObject image;
    int r = image.OpenRead(path);
    EXPECT_EQ(r, dc.openResult);
    if (r == 0) {
      int error = -5;
      ReadDisk(image, &error);
      EXPECT_EQ(error, dc.readResult);
    } else {
      EXPECT_FALSE(image.canRead);
      std::vector<uint8_t> buf(512);
      int error = 0;
      EXPECT_EQ(image.ReadBytes(buf.data(), 0, 512, error), 0u);
      EXPECT_EQ(error, 2);  // nothing open
    }
    // Refusing a file never changes it.
    EXPECT_EQ(ReadFile(path), file);
  }
}

TEST_F(ImageTest, MissingFileIsAnOsError) {
  clFileDiskObject image;
  EXPECT_EQ(image.OpenRead(Path("none.ndm")), 2);
  EXPECT_EQ(clFileDiskObject::Validate(Path("none.ndm")), 2);
  // Create does not make missing folders; it returns the same code as for a missing file.
  EXPECT_EQ(image.Create(Path("no/such/folder/x.ndm"), 512, 100, 255, false), 2);
}

}  // namespace
}  // namespace korv
