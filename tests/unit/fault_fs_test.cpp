// SPDX-License-Identifier: GPL-3.0-or-later
// Faults injected under a whole clone job of a disk holding a raw, a FAT16 and an NTFS partition,
// written to a target disk and an image: unreadable file-system structures (FAT, root, folders,
// MFT records, index records), unreadable file data, failing target writes, short transfers.
// Each case states the exact error lines; the partitions not hit arrive intact; a damaged
// metadata read asks for the details image, which then holds the tables and metadata that were
// read and no file data; nothing is written outside the target partitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine/clfilediskobject.h"
#include "engine/heldwrites.h"
#include "engine/ntfs/ntfsvolumereader.h"
#include "platform/utf16.h"
#include "tests/support/logcapture.h"
#include "tests/unit/fat_testvolume.h"
#include "tests/unit/fault_rig.h"

namespace korv::test {
namespace {

constexpr const char* kIo = ", Error(1117) The request could not be performed because of an I/O device error.";
constexpr size_t kRaw = 0, kFat = 1, kNtfs = 2;

struct FsRig : JobRig {
  FsRig()
      : JobRig(20480, {{PartContent::kRaw, 2048, 2000}, {PartContent::kFat16, 4096, 6144}, {PartContent::kNtfs, 10240, 8192}}) {
    AddTarget(24576);
    UseImage(true);
  }
  // The target write that a fault hits (set by the cases that fail a target write).
  uint64_t writeLba = 0, writeCount = 0;
};

// Where a clean run puts a source sector of partition j on the target: the target LBA, and the
// write (LBA and count) that carries it.
struct Landing {
  uint64_t lba = 0, writeLba = 0, writeCount = 0;
};
Landing WhereItLands(uint64_t sourceLba, size_t j) {
  FsRig probe;
  Landing out;
  // The write a file's copy makes on its own: a held write that fails is written again piece by
  // piece, and the failing piece's write is the one named.
  SetHeldWritesEnabled(false);
  const bool ran = probe.Build() && probe.Run();
  SetHeldWritesEnabled(true);
  if (!ran) return out;
  const MemDisk& t = *probe.targets[0];
  const PartFacts& f = probe.parts[j];
  for (uint64_t l = f.targetStart + 1; l < f.targetStart + f.targetSectors; ++l)
    if (std::memcmp(t.data.data() + l * 512, probe.source.data.data() + sourceLba * 512, 512) == 0) {
      out.lba = l;
      break;
    }
  for (auto [off, len] : t.writes)
    if (out.lba * 512 >= off && out.lba * 512 < off + len) {
      out.writeLba = off / 512;
      out.writeCount = len / 512;
    }
  return out;
}
void FailTargetWriteOf(FsRig& r, uint64_t sourceLba, size_t j) {
  Landing l = WhereItLands(sourceLba, j);
  r.targets[0]->failWriteLbas = {l.lba};
  r.writeLba = l.writeLba;
  r.writeCount = l.writeCount;
}
std::string TargetWriteFail(const FsRig& r) {
  return "** Target Disk [0] Write fail, LBA=[" + std::to_string(r.writeLba) + "], Count=[" +
         std::to_string(r.writeCount) + "]" + kIo;
}
std::string Line(const char* text) { return std::string("** ") + text + kIo; }
std::string PathLine(const char* path, const char* text) {
  return std::string("** [") + path + "] -" + text + (kIo + 1);  // the path form has no comma
}

// Every file of an NTFS volume: path -> content of the unnamed stream ("\dir\" for folders).
using Tree = std::map<std::u16string, std::vector<uint8_t>>;
void WalkNtfs(clNtfsVolumeReader& r, const std::u16string& folder, Tree& out) {
  std::vector<VolumeDirItem> items;
  if (r.ListFolder(folder, items) != 0) return;
  for (const VolumeDirItem& it : items) {
    if (it.name.size() && it.name[0] == u'$') continue;
    std::u16string path = folder + (folder == u"\\" ? u"" : u"\\") + it.name;
    if (it.IsFolder()) {
      out[path + u"\\"] = {};
      WalkNtfs(r, path, out);
      continue;
    }
    uint64_t record = 0;
    std::vector<uint8_t> data;
    if (r.FindPath(path, record) == 0 && r.ReadFileData(record, u"", data) == 0) out[path] = std::move(data);
  }
}
Tree NtfsTree(MemDisk& disk, uint64_t start, uint64_t sectors) {
  MemDiskView view(disk, start, sectors, true);
  int error = 0;
  Tree t;
  auto reader = clNtfsVolumeReader::Open(view, error);
  if (reader) WalkNtfs(*reader, u"\\", t);
  return t;
}
Tree FatTree(const MemDisk& disk, uint64_t start) {
  Tree t;
  FatImageView v = ReadFatImage(disk.data, start * 512);
  if (!v.ok) return t;
  for (const FatItem& it : v.items) t[it.path + ((it.attributes & 0x10) ? u"\\" : u"")] = it.data;
  return t;
}
Tree SourceTree(JobRig& rig, size_t j) {
  return j == kFat ? FatTree(rig.source, rig.parts[j].start)
                   : NtfsTree(rig.source, rig.parts[j].start, rig.parts[j].sectors);
}
Tree TargetTree(JobRig& rig, size_t j) {
  return j == kFat ? FatTree(*rig.targets[0], rig.parts[j].targetStart)
                   : NtfsTree(*rig.targets[0], rig.parts[j].targetStart, rig.parts[j].targetSectors);
}

// LBAs the image file stores (whole sectors of its index entries).
bool ImageStores(clFileDiskObject& image, uint64_t lba) {
  for (const ImageIndexEntry& e : image.Index())
    if (lba * 512 >= e.diskOffset && lba * 512 < e.diskOffset + e.diskLength) return true;
  return false;
}

struct FsFault {
  const char* what;
  std::function<void(FsRig&)> inject;
  std::function<std::vector<std::string>(const FsRig&)> errors;  // exact, in order
  bool runResult;
  int failedPart;                       // -1: none; else its target keeps no boot sector
  std::vector<std::u16string> missing;  // entries of the hit partition that do not arrive
  // The details image is written, and holds the FAT root directory and the MFT's first records.
  struct {
    bool written, fatRoot, mft;
  } details;
  // Error lines after the expected ones must each match this (empty: there are none).
  std::string moreLines = {};
};
void PrintTo(const FsFault& f, std::ostream* os) { *os << f.what; }

std::vector<FsFault> FsFaults() {
  using L = std::vector<std::string>;
  return {
      {"FAT unreadable",
       [](FsRig& r) { r.source.failReadLbas = {r.parts[kFat].fatLba + 1}; },
       [](const FsRig&) { return L{Line("FAT16 load FAT fail")}; }, true, static_cast<int>(kFat), {}, {true, false, true}},
      {"FAT root directory unreadable",
       [](FsRig& r) { r.source.failReadLbas = {r.parts[kFat].rootLba + 2}; },
       [](const FsRig&) { return L{Line("FatLoadRoot - Read [16384] Bytes fail fail"), Line("FAT16 load ROOT fail")}; },
       true, static_cast<int>(kFat), {}, {true, false, true}},
      {"FAT folder unreadable",
       [](FsRig& r) { r.source.failReadLbas = {r.parts[kFat].folderLba}; },
       [](const FsRig&) {
         return L{Line("LoadClusterListData - read fail"), "** [\\Documents\\] -Source FDT buffer fail"};
       },
       true, -1, {u"\\Documents\\"}, {true, true, true}},
      {"FAT file data unreadable",
       [](FsRig& r) { r.source.failReadLbas = {r.parts[kFat].fileDataLba}; },
       [](const FsRig&) {
         return L{Line("CopySectors read fail"), Line("FatCopyClusterList fail - CopySectors fail"),
                  PathLine("\\root file.bin", "Copy fail")};
       },
       true, -1, {u"\\root file.bin"}, {false, false, false}},
      {"NTFS file record unreadable",
       [](FsRig& r) { r.source.failReadLbas = {r.parts[kNtfs].mftLba}; },
       [](const FsRig&) {
         // The whole MFT cannot be held: records are then read one by one and only the
         // unreadable one is lost.
         return L{Line("LoadClusterListData - read fail"), Line("NTFS LoadMft - Load DATA fail"),
                  Line("NTFS read FileRecord fail - read sectors fail"),
                  Line("NTFS read FileRecords - read base FileRecord fail"),
                  PathLine("\\Docs\\big.bin", "NTFS CloneIndexDirItem - ReadFileRecords fail")};
       },
       // The MFT cannot be read whole for the details image either.
       true, -1, {u"\\Docs\\big.bin"}, {true, true, false}},
      {"NTFS index record unreadable",
       [](FsRig& r) { r.source.failReadLbas = {r.parts[kNtfs].indexLba}; },
       [](const FsRig&) {
         return L{Line("NonResidentAttributeLoad - read ListSectors fail"), Line("NTFS Read IndexData - IndexAlloc load fail"),
                  PathLine("\\Docs\\", "NTFS CloneFolder - ReadIndexData fail")};
       },
       // The folder stays, empty.
       true, -1, {u"\\Docs\\big.bin", u"\\Docs\\other.bin"}, {true, true, true}},
      {"NTFS file data unreadable",
       [](FsRig& r) { r.source.failReadLbas = {r.parts[kNtfs].fileDataLba}; },
       [](const FsRig&) {
         return L{Line("CopySectors read fail"), Line("CopyClusterList fail - CopySectors fail"),
                  Line("NTFS CopyNonResidentAttribute - Copy ClusterList fail"),
                  Line("NTFS CopyAttributeNormal - Copy NonResidentAttribute fail"), Line("NTFS copy FileRecord - copy fail"),
                  Line("NTFS copy Base FileRecord fail"), PathLine("\\Docs\\big.bin", "NTFS Clone File fail")};
       },
       true, -1, {u"\\Docs\\big.bin"}, {false, false, false}},
      {"short transfers everywhere",
       [](FsRig& r) {
         r.source.maxTransfer = 1000;
         r.targets[0]->maxTransfer = 3 * 512 + 1;
       },
       [](const FsRig&) { return L{}; }, true, -1, {}, {false, false, false}},
      {"target write of FAT file data fails",
       [](FsRig& r) { FailTargetWriteOf(r, r.parts[kFat].fileDataLba, kFat); },
       [](const FsRig& r) {
         return L{TargetWriteFail(r), Line("CopySectors write fail"), Line("FatCopyClusterList fail - CopySectors fail"),
                  PathLine("\\root file.bin", "Copy fail")};
       },
       // The clusters of a dropped file are handed to the next file, which meets the same
       // failing sector: each later file fails the same way.
       false, -1, {}, {false, false, false},
       R"(\*\* ((Target Disk \[0\] Write fail, LBA=\[\d+\], Count=\[\d+\]|CopySectors write fail|)"
       R"(FatCopyClusterList fail - CopySectors fail),|\[\\[^\]]+\] -Copy fail) Error\(1117\) .*)"},
      {"target write of NTFS file data fails",
       [](FsRig& r) { FailTargetWriteOf(r, r.parts[kNtfs].fileDataLba, kNtfs); },
       [](const FsRig& r) {
         return L{TargetWriteFail(r), Line("CopySectors write fail"), Line("CopyClusterList fail - CopySectors fail"),
                  Line("NTFS CopyNonResidentAttribute - Copy ClusterList fail"),
                  Line("NTFS CopyAttributeNormal - Copy NonResidentAttribute fail"), Line("NTFS copy FileRecord - copy fail"),
                  Line("NTFS copy Base FileRecord fail"), PathLine("\\Docs\\big.bin", "NTFS Clone File fail")};
       },
       false, -1, {}, {false, false, false}},
  };
}

class FsFaultTable : public ::testing::TestWithParam<FsFault> {};

TEST_P(FsFaultTable, ErrorLinesIsolationAndDetailsImage) {
  const FsFault& c = GetParam();
  FsRig rig;
  {
    LogCapture build;
    ASSERT_TRUE(rig.Build()) << build.Dump();
  }
  ASSERT_NE(rig.parts[kFat].fileDataLba, 0u);
  ASSERT_NE(rig.parts[kNtfs].fileDataLba, 0u);
  const Tree fatSource = SourceTree(rig, kFat), ntfsSource = SourceTree(rig, kNtfs);
  ASSERT_FALSE(fatSource.empty());
  ASSERT_FALSE(ntfsSource.empty());
  c.inject(rig);
  LogCapture log;
  EXPECT_EQ(rig.Run(), c.runResult) << log.Dump();
  const std::vector<std::string> want = c.errors(rig), got = log.Errors();
  if (c.moreLines.empty()) {
    EXPECT_EQ(got, want) << log.Dump();
  } else {
    ASSERT_GE(got.size(), want.size()) << log.Dump();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want) << log.Dump();
    for (size_t i = want.size(); i < got.size(); ++i) EXPECT_TRUE(std::regex_match(got[i], std::regex(c.moreLines))) << got[i];
  }

  MemDisk& t = *rig.targets[0];
  EXPECT_TRUE(t.WritesInside(rig.AllowedWrites()));
  EXPECT_EQ(t.endWriteCalls, 1);
  EXPECT_EQ(t.lastEndWriteSuccess, c.runResult);
  EXPECT_EQ(FileExists(rig.ImagePath()), c.runResult);
  if (c.runResult) {
    EXPECT_TRUE(rig.RawCopied(t, kRaw));
    for (size_t j : {kFat, kNtfs}) {
      SCOPED_TRACE(j);
      if (static_cast<int>(j) == c.failedPart) {
        EXPECT_TRUE(rig.FirstSectorZero(t, j));
        continue;
      }
      // Everything arrives but the entries the fault hit (and what lies below them).
      Tree want = j == kFat ? fatSource : ntfsSource;
      for (const std::u16string& m : c.missing)
        for (auto it = want.begin(); it != want.end();)
          it = it->first.compare(0, m.size(), m) == 0 ? want.erase(it) : std::next(it);
      if (j == kFat) {
        // Dropped entries leave no lost or cross-linked clusters behind.
        std::vector<std::string> problems = CheckConsistency(ReadFatImage(t.data, rig.parts[j].targetStart * 512));
        EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems[0]);
      }
      Tree got = TargetTree(rig, j);
      EXPECT_EQ(got.size(), want.size());
      for (const auto& [path, data] : want) {
        auto g = got.find(path);
        ASSERT_TRUE(g != got.end()) << Utf16ToUtf8(path);
        EXPECT_TRUE(g->second == data) << Utf16ToUtf8(path);
      }
    }
  }

  EXPECT_EQ(FileExists(rig.DetailsPath()), c.details.written);
  if (FileExists(rig.DetailsPath())) {
    clFileDiskObject details;
    ASSERT_EQ(details.OpenRead(rig.DetailsPath()), 0);
    EXPECT_EQ(details.totalSectors, rig.source.totalSectors);
    // The table, every partition's boot sector and the file systems' tables ...
    for (uint64_t lba : {uint64_t{0}, rig.parts[kRaw].start, rig.parts[kFat].start, rig.parts[kNtfs].start})
      EXPECT_TRUE(ImageStores(details, lba)) << lba;
    EXPECT_EQ(ImageStores(details, rig.parts[kFat].rootLba), c.details.fatRoot);
    EXPECT_EQ(ImageStores(details, rig.parts[kNtfs].mftLba - 2), c.details.mft);
    // ... but no file data and nothing of a raw partition beyond its first sector.
    for (uint64_t lba : {rig.parts[kRaw].start + 1, rig.parts[kFat].fileDataLba, rig.parts[kNtfs].fileDataLba})
      EXPECT_FALSE(ImageStores(details, lba)) << lba;
    // What it stores equals the source.
    std::vector<uint8_t> sector(512);
    for (const ImageIndexEntry& e : details.Index())
      for (uint64_t off = e.diskOffset; off < e.diskOffset + e.diskLength; off += 512) {
        ASSERT_EQ(details.ReadAll(sector.data(), off, 512), 0);
        ASSERT_EQ(0, std::memcmp(sector.data(), rig.source.data.data() + off, 512)) << off / 512;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FsFaultTable, ::testing::ValuesIn(FsFaults()),
                         [](const ::testing::TestParamInfo<FsFault>& i) {
                           std::string n;
                           for (const char* p = i.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

}  // namespace
}  // namespace korv::test
