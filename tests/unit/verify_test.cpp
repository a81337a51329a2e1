// SPDX-License-Identifier: GPL-3.0-or-later
// The comparison of a copied volume with its source on in-memory FAT and NTFS volumes, and the
// partition-table structure checks.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/clfilediskobject.h"
#include "platform/endian.h"
#include "tests/support/memdisk.h"
#include "tests/unit/fat_testvolume.h"
#include "tests/unit/ntfs_testvolume.h"
#include "verify/diskverify.h"
#include "verify/imagecheck.h"
#include "verify/layoutcheck.h"
#include "verify/treecompare.h"
#include "verify/volumetree.h"

namespace korv::test {
namespace {

// Collects what one comparison reported. The code stays -99 when a volume could not be opened,
// which keeps that apart from the comparison's own results 0 and 1.
struct Result {
  int code = -99;
  std::vector<VerifyDifference> differences;
  VerifyCounts counts;
  // The differences as "path: what" lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& d : differences) {
      std::string p;
      // A UTF-16 unit outside ASCII becomes one question mark, which keeps the lines plain for
      // comparison with literals.
      for (char16_t c : d.path) p += c < 0x80 ? static_cast<char>(c) : '?';
      out.push_back(p + ": " + d.what);
    }
    return out;
  }
};

// Compares two volume images (partition-relative, 512-byte sectors) of one kind.
Result Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, FsKind kind,
               const std::vector<std::u16string>& leaveOut = {}) {
  // The disks are sized in sectors, so the images must be whole multiples of 512 bytes; the
  // division drops a remainder.
  MemDisk da(a.size() / 512), db(b.size() / 512);
  std::copy(a.begin(), a.end(), da.data.begin());
  std::copy(b.begin(), b.end(), db.data.begin());
  MemDiskView va(da, 0, a.size() / 512), vb(db, 0, b.size() / 512);
  int error = 0;
  std::unique_ptr<clVolumeTree> ta = OpenVolumeTree(va, kind, error);
  EXPECT_NE(ta, nullptr) << error;
  std::unique_ptr<clVolumeTree> tb = OpenVolumeTree(vb, kind, error);
  EXPECT_NE(tb, nullptr) << error;
  Result r;
  // Without this return a failed open would lead to a null dereference below, since the EXPECTs
  // above do not stop the function.
  if (!ta || !tb) return r;
  TreeCompareOptions options;
  // FAT has no named streams, hard links, object ids or reparse data, so these facts are compared
  // for NTFS alone.
  options.ntfsFacts = kind == kFsNtfs;
  r.code = CompareVolumeTrees(*ta, *tb, leaveOut, options, [&](const VerifyDifference& d) { r.differences.push_back(d); },
                              r.counts);
  return r;
}

// Builds the same content at each call, so two volumes differ just in the page file. Tests look up
// offsets in the volume they change, because leaving that file out may move what follows.
FatTestVolume FatVolume(bool withPagefile = true) {
  FatSpec spec;
  spec.kind = FatKind::k16;
  spec.sectorsPerCluster = 4;
  // With 4 sectors per cluster this gives somewhat under 5000 clusters, inside the FAT16 range,
  // which starts at 4085.
  spec.totalSectors = 20000;
  FatTestVolume v(spec);
  using V = FatTestVolume;
  // Attributes 0x21 are read-only and archive; the attribute case below clears the read-only bit
  // of this file.
  v.AddFile(V::kRoot, u"A long name.txt", ShortName("ALONGN~1.TXT"), Pattern(3000, 1), 0x21);
  if (withPagefile) v.AddFile(V::kRoot, u"", ShortName("PAGEFILE.SYS"), Pattern(1000, 2), 0x26);
  V::Dir docs = v.AddFolder(V::kRoot, u"My Documents", ShortName("MYDOCU~1"));
  v.AddFile(docs, u"", ShortName("BIG.BIN"), Pattern(0x280000, 4));  // spans three compare chunks
  V::Dir sub = v.AddFolder(docs, u"", ShortName("SUB"));
  v.AddFile(sub, u"", ShortName("DEEP.BIN"), Pattern(7000, 5), 0x02);
  // An empty file adds to the file count but not to the byte count.
  v.AddFile(sub, u"", ShortName("EMPTY.TXT"), {});
  return v;
}

TEST(VerifyFat, ACopyWithoutTheLeftOutFilesHasNoDifferences) {
  FatTestVolume a = FatVolume(), b = FatVolume(false);
  Result r = Compare(a.image, b.image, kFsFat16);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.differences.empty()) << r.Lines()[0];
  // The long-named file, BIG.BIN, DEEP.BIN and EMPTY.TXT. The source's page file is neither
  // counted nor reported as missing.
  EXPECT_EQ(r.counts.files, 4u);
  EXPECT_EQ(r.counts.folders, 2u);
  EXPECT_EQ(r.counts.bytes, 3000u + 0x280000 + 7000);
  // The page file in the root is never copied: a target that holds it was not made by the copy.
  r = Compare(a.image, a.image, kFsFat16);
  ASSERT_EQ(r.differences.size(), 1u);
  EXPECT_EQ(r.Lines()[0], "\\PAGEFILE.SYS: file on the target that the copy was not to hold");
}

TEST(VerifyFat, EachChangeOfTheCopyIsReportedAtItsPath) {
  const FatTestVolume source = FatVolume();
  struct Case {
    const char* name;
    void (*change)(FatTestVolume& v);
    std::string line;
    // Renaming the short name yields two: the old path is missing on the target and the new one is
    // extra there.
    size_t count = 1;  // differences in all
  };
  const Case cases[] = {
      {"flipped byte past the first chunk",
       [](FatTestVolume& v) {
         // Follows the directory chain by hand: the 16-bit first cluster at byte 26 of the
         // folder's entry leads to the folder, where the file's entry is found.
         const uint64_t docs = v.EntryOffset(FatTestVolume::kRoot, ShortName("MYDOCU~1"));
         const uint32_t dir = Get16(v.image.data() + docs + 26);
         const uint64_t big = v.EntryOffset(dir, ShortName("BIG.BIN"));
         // Byte 0x100005 is 1048581, the position in the expected line. Adding it to the offset of
         // the first cluster works because the file's clusters lie one after another in the image.
         v.image[v.ClusterOffset(Get16(v.image.data() + big + 26)) + 0x100005] ^= 1;
       },
       "\\My Documents\\BIG.BIN: content differs from byte 1048581"},
      {"truncated",
       [](FatTestVolume& v) { Put32(v.image.data() + v.EntryOffset(FatTestVolume::kRoot, ShortName("ALONGN~1.TXT")) + 28, 100); },
       "\\A long name.txt: size 3000 bytes on the source, 100 on the target"},
      {"attributes",
       [](FatTestVolume& v) { v.image[v.EntryOffset(FatTestVolume::kRoot, ShortName("ALONGN~1.TXT")) + 11] = 0x20; },
       "\\A long name.txt: attributes 0x1 on the source, 0x0 on the target"},
      {"short name",
       [](FatTestVolume& v) {
         // The long name's checksum no longer matches: the entry shows by its short name only.
         std::memcpy(&v.image[v.EntryOffset(FatTestVolume::kRoot, ShortName("ALONGN~1.TXT"))], "ALONGN~2TXT", 11);
       },
       "\\A long name.txt: file missing on the target", 2},
      {"deleted",
       [](FatTestVolume& v) {
         // DEEP.BIN lies two folders down, so two first clusters have to be resolved before the
         // entry can be deleted.
         const uint32_t docs = Get16(v.image.data() + v.EntryOffset(FatTestVolume::kRoot, ShortName("MYDOCU~1")) + 26);
         v.Delete(Get16(v.image.data() + v.EntryOffset(docs, ShortName("SUB")) + 26), ShortName("DEEP.BIN"));
       },
       "\\My Documents\\SUB\\DEEP.BIN: file missing on the target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh target for each case keeps one change from showing up in the next.
    FatTestVolume target = FatVolume(false);
    c.change(target);
    Result r = Compare(source.image, target.image, kFsFat16);
    EXPECT_EQ(r.code, 0);
    // An ASSERT, because the lines are indexed below.
    ASSERT_EQ(r.differences.size(), c.count);
    EXPECT_EQ(r.Lines()[0], c.line);
    if (c.count == 2) {
      EXPECT_EQ(r.Lines()[1], "\\ALONGN~2.TXT: file on the target that the copy was not to hold");
    }
  }
}

TEST(VerifyFat, LeftOutPathsAreNotComparedButExtraTargetFilesAre) {
  FatTestVolume source = FatVolume();
  FatTestVolume target = FatVolume(false);
  // The left-out path covers the folder and its content. The target still holds SUB, which is
  // reported once as a folder, without further lines for the files in it.
  Result r = Compare(source.image, target.image, kFsFat16, {u"\\My Documents\\SUB\\"});
  ASSERT_EQ(r.differences.size(), 1u);
  EXPECT_EQ(r.Lines()[0], "\\My Documents\\SUB: folder on the target that the copy was not to hold");
  target.AddFile(FatTestVolume::kRoot, u"extra.txt", ShortName("EXTRA.TXT"), Pattern(10, 9));
  r = Compare(source.image, target.image, kFsFat16);
  ASSERT_EQ(r.differences.size(), 1u);
  EXPECT_EQ(r.Lines()[0], "\\extra.txt: file on the target that the copy was not to hold");
}

TEST(VerifyFat, AFolderThatContainsItselfEndsTheWalk) {
  FatTestVolume v = FatVolume(false);
  const uint32_t docs = Get16(v.image.data() + v.EntryOffset(FatTestVolume::kRoot, ShortName("MYDOCU~1")) + 26);
  const uint32_t sub = Get16(v.image.data() + v.EntryOffset(docs, ShortName("SUB")) + 26);
  // A raw 32-byte directory entry: padded 8.3 name, attribute 0x10 for a folder at byte 11, first
  // cluster at byte 26. It sits in SUB but points to the cluster of My Documents, so descending
  // into LOOP would reach SUB again without end.
  std::vector<uint8_t> loop(32, 0);
  std::memcpy(loop.data(), "LOOP       ", 11);
  loop[11] = 0x10;
  Put16(loop.data() + 26, static_cast<uint16_t>(docs));
  v.AddRawEntries(sub, loop);
  // Both sides are the same image, so what is reported comes from the loop and not from a
  // difference in content.
  Result r = Compare(v.image, v.image, kFsFat16);
  // A walk that hit a structure error returns 1, unlike found differences, which leave the code at
  // 0.
  EXPECT_EQ(r.code, 1);
  std::vector<std::string> lines = r.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "\\My Documents\\SUB\\LOOP: folder loop: the folder contains itself (error 1)"),
            lines.end())
      << (lines.empty() ? std::string("no differences") : lines[0]);
}

// Variant 0 is the reference and each other number changes one fact: 1 the short name, 2 no named
// stream, 3 a separate file in place of the hard link, 4 one more allocated cluster, 5 an object
// id, 6 reparse data, 7 no second name.
std::vector<uint8_t> NtfsImage(int variant) {
  NtfsTestVolume v(16384);
  const uint32_t docs = v.Folder(NtfsTestVolume::kRoot, u"docs");
  const uint32_t file = v.File(docs, u"report.txt", Pattern(20000, 1), 3);
  v.DosName(file, variant == 1 ? u"REPORT~2.TXT" : u"REPORT~1.TXT");
  if (variant != 2) v.Stream(file, u"Zone.Identifier", Pattern(700, 2));
  if (variant == 5) v.ObjectIds({file});
  if (variant == 6) v.ReparsePoints({file});
  const uint32_t shared = v.File(docs, u"shared.bin", Pattern(5000, 3));
  // The separate file has the same path and bytes as the link would have, so the link count of
  // shared.bin is what gives it away: 1 instead of 2.
  if (variant == 3)
    v.File(NtfsTestVolume::kRoot, u"shared link.bin", Pattern(5000, 3));
  else if (variant != 7)  // 7: the copy of a clone that left the second name out
    v.Link(shared, NtfsTestVolume::kRoot, u"shared link.bin");
  // Pairs of cluster index and data in a file of 8 clusters. With 0 and 5 allocated the holes are
  // 1 to 4 and 6 to 7: 2 holes, 6 clusters, 24576 bytes.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> allocated = {{0, Pattern(4096, 4)}, {5, Pattern(4096, 5)}};
  // Storing zeros in cluster 3 leaves the content as it was but splits the first hole: 1 to 2, 4,
  // and 6 to 7 make 3 holes of 20480 bytes.
  if (variant == 4) allocated.push_back({3, std::vector<uint8_t>(4096, 0)});
  v.SparseFile(NtfsTestVolume::kRoot, u"sparse.bin", 8 * 4096, allocated);
  MemDisk disk(16384);
  v.Write(disk, 0);
  return disk.data;
}

TEST(VerifyNtfs, NamesStreamsLinksAndSparseRanges) {
  const std::vector<uint8_t> source = NtfsImage(0);
  // The image is built a second time rather than compared with itself, so this also shows that the
  // builder is repeatable, on which the variants depend.
  Result same = Compare(source, NtfsImage(0), kFsNtfs);
  EXPECT_EQ(same.code, 0);
  EXPECT_TRUE(same.differences.empty()) << same.Lines()[0];
  EXPECT_EQ(same.counts.files, 4u);  // the hard link counts once per name
  EXPECT_EQ(same.counts.folders, 1u);
  struct Case {
    int variant;
    std::string line;
  } cases[] = {
      {1, "\\docs\\report.txt: short name \"REPORT~1.TXT\" on the source, \"REPORT~2.TXT\" on the target"},
      {2, "\\docs\\report.txt:Zone.Identifier: named stream missing on the target"},
      {3, "\\docs\\shared.bin: 2 hard links on the source, 1 on the target"},
      {4, "\\sparse.bin: sparse ranges differ (2 holes of 24576 bytes on the source, 3 holes of 20480 bytes on the "
          "target)"},
      {5, "\\docs\\report.txt: object id differs"},
      {6, "\\docs\\report.txt: reparse data differs (0 bytes on the source, 12 on the target)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    Result r = Compare(source, NtfsImage(c.variant), kFsNtfs);
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> lines = r.Lines();
    // The expected line may stand anywhere in the list, and further differences do not fail the
    // case.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
        << (lines.empty() ? std::string("no differences") : lines[0]);
  }
  // A name of a hard-link group that was left out is not expected on the copy: the group keeps one
  // link fewer. Compared without the leave-out, the missing name is the difference.
  Result leftOut = Compare(source, NtfsImage(7), kFsNtfs, {u"\\shared link.bin"});
  EXPECT_TRUE(leftOut.differences.empty()) << leftOut.Lines()[0];
  // The list is compared whole: the missing name is the single difference, and the lower link
  // count that follows from it is not reported a second time.
  std::vector<std::string> lines = Compare(source, NtfsImage(7), kFsNtfs).Lines();
  EXPECT_EQ(lines, std::vector<std::string>{"\\shared link.bin: file missing on the target"});
  // In the other direction the target has a link too many, which no left-out name explains, so the
  // count itself is reported.
  Result kept = Compare(NtfsImage(7), source, kFsNtfs);
  lines = kept.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "\\docs\\shared.bin: 1 hard links on the source, 2 on the target"),
            lines.end());
}

TEST(VerifyNtfs, StreamsReadBackInChunksEqualTheData) {
  NtfsTestVolume v(16384);
  const std::vector<uint8_t> data = Pattern(300000, 7);
  const uint32_t f = v.File(NtfsTestVolume::kRoot, u"frag.bin", data, 7);
  v.Stream(f, u"side", Pattern(900, 8));
  MemDisk disk(16384);
  v.Write(disk, 0);
  MemDiskView view(disk, 0, 16384);
  int error = 0;
  std::unique_ptr<clVolumeTree> tree = OpenVolumeTree(view, kFsNtfs, error);
  ASSERT_NE(tree, nullptr);
  TreeEntry e;
  // Starts as true so that the check below shows the lookup cleared it.
  bool root = true;
  // The file was created as frag.bin: the lookup ignores case, as NTFS names do.
  ASSERT_EQ(FindTreeEntry(*tree, u"\\FRAG.BIN", e, root), 0);
  EXPECT_FALSE(root);
  // The list of streams holds the named one alone; the main data is opened below with an empty
  // name.
  ASSERT_EQ(e.streams.size(), 1u);
  EXPECT_EQ(e.streams[0].size, 900u);
  std::unique_ptr<clTreeStreamReader> reader;
  ASSERT_EQ(tree->OpenStream(e, u"", reader), 0);
  std::vector<uint8_t> back, chunk(4099);  // an odd chunk size crosses every run boundary
  for (;;) {
    uint64_t got = 0;
    // The end of the data is a successful read of 0 bytes, not an error. A read may deliver less
    // than asked, so got bytes are appended: 300000 is 73 chunks of 4099 and a rest of 773.
    ASSERT_EQ(reader->Read(chunk.data(), chunk.size(), got), 0);
    if (got == 0) break;
    back.insert(back.end(), chunk.begin(), chunk.begin() + static_cast<long>(got));
  }
  EXPECT_EQ(back, data);
  // Code 2 stands for not found, for a stream here and for a path below.
  EXPECT_EQ(tree->OpenStream(e, u"absent", reader), 2);
  EXPECT_EQ(FindTreeEntry(*tree, u"\\nothing", e, root), 2);
}

// An MBR disk of 20000 sectors: a primary partition and an extended one with two logical ones.
std::unique_ptr<MemDisk> MbrDisk() {
  auto disk = std::make_unique<MemDisk>(20000);
  MemDisk& d = *disk;
  // Fills one 16-byte partition entry: type at byte 4, first sector at 8, sector count at 12. The
  // entries of a table start at byte 446, the second one at 462.
  auto entry = [](uint8_t* e, uint8_t type, uint32_t start, uint32_t count) {
    e[4] = type;
    Put32(e + 8, start);
    Put32(e + 12, count);
  };
  uint8_t* mbr = d.Sector(0);
  entry(mbr + 446, 0x07, 204, 4000);
  // The extended partition covers sectors 5000 to 14999, the limits for everything in the chain
  // below.
  entry(mbr + 462, 0x0F, 5000, 10000);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  uint8_t* e1 = d.Sector(5000);
  // A logical partition counts from its own EBR: 5000 + 204 puts it at sectors 5204 to 8203.
  entry(e1 + 446, 0x07, 204, 3000);
  // A link counts from the start of the extended partition, not from the EBR that holds it: 5000 +
  // 4000 is sector 9000.
  entry(e1 + 462, 0x05, 4000, 5000);
  e1[510] = 0x55;
  e1[511] = 0xAA;
  uint8_t* e2 = d.Sector(9000);
  // The second entry stays zero, which ends the chain. Cases that add a link here therefore have
  // to set its type as well.
  entry(e2 + 446, 0x07, 204, 3000);
  e2[510] = 0x55;
  e2[511] = 0xAA;
  return disk;
}

TEST(VerifyLayout, MbrChainProblemsAreNamed) {
  {
    // The undamaged disk must give no problem, or the cases below could not be put down to their
    // change.
    std::unique_ptr<MemDisk> d = MbrDisk();
    EXPECT_TRUE(CheckDiskLayout(*d).empty());
  }
  // Links are relative to 5000: 0 leads back to the container start and is refused as outside, 1
  // leads to the unsigned sector 5001, and 4000 leads from sector 9000 to itself. A partition of
  // 7000 sectors from 9204 would end at 16204, beyond 15000.
  struct Case {
    const char* name;
    void (*change)(MemDisk& d);
    std::string problem;
  } cases[] = {
      {"signature", [](MemDisk& d) { d.Sector(9000)[510] = 0; }, "EBR at LBA 9000: boot signature missing"},
      {"link to the container start", [](MemDisk& d) { Put32(d.Sector(9000) + 462 + 8, 0); d.Sector(9000)[462 + 4] = 0x05; },
       "EBR at LBA 9000: the link to the next EBR points outside the extended partition"},
      {"link to an empty sector", [](MemDisk& d) { Put32(d.Sector(9000) + 462 + 8, 1); d.Sector(9000)[462 + 4] = 0x05; },
       "EBR at LBA 5001: boot signature missing"},
      {"loop", [](MemDisk& d) { Put32(d.Sector(9000) + 462 + 8, 4000); d.Sector(9000)[462 + 4] = 0x05; },
       "EBR at LBA 9000: the chain loops"},
      {"outside", [](MemDisk& d) { Put32(d.Sector(5000) + 462 + 8, 0x7FFFFFF0); },
       "EBR at LBA 5000: the link to the next EBR points outside the extended partition"},
      {"partition beyond", [](MemDisk& d) { Put32(d.Sector(9000) + 446 + 12, 7000); },
       "EBR at LBA 9000: its partition lies outside the extended partition"},
      {"mbr", [](MemDisk& d) { d.Sector(0)[511] = 0; }, "MBR boot signature missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MemDisk> d = MbrDisk();
    c.change(*d);
    std::vector<std::string> problems = CheckDiskLayout(*d);
    ASSERT_FALSE(problems.empty());
    // The first problem alone is compared; others may follow from the same damage.
    EXPECT_EQ(problems[0], c.problem);
  }
}

// The read-back after a clone must come from the storage: after DropCachedPages no page of a
// flushed file stays in memory.
TEST(VerifyReadBack, DroppedPagesAreNoLongerResident) {
  // A writable array, since mkstemp puts the final name into it.
  char path[] = "/var/tmp/korv-dropXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  struct statfs fs {};
  ASSERT_EQ(::fstatfs(fd, &fs), 0);
  if (fs.f_type == 0x01021994 /* tmpfs */) {
    ::close(fd);
    ::unlink(path);
    // Leaves the test at once, so the file is closed and removed before it.
    GTEST_SKIP() << "SKIPPED: /var/tmp is a tmpfs, whose pages cannot be dropped";
  }
  const size_t size = 4 << 20;
  std::vector<uint8_t> data(size, 0x5A);
  ASSERT_EQ(::write(fd, data.data(), size), static_cast<ssize_t>(size));
  // Dirty pages cannot be discarded before they are on the storage, so the flush has to come
  // before the drop.
  ASSERT_EQ(::fsync(fd), 0);
  // Counts the file's pages in the page cache. The mapping is never read, because an access would
  // load the very pages being counted; mincore reports residence in the low bit of one byte per
  // page.
  auto resident = [&] {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    EXPECT_NE(map, MAP_FAILED);
    const size_t pages = size / static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec(pages);
    EXPECT_EQ(::mincore(map, size, vec.data()), 0);
    ::munmap(map, size);
    return static_cast<size_t>(std::count_if(vec.begin(), vec.end(), [](unsigned char v) { return (v & 1) != 0; }));
  };
  // Without pages in the cache at this point, the zero after the drop would prove nothing.
  EXPECT_GT(resident(), 0u) << "the pages just written are cached";
  DropCachedPages(path);
  EXPECT_EQ(resident(), 0u);
  ::close(fd);
  ::unlink(path);
}

}  // namespace
}  // namespace korv::test

namespace korv::test {
namespace {

// An image with one compressible and one incompressible block, written by the image writer.
std::string MakeImage(const std::string& name) {
  // The image describes a disk of 8192 sectors, 4 MiB. Data goes to the first and the third MiB
  // and the rest is never written, so the checks below find two blocks.
  const std::string path = ::testing::TempDir() + name;
  clFileDiskObject image;
  EXPECT_EQ(image.Create(path, 512, 8192, 255, false), 0);
  std::vector<uint8_t> text(0x100000), noise = Pattern(0x100000, 3);
  // The text has exactly 10 characters, so the index never reaches the terminating zero.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("some text "[i % 10]);
  int error = 0;
  EXPECT_EQ(image.WriteBytes(text.data(), 0, 0x100000, error), 0x100000u);
  EXPECT_EQ(image.WriteBytes(noise.data(), 0x200000, 0x100000, error), 0x100000u);
  EXPECT_EQ(image.EndWrite(true), 0);
  return path;
}

// Gives an empty vector when the file cannot be opened.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  // An int, so that the end marker stays distinct from a data byte 0xFF.
  int c;
  while ((c = std::fgetc(f)) != EOF) data.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return data;
}

// Opening with wb empties the file first, so shorter data leaves no old tail behind. A failed
// ASSERT leaves this helper, not the test that called it.
void PutFile(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}

TEST(VerifyImage, DamageIsFoundWithTheBlockAndItsDiskRange) {
  const std::string path = MakeImage("verify-image.NDM");
  ImageCheckResult result;
  ASSERT_EQ(CheckImageFile(path, false, result), 0) << result.problem;
  EXPECT_EQ(result.blocks, 2u);
  // The text block was compressed; the noise block does not shrink and counts as uncompressed.
  EXPECT_EQ(result.compressedBlocks, 1u);
  EXPECT_EQ(result.blocksRead, 2u);
  // Kept in memory as the starting point of each damaged copy, since the file itself is
  // overwritten.
  const std::vector<uint8_t> good = FileBytes(path);
  // The last 512 bytes are the trailer, which holds the position of the index at byte 32. Byte 8
  // of an index entry is the position of its block in the file.
  const uint64_t indexOffset = Get64(good.data() + good.size() - 512 + 32);
  const uint64_t compressedAt = Get64(good.data() + indexOffset + 8);  // block 0 is the text
  // The compressed data is damaged in a full check, the index and the trailer in quick ones, so
  // quick mode must still examine both structures.
  struct Case {
    const char* name;
    uint64_t at;
    bool quick;
    std::string problem;
    bool block;
  } cases[] = {
      {"compressed data", compressedAt, false, "block 0 (disk bytes 0 to 1048576): does not decompress", true},
      // The flipped offset moves block 1 to 6 MiB of a 4 MiB disk: the range named is the one it claims.
      {"index disk offset", indexOffset + 32 + 2, true, "block 1 (disk bytes 6291456 to 7340032): index entry: "
                                                        "beyond the end of the disk", true},
      {"trailer version", good.size() - 512 + 16, true, "trailer: format version", false},
      {"trailer sector size", good.size() - 512 + 21, true, "trailer: sector size", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    // Flips one bit. In the index case the byte is the third of the disk offset in the second
    // 32-byte entry: 0x20 becomes 0x60, which turns 0x200000 into 0x600000, or 6291456.
    bad[c.at] ^= 0x40;
    PutFile(path, bad);
    EXPECT_EQ(CheckImageFile(path, c.quick, result), 1);
    // Compares the beginning only, as the message may go on with details.
    EXPECT_EQ(result.problem.compare(0, c.problem.size(), c.problem), 0) << result.problem;
    EXPECT_EQ(result.blockDamage, c.block);
  }
  // A file shorter than its trailer, and one cut inside its index.
  PutFile(path, std::vector<uint8_t>(good.begin(), good.begin() + 100));
  EXPECT_EQ(CheckImageFile(path, true, result), 1);
  // Takes off the 512-byte trailer and 18 bytes before it, so the file no longer ends in a
  // trailer.
  PutFile(path, std::vector<uint8_t>(good.begin(), good.end() - 530));
  EXPECT_EQ(CheckImageFile(path, true, result), 1);
  std::remove(path.c_str());
  // A file that does not exist must fail too, with any code other than 0.
  EXPECT_NE(CheckImageFile(path, true, result), 0);
}

}  // namespace
}  // namespace korv::test
