// SPDX-License-Identifier: GPL-3.0-or-later
// Clone jobs assembled the way the command line assembles them: a GPT source whose FAT partitions
// carry attribute bits or none, cloned onto a larger disk and then asked for the details image;
// and the size an image-only target gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/sourcedisk.h"
#include "engine/clfilediskobject.h"
#include "engine/jobassembly.h"
#include "engine/layout.h"
#include "engine/mbrgptformat.h"
#include "platform/crc32.h"
#include "platform/endian.h"
#include "tests/support/faultdisk.h"
#include "tests/support/logcapture.h"
#include "tests/support/memdisk.h"
#include "tests/unit/fat_testvolume.h"
#include "tests/unit/fault_rig.h"

namespace korv::test {
namespace {

constexpr uint64_t kDiskSectors = 80000;
constexpr uint32_t kArraySectors = 128 * 128 / 512;
constexpr uint64_t kRequiredAndNoAutomount = 0x8000000000000001ull;

struct GptPartition {
  uint64_t start, sectors, attributes;
  uint8_t tag;  // fills the type and unique GUIDs and names the partition
};

void Seal(uint8_t* header) {
  Put32(header + kGptHeaderCrc, 0);
  Put32(header + kGptHeaderCrc, Crc32(header, Get32(header + kGptHeaderSize)));
}

// A GPT disk as sgdisk writes it: protective MBR, header at LBA 1, array at LBA 2, backup array
// and header at the end. Every byte of the unused sectors before the first partition is marked
// so that a details image can be told apart from zeros.
void WriteGpt(MemDisk& d, const std::vector<GptPartition>& parts) {
  const uint64_t n = d.totalSectors;
  uint8_t* mbr = d.Sector(0);
  for (int i = 0; i < 440; ++i) mbr[i] = static_cast<uint8_t>(i * 5 + 1);
  std::memset(mbr + kMbrEntries, 0, 64);
  mbr[kMbrEntries + kEntType] = kTypeGptProtective;
  Put32(mbr + kMbrEntries + kEntStartLba, 1);
  Put32(mbr + kMbrEntries + kEntSectors, 0xFFFFFFFFu);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  std::vector<uint8_t> array(kArraySectors * 512, 0);
  for (size_t i = 0; i < parts.size(); ++i) {
    uint8_t* e = array.data() + i * 128;
    std::memset(e + kGptEntTypeGuid, 0x20 + parts[i].tag, 16);
    std::memset(e + kGptEntUniqueGuid, 0x90 + parts[i].tag, 16);
    Put64(e + kGptEntStartLba, parts[i].start);
    Put64(e + kGptEntEndLba, parts[i].start + parts[i].sectors - 1);
    Put64(e + kGptEntAttributes, parts[i].attributes);
    Put16(e + kGptEntName, 'V');
    Put16(e + kGptEntName + 2, static_cast<uint16_t>('0' + parts[i].tag));
  }
  std::memcpy(d.Sector(2), array.data(), array.size());
  std::memcpy(d.Sector(n - 1 - kArraySectors), array.data(), array.size());
  uint8_t* h = d.Sector(1);
  std::memset(h, 0, 512);
  std::memcpy(h, "EFI PART", 8);
  Put32(h + kGptRevision, 0x00010000);
  Put32(h + kGptHeaderSize, 92);
  Put64(h + kGptMyLba, 1);
  Put64(h + kGptAlternateLba, n - 1);
  Put64(h + kGptFirstUsableLba, 2 + kArraySectors);
  Put64(h + kGptLastUsableLba, n - 2 - kArraySectors);
  std::memset(h + kGptDiskGuid, 0x4D, 16);
  Put64(h + kGptEntryLba, 2);
  Put32(h + kGptEntryCount, 128);
  Put32(h + kGptEntrySize, 128);
  Put32(h + kGptArrayCrc, Crc32(array.data(), array.size()));
  Seal(h);
  uint8_t* b = d.Sector(n - 1);
  std::memcpy(b, h, 512);
  Put64(b + kGptMyLba, n - 1);
  Put64(b + kGptAlternateLba, 1);
  Put64(b + kGptEntryLba, n - 1 - kArraySectors);
  Seal(b);
}

// A FAT16 volume of `sectors` sectors with a folder and a few files, written at `start`.
// Returns the disk LBA of the first data sector of the file "DATA.BIN".
uint64_t WriteFat(MemDisk& d, uint64_t start, uint64_t sectors, uint32_t seed) {
  FatSpec spec;
  spec.kind = FatKind::k16;
  spec.sectorsPerCluster = 4;
  spec.totalSectors = sectors;
  spec.hiddenSectors = static_cast<uint32_t>(start);
  FatTestVolume v(spec);
  v.AddLabel("GPTFAT     ");
  FatTestVolume::Dir docs = v.AddFolder(FatTestVolume::kRoot, u"Documents", ShortName("DOCUME~1"));
  v.AddFile(docs, u"notes for the clone.txt", ShortName("NOTESF~1.TXT"), Pattern(3000, seed));
  const uint32_t data = v.AddFile(FatTestVolume::kRoot, u"", ShortName("DATA.BIN"), Pattern(70000, seed + 1));
  std::copy(v.image.begin(), v.image.end(), d.data.begin() + start * 512);
  return start + v.ClusterOffset(data) / 512;
}

// The files of the FAT volume at `start` of a disk image, read independently of the engine.
std::vector<FatItem> FatFiles(const std::vector<uint8_t>& disk, uint64_t start) {
  FatImageView view = ReadFatImage(disk, start * 512);
  EXPECT_TRUE(view.ok) << view.problem;
  std::vector<std::string> problems = CheckConsistency(view);
  EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems[0]);
  return view.items;
}

// A GPT source disk of two FAT16 partitions: the first without attribute bits (it may be
// resized), the second with attribute bits (it keeps its exact size).
struct GptJob {
  GptJob() : source(kDiskSectors) {
    parts = {{2048, 20480, 0, 1}, {24576, 20480, kRequiredAndNoAutomount, 2}};
    WriteGpt(source, parts);
    for (size_t i = 0; i < parts.size(); ++i)
      fileDataLba.push_back(WriteFat(source, parts[i].start, parts[i].sectors, static_cast<uint32_t>(10 * i + 3)));
    sourceRef = std::make_unique<DiskRef>(source);
    sourceRef->canWrite = false;
    LoadLayout(*sourceRef);
    drives = BuildPartitionList(*sourceRef);
  }
  ~GptJob() {
    job.reset();
    SetRunRootStep(nullptr);
    Aborted.store(false);
  }
  // Assembles the job onto a target disk of `targetSectors` sectors.
  bool Build(uint64_t targetSectors) {
    target = std::make_unique<MemDisk>(targetSectors);
    CloneJobInput input;
    input.sourceDisk = sourceRef.get();
    for (auto& d : drives) input.volumes.push_back(d.get());
    input.targetDisks.push_back(std::make_unique<DiskRef>(*target));
    input.rootStep = &root;
    input.leaveOutBase.resultFolder = u"/nonexistent-result-folder";
    job = CreateDiskProcess(input);
    return job != nullptr;
  }

  MemDisk source;
  std::vector<GptPartition> parts;
  std::vector<uint64_t> fileDataLba;
  std::unique_ptr<DiskRef> sourceRef;
  std::vector<std::unique_ptr<clFunDrive>> drives;
  std::unique_ptr<MemDisk> target;
  clStep root;
  std::unique_ptr<clDiskCloneProcess> job;
};

TEST(GptJob, AFatPartitionWithAttributeBitsKeepsItsExactSizeWhileTheOtherGrows) {
  GptJob g;
  ASSERT_EQ(g.sourceRef->layoutKind, kLayoutGpt);
  ASSERT_EQ(g.drives.size(), 2u);
  for (auto& d : g.drives) ASSERT_EQ(d->Kind(), kFsFat16);
  LogCapture log;
  ASSERT_TRUE(g.Build(2 * kDiskSectors)) << log.Dump();
  ASSERT_EQ(g.job->processes.size(), 2u);
  clDriveCloneProcess& resizable = *g.job->processes[0];
  clDriveCloneProcess& fixed = *g.job->processes[1];
  EXPECT_NE(resizable.minimumBytes, 0u);
  EXPECT_EQ(fixed.gptAttributes, kRequiredAndNoAutomount);
  EXPECT_EQ(fixed.minimumBytes, 0u);
  EXPECT_GT(resizable.target->geometry.totalSectors, g.parts[0].sectors);
  EXPECT_EQ(fixed.target->geometry.totalSectors, g.parts[1].sectors);

  SetRunRootStep(&g.root);
  ASSERT_TRUE(g.job->Run()) << log.Dump();
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();
  // The written table says the same, with the attribute bits kept; both volumes hold the files.
  MemDisk& t = *g.target;
  LoadLayout(t);
  ASSERT_EQ(t.layoutKind, kLayoutGpt);
  std::vector<UsedEntry> used = UsedLayoutEntries(t);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].startLba, 34u);
  EXPECT_EQ(used[0].sectors, resizable.target->geometry.totalSectors);
  EXPECT_EQ(used[1].startLba, 34 + used[0].sectors);
  EXPECT_EQ(used[1].sectors, g.parts[1].sectors);
  EXPECT_EQ(used[0].gptAttributes, 0u);
  EXPECT_EQ(used[1].gptAttributes, kRequiredAndNoAutomount);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::vector<FatItem> want = FatFiles(g.source.data, g.parts[i].start);
    std::vector<FatItem> got = FatFiles(t.data, used[i].startLba);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k].path, want[k].path);
      EXPECT_EQ(got[k].data, want[k].data);
    }
  }
}

bool ImageStores(clFileDiskObject& image, uint64_t lba) {
  for (const ImageIndexEntry& e : image.Index())
    if (lba * 512 >= e.diskOffset && lba * 512 < e.diskOffset + e.diskLength) return true;
  return false;
}

TEST(GptJob, TheDetailsImageHoldsBothGptHeadersAndBothEntryArrays) {
  GptJob g;
  ASSERT_TRUE(g.Build(2 * kDiskSectors));
  SetRunRootStep(&g.root);
  ASSERT_TRUE(g.job->Run());
  SetRunRootStep(nullptr);
  // As after a metadata read that failed.
  g.job->source->detailsWanted = true;
  char dir[] = "/tmp/korv-detailsXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/Korvanthel.NDM";
  g.job->WriteDetailsImage(path);
  clFileDiskObject details;
  ASSERT_EQ(details.OpenRead(path), 0);
  EXPECT_EQ(details.totalSectors, kDiskSectors);
  const uint64_t n = kDiskSectors;
  std::vector<std::pair<const char*, uint64_t>> stored = {
      {"protective MBR", 0}, {"primary header", 1}, {"backup header", n - 1},
      {"boot sector 1", g.parts[0].start}, {"boot sector 2", g.parts[1].start}};
  for (uint64_t l = 0; l < kArraySectors; ++l) {
    stored.push_back({"primary array", 2 + l});
    stored.push_back({"backup array", n - 1 - kArraySectors + l});
  }
  for (const auto& [what, lba] : stored) EXPECT_TRUE(ImageStores(details, lba)) << what << " at " << lba;
  // No file data, and nothing between the arrays and the first partition.
  for (uint64_t lba : {g.fileDataLba[0], g.fileDataLba[1], uint64_t{2 + kArraySectors}, n - 2 - kArraySectors})
    EXPECT_FALSE(ImageStores(details, lba)) << lba;
  // What it stores equals the source.
  std::vector<uint8_t> sector(512);
  for (const ImageIndexEntry& e : details.Index())
    for (uint64_t off = e.diskOffset; off < e.diskOffset + e.diskLength; off += 512) {
      ASSERT_EQ(details.ReadAll(sector.data(), off, 512), 0);
      ASSERT_EQ(0, std::memcmp(sector.data(), g.source.data.data() + off, 512)) << off / 512;
    }
  std::remove(path.c_str());
  ::rmdir(dir);
}

// An image-only target is as large as the minimum sizes of the copied partitions plus 8 MiB plus
// 1 % of the source disk, but never larger than the source disk, unless the new layout does not
// fit that: then it gets the minimum sizes plus 8 MiB (what every target needs).
TEST(ImageOnlyTarget, SizeIsTheMinimumsPlus8MiBPlusOnePercentAtMostTheSource) {
  struct Case {
    const char* what;
    uint64_t diskSectors;
    std::vector<PartSpec> parts;
    bool capped;
    bool grown;
  } cases[] = {
      {"raw and FAT on a large disk", 200000, {{PartContent::kRaw, 2048, 20000}, {PartContent::kFat16, 30000, 20480}},
       false, false},
      {"raw only, 1 % is large", 300000, {{PartContent::kRaw, 2048, 4000}}, false, false},
      {"raw filling the disk", 40000, {{PartContent::kRaw, 2048, 30000}}, true, false},
      // The partition moves to LBA 4096 and keeps its size: a source-sized image cannot hold it.
      {"raw up to the last sector", 40000, {{PartContent::kRaw, 2048, 40000 - 2048}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobRig rig(c.diskSectors, c.parts);
    rig.UseImage(true);
    uint64_t minimums = 0;
    for (auto& d : rig.drives) minimums += d->MinimumCopySize();
    const uint64_t formula = (minimums + 8 * 1024 * 1024 + 511) / 512 + c.diskSectors / 100;
    ASSERT_EQ(formula > c.diskSectors, c.capped) << formula;
    const uint64_t want = c.grown ? (minimums + 8 * 1024 * 1024 + 511) / 512 : std::min(formula, c.diskSectors);
    ASSERT_TRUE(rig.Build());
    EXPECT_EQ(rig.job->target->totalSectors, want);
    ASSERT_TRUE(rig.Run());
    clFileDiskObject image;
    ASSERT_EQ(image.OpenRead(rig.ImagePath()), 0);
    EXPECT_EQ(image.totalSectors, want);
    for (size_t j = 0; j < rig.parts.size(); ++j)
      EXPECT_LE(rig.parts[j].targetStart + rig.parts[j].targetSectors, want) << j;
  }
}

}  // namespace
}  // namespace korv::test
