// SPDX-License-Identifier: GPL-3.0-or-later
// The FAT folder clone end to end on in-memory disks: tree, content, layout and boot sector of
// the rebuilt volume, and the behaviour on damaged sources, failing devices, a full target and
// cancel. The target is checked with the test's own FAT reader (tests/unit/fat_testvolume.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/clclonesourcedisk.h"
#include "engine/clclonesourcedrive.h"
#include "engine/cldiskdriveobject.h"
#include "engine/cldrivecloneprocess.h"
#include "engine/clstep.h"
#include "engine/fat/clcustomfatdrivefoldersclone.h"
#include "engine/sourcevolume.h"
#include "platform/endian.h"
#include "platform/utf16.h"
#include "tests/support/logcapture.h"
#include "tests/support/memdisk.h"
#include "tests/unit/fat_testvolume.h"

namespace korv::test {
namespace {

class FakeVolume : public clSourceVolume {
 public:
  FakeVolume(clCustomDiskObject& disk, uint64_t offset, uint64_t length, FsKind kind)
      : disk_(disk), offset_(offset), length_(length), kind_(kind) {}
  uint64_t ByteOffset() const override { return offset_; }
  uint64_t ByteLength() const override { return length_; }
  char DriveLetter() const override { return 0; }
  FsKind Kind() const override { return kind_; }
  // Offsets count from the start of the volume, so the volume's place on the disk is added. Reads
  // go straight to the test's disk and meet the failures set there.
  int DriveRead(void* buffer, uint64_t offset, uint32_t count) override {
    return disk_.ReadAll(buffer, offset_ + offset, count);
  }
  // No volume handle in these tests; the source's data comes from the disk object.
  bool VolumeHandleOpen() const override { return false; }
  bool HasSelection() const override { return true; }
  int Mark() const override { return kMarkIncluded; }
  std::vector<std::u16string> ExcludedPaths() const override { return {}; }
  uint64_t MinimumCopySize() override { return 0; }
  uint64_t MinimumCopySizeWithoutSystemFiles() override { return 0; }

 private:
  clCustomDiskObject& disk_;
  uint64_t offset_, length_;
  FsKind kind_;
};

// A target disk that cancels the run after a number of writes.
class CancellingDisk : public MemDisk {
 public:
  using MemDisk::MemDisk;
  uint32_t WriteBytes(const void* buffer, uint64_t byteOffset, uint32_t length, int& error) override {
    // writeCalls + 1 is the number of the write under way. The cancel is raised before it, but the
    // write still goes through, as a request already sent to a device would.
    if (cancelAfterWrites != 0 && writeCalls + 1 >= cancelAfterWrites && root) root->CancelStep();
    return MemDisk::WriteBytes(buffer, byteOffset, length, error);
  }
  uint64_t cancelAfterWrites = 0;
  clStep* root = nullptr;
};

FsKind KindOf(FatKind k) { return k == FatKind::k12 ? kFsFat12 : k == FatKind::k16 ? kFsFat16 : kFsFat32; }

// One partition clone: source volume at sourceStart, target partition at targetStart.
struct Rig {
  // Both disks go on for 16 sectors behind the partition, so a write past its end lands on the
  // disk, where WritesInside can see it, and does not fail for the disk's size.
  Rig(const FatTestVolume& volume, uint64_t targetSectors, uint64_t targetStartLba = 2048,
      uint64_t sourceStartLba = 63)
      : sourceStart(sourceStartLba),
        targetStart(targetStartLba),
        sourceDisk(sourceStartLba + volume.spec.totalSectors + 16),
        targetDisk(targetStartLba + targetSectors + 16) {
    // The image sits at sourceStart and not at sector 0, so a read that forgets the partition's
    // start gets the wrong bytes.
    std::copy(volume.image.begin(), volume.image.end(), sourceDisk.data.begin() + sourceStart * 512);
    proxy = std::make_unique<clCloneSourceDisk>(&sourceDisk);
    fake = std::make_unique<FakeVolume>(sourceDisk, sourceStart * 512, volume.spec.totalSectors * 512,
                                        KindOf(volume.spec.kind));
    process = std::make_unique<clDriveCloneProcess>();
    process->step = std::make_unique<clStep>(&root);
    process->source = std::make_unique<clCloneSourceDrive>();
    clCloneSourceDrive& s = *process->source;
    s.canRead = true;
    s.disk = proxy.get();
    s.volume = fake.get();
    s.geometry.bytesPerSector = 512;
    s.geometry.totalSectors = volume.spec.totalSectors;
    s.partitionStart = sourceStart;
    s.fsKind = KindOf(volume.spec.kind);
    process->target = std::make_unique<clDiskDriveObject>(&targetDisk);
    clDiskDriveObject& t = *process->target;
    t.canRead = t.canWrite = true;
    t.geometry.bytesPerSector = 512;
    t.geometry.totalSectors = targetSectors;
    t.partitionStart = targetStart;
    // Done bytes are dropped while a total is zero, so a token total of 1 is needed for the
    // counters to run.
    process->step->AddReadTotal(1);
    process->step->AddWriteTotal(1);
    Aborted = false;
    // Cancelling goes through this root, which the clone reaches by the global pointer. A second
    // Rig in the same test takes the pointer over.
    SetRunRootStep(&root);
  }
  ~Rig() {
    // The strategy was built on process, so it goes first. The global pointer must be cleared
    // before root is destroyed.
    strategy.reset();
    SetRunRootStep(nullptr);
    Aborted = false;
  }

  // The boot data has to be read before the strategy is chosen, because the choice follows it.
  // Returns null when reading fails, when no strategy fits and when the one made is not a FAT
  // folder clone.
  clCustomFatDriveFoldersClone* Create() {
    if (process->CloneProcessReadBootData() != 0) return nullptr;
    strategy = CreateDriveClone(process.get());
    return dynamic_cast<clCustomFatDriveFoldersClone*>(strategy.get());
  }
  // Creates the strategy if the test has not done so; one that exists is used again, so a test can
  // set failures between Create and Clone. -999 is kept apart from the clone's own codes.
  int Clone() {
    if (!strategy && !Create()) return -999;
    return strategy->Clone();
  }
  FatImageView Target() const { return ReadFatImage(targetDisk.data, targetStart * 512); }
  // lba counts from the start of the target partition.
  const uint8_t* TargetSector(uint64_t lba) const { return targetDisk.data.data() + (targetStart + lba) * 512; }

  uint64_t sourceStart, targetStart;
  MemDisk sourceDisk;
  CancellingDisk targetDisk;
  std::unique_ptr<clCloneSourceDisk> proxy;
  std::unique_ptr<FakeVolume> fake;
  clStep root;
  std::unique_ptr<clDriveCloneProcess> process;
  std::unique_ptr<clCustomDriveClone> strategy;
};

std::string Narrow(const std::u16string& s) { return Utf16ToUtf8(s); }

bool Under(const std::u16string& path, const std::u16string& prefix) {
  // The character after the prefix must be a backslash, so \BIG covers \BIG\F1.DAT but not
  // \BIGGER.
  return path == prefix || (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                            path[prefix.size()] == u'\\');
}

// The target's tree equals the source's without the left-out paths (and what is under them):
// names, attributes, sizes, time stamps and content, in entry order.
void ExpectSameTree(const FatImageView& source, const FatImageView& target, const std::vector<std::u16string>& leftOut) {
  ASSERT_TRUE(source.ok) << source.problem;
  ASSERT_TRUE(target.ok) << target.problem;
  std::vector<const FatItem*> want;
  for (const FatItem& it : source.items) {
    bool skip = false;
    for (const auto& l : leftOut) skip = skip || Under(it.path, l);
    if (!skip) want.push_back(&it);
  }
  // The counts are compared first and end the helper on a mismatch, because the loop uses the same
  // index in both lists.
  ASSERT_EQ(target.items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const FatItem& s = *want[i];
    const FatItem& t = target.items[i];
    EXPECT_EQ(Narrow(t.path), Narrow(s.path));
    EXPECT_EQ(t.attributes, s.attributes) << Narrow(s.path);
    EXPECT_EQ(t.size, s.size) << Narrow(s.path);
    EXPECT_EQ(t.times, s.times) << Narrow(s.path);
    // Compared inside EXPECT_TRUE so that a difference does not print whole files.
    EXPECT_TRUE(t.data == s.data) << Narrow(s.path);
  }
  EXPECT_EQ(target.label, source.label);
}

// Depth-first layout: the root (FAT32), then each directory's files in entry order, then each of
// its folders with its own subtree; all chains together are clusters 2, 3, 4, ... with no gap.
void ExpectDepthFirstLayout(const FatImageView& v) {
  std::map<std::u16string, std::vector<const FatItem*>> children;
  // Grouped by parent path. \A.BIN has its last backslash at 0, so entries of the root get the
  // empty key the walk starts with.
  for (const FatItem& it : v.items) children[it.path.substr(0, it.path.rfind(u'\\'))].push_back(&it);
  std::vector<uint32_t> order(v.rootChain.begin(), v.rootChain.end());
  // Each folder is gone through twice, files first and then sub-folders, and a sub-folder's
  // clusters come right before its own files. The std::function is captured by reference so that
  // it can call itself.
  std::function<void(const std::u16string&)> walk = [&](const std::u16string& dir) {
    for (const FatItem* it : children[dir])
      if (!(it->attributes & 0x10)) order.insert(order.end(), it->chain.begin(), it->chain.end());
    for (const FatItem* it : children[dir])
      if (it->attributes & 0x10) {
        order.insert(order.end(), it->chain.begin(), it->chain.end());
        walk(it->path);
      }
  };
  walk(u"");
  // Data clusters are numbered from 2, so position i must hold cluster i + 2.
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i + 2) << "cluster order at " << i;
  // Everything after the last allocation is free.
  for (size_t c = order.size() + 2; c < v.clusterCount + 2; ++c) ASSERT_EQ(v.fat[c], 0u) << c;
}

// A source that exercises the walk: label, long and non-ASCII names, a fragmented file, deleted
// entries, empty files, exact cluster multiples, attributes, the always-left-out names, a folder
// of many clusters, an empty folder and one whose entries were all deleted.
FatTestVolume RichVolume(FatKind kind) {
  FatSpec spec;
  spec.kind = kind;
  // The kind follows from the number of clusters: 8000 / 2 stays below 4085 for FAT12, 20000 / 4
  // lies between 4085 and 65525 for FAT16, and 70000 single-sector clusters, less the tables, stay
  // above 65525 for FAT32.
  switch (kind) {
    case FatKind::k12: spec.sectorsPerCluster = 2; spec.rootEntries = 224; spec.totalSectors = 8000; break;
    case FatKind::k16: spec.sectorsPerCluster = 4; spec.rootEntries = 512; spec.totalSectors = 20000; break;
    case FatKind::k32: spec.sectorsPerCluster = 1; spec.totalSectors = 70000; break;
  }
  FatTestVolume v(spec);
  const uint32_t bpc = spec.sectorsPerCluster * 512;
  using V = FatTestVolume;
  using D = FatTestVolume::Dir;
  v.AddLabel("MYVOLUME");
  v.AddFile(V::kRoot, u"Read Me First.txt", ShortName("README~1.TXT"), Pattern(3000, 1));
  // Interleaved writes, then the middle file deleted: FRAG.BIN is fragmented.
  std::vector<uint32_t> a = v.Take(2), b = v.Take(2), c = v.Take(3);
  std::vector<uint32_t> frag = a;
  frag.insert(frag.end(), c.begin(), c.end());
  v.AddFile(V::kRoot, u"", ShortName("GAP.BIN"), Pattern(2 * bpc, 2), 0x20, b);
  v.AddFile(V::kRoot, u"Fragmented data.bin", ShortName("FRAGME~1.BIN"), Pattern(4 * bpc + 17, 3), 0x20, frag);
  v.Delete(V::kRoot, ShortName("GAP.BIN"));
  v.AddFile(V::kRoot, u"", ShortName("EMPTY.TXT"), {});
  // Exactly two clusters, so a rounding error would show as a third.
  v.AddFile(V::kRoot, u"", ShortName("EXACT.BIN"), Pattern(2 * bpc, 4));
  v.AddFile(V::kRoot, u"", ShortName("PAGEFILE.SYS"), Pattern(1000, 5), 0x26);
  // Hidden and system like the paging files, but with an ordinary name: it has to be copied, as
  // the name decides and not the attributes.
  v.AddFile(V::kRoot, u"", ShortName("ATTRS.DAT"), Pattern(10, 6), 0x27);
  D docs = v.AddFolder(V::kRoot, u"My Documents", ShortName("MYDOCU~1"));
  v.AddFile(docs, u"Grüße aus Köln.txt", ShortName("GRE~1.TXT"), Pattern(bpc + 1, 7));
  v.AddFile(docs, u"日本語.doc", ShortName("___~1.DOC"), Pattern(77, 8));
  D sub = v.AddFolder(docs, u"", ShortName("SUB"));
  v.AddFile(sub, u"deep file with a rather long name that takes several entries.bin", ShortName("DEEPFI~1.BIN"),
            Pattern(5 * bpc - 3, 9));
  v.AddFile(docs, u"", ShortName("LAST.TXT"), Pattern(bpc * 3, 10));
  D big = v.AddFolder(V::kRoot, u"", ShortName("BIG"));
  // An 18-character name takes two long-name entries and a short one. 60 files and the two dot
  // entries make 182 * 32 = 5824 bytes of folder, which is 6, 3 or 12 clusters for the three
  // kinds.
  for (int i = 0; i < 60; ++i) {
    std::string n = "F" + std::to_string(i);
    v.AddFile(big, u"file number " + Utf8ToUtf16(std::to_string(i)) + u".dat", ShortName(n + ".DAT"),
              Pattern(100 + i * 37, 100 + i));
  }
  D users = v.AddFolder(V::kRoot, u"Users", ShortName("USERS"));
  D bob = v.AddFolder(users, u"Bob", ShortName("BOB"));
  D appData = v.AddFolder(bob, u"AppData", ShortName("APPDATA"));
  D local = v.AddFolder(appData, u"Local", ShortName("LOCAL"));
  // Temp is left out while KEEP.TXT beside it stays, so the rule has to match the whole path.
  D temp = v.AddFolder(local, u"Temp", ShortName("TEMP"));
  v.AddFile(temp, u"", ShortName("JUNK.TMP"), Pattern(3000, 11));
  v.AddFile(local, u"", ShortName("KEEP.TXT"), Pattern(300, 12));
  D recycler = v.AddFolder(V::kRoot, u"$RECYCLE.BIN", ShortName("$RECYCLE.BIN"));
  v.AddFile(recycler, u"", ShortName("OLD.TXT"), Pattern(50, 13));
  v.AddFolder(V::kRoot, u"", ShortName("EMPTYDIR"));
  // The folder keeps its slots but has no live entry, and it must still appear on the target as an
  // empty folder.
  D gone = v.AddFolder(V::kRoot, u"", ShortName("GONE"));
  v.AddFile(gone, u"", ShortName("X.TXT"), Pattern(10, 14));
  v.Delete(gone, ShortName("X.TXT"));
  v.AddFile(V::kRoot, u"", ShortName("HIBERFIL.SYS"), Pattern(700, 15), 0x26);
  v.AddFile(V::kRoot, u"", ShortName("ZLAST.BIN"), Pattern(bpc * 2 + 5, 16));
  return v;
}

const std::vector<std::u16string> kAlwaysLeftOut = {u"\\PAGEFILE.SYS", u"\\HIBERFIL.SYS", u"\\$RECYCLE.BIN",
                                                   u"\\Users\\Bob\\AppData\\Local\\Temp"};

struct CloneCase {
  const char* what;
  FatKind kind;
  double sizeFactor;   // target partition size / source size
  uint64_t targetStart;
  uint32_t expectCluster;  // 0: do not check
};

class FatCloneTable : public ::testing::TestWithParam<CloneCase> {};

TEST_P(FatCloneTable, RebuildsAnUnfragmentedCopy) {
  const CloneCase& c = GetParam();
  FatTestVolume v = RichVolume(c.kind);
  const FatImageView source = ReadFatImage(v.image, 0);
  ASSERT_TRUE(source.ok) << source.problem;
  ASSERT_EQ(static_cast<int>(source.kind), static_cast<int>(c.kind));
  // Shows that the consistency check does report fragmentation; without it the empty result for
  // the target below would say little.
  ASSERT_FALSE(CheckConsistency(source).empty());  // the source is fragmented

  const uint64_t targetSectors = static_cast<uint64_t>(v.spec.totalSectors * c.sizeFactor);
  Rig rig(v, targetSectors, c.targetStart);
  LogCapture log;
  // Created apart from Clone, because the pointer gives the cluster count and next cluster that
  // the target is checked against.
  clCustomFatDriveFoldersClone* s = rig.Create();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(rig.Clone(), 0) << log.Dump();
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();

  const FatImageView target = rig.Target();
  ASSERT_TRUE(target.ok) << target.problem;
  EXPECT_EQ(static_cast<int>(target.kind), static_cast<int>(c.kind));
  ExpectSameTree(source, target, kAlwaysLeftOut);
  std::vector<std::string> problems = CheckConsistency(target);
  EXPECT_TRUE(problems.empty()) << problems.front();
  ExpectDepthFirstLayout(target);

  // Boot sector: the target's geometry, the source's boot code.
  const FsGeometry& tg = rig.process->target->geometry;
  const uint8_t* b = rig.TargetSector(0);
  // The hidden-sectors field holds the partition's start LBA, so it has to follow the new place
  // and not be copied from the source.
  EXPECT_EQ(target.hiddenSectors, c.targetStart);
  EXPECT_EQ(target.totalSectors, targetSectors);
  EXPECT_EQ(target.fatCount, 2u);
  EXPECT_EQ(target.sectorsPerCluster * 512, tg.bytesPerCluster);
  EXPECT_EQ(target.clusterCount, s->TargetClusterCount());
  if (c.expectCluster) {
    EXPECT_EQ(tg.bytesPerCluster, c.expectCluster);
  }
  EXPECT_EQ(b[21], 0xF8);
  // Offset 90 lies behind the parameter block of each FAT kind, in the part that comes from the
  // source.
  EXPECT_EQ(std::memcmp(b + 90, "BOOT CODE", 9), 0);
  EXPECT_EQ(std::memcmp(b + 3, "TESTFAT ", 8), 0);
  if (c.kind == FatKind::k32) {
    EXPECT_EQ(std::memcmp(b + 82, "FAT32   ", 8), 0);
    EXPECT_EQ(target.rootCluster, 2u);
    EXPECT_EQ(b[64], 0x80);
    EXPECT_EQ(b[66], 0x29);
    EXPECT_EQ(Get32(b + 67), 0x12345678u);  // volume id kept
    EXPECT_TRUE(target.backupBootEqual);
    // Allocation starts at 2 and leaves no gaps, so the next cluster less 2 is the number in use:
    // next = 6 means clusters 2 to 5.
    const uint64_t used = s->NextCluster() - 2;
    EXPECT_EQ(target.fsInfoFree, target.clusterCount - used);
    EXPECT_EQ(target.fsInfoNext, s->NextCluster());
    EXPECT_EQ(Get32(rig.TargetSector(1) + 508), 0xAA550000u);
    // The backup boot sector is at 6, so the backup of the FSInfo sector follows at 7.
    EXPECT_EQ(std::memcmp(rig.TargetSector(7), rig.TargetSector(1), 512), 0);
    EXPECT_EQ(std::memcmp(rig.TargetSector(2), "SECTOR2 BOOT CODE", 17), 0);
    // The first file of the root follows the root's clusters.
    const FatItem* first = nullptr;
    for (const FatItem& it : target.items)
      if (!first && !(it.attributes & 0x10) && it.size > 0) first = &it;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->firstCluster, target.rootChain.back() + 1);
  } else {
    EXPECT_EQ(std::memcmp(b + 54, c.kind == FatKind::k12 ? "FAT12   " : "FAT16   ", 8), 0);
    EXPECT_EQ(b[36], 0x80);
    EXPECT_EQ(b[38], 0x29);
    EXPECT_EQ(target.rootEntries, v.spec.rootEntries);
  }
  // Progress: the data was counted as read and written.
  uint64_t data = 0;
  for (const FatItem& it : target.items) data += it.size;
  // At least, because tables and folders may be counted as well.
  EXPECT_GE(rig.process->step->readDone.load(), data);
  EXPECT_GE(rig.process->step->writeDone.load(), data);
  // Nothing outside the target partition was written.
  EXPECT_TRUE(rig.targetDisk.WritesInside({{c.targetStart, targetSectors}}));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, FatCloneTable,
    ::testing::Values(CloneCase{"fat12 same size", FatKind::k12, 1.0, 63, 1024},
                      CloneCase{"fat12 larger: clusters double", FatKind::k12, 2.5, 2048, 4096},
                      CloneCase{"fat12 smaller", FatKind::k12, 0.6, 2048, 1024},
                      CloneCase{"fat16 same size", FatKind::k16, 1.0, 2048, 0},
                      CloneCase{"fat16 smaller: clusters halve", FatKind::k16, 0.6, 63, 1024},
                      CloneCase{"fat16 larger", FatKind::k16, 8.0, 2048, 0},
                      CloneCase{"fat32 same size", FatKind::k32, 1.0, 2048, 512},
                      CloneCase{"fat32 at 63", FatKind::k32, 1.0, 63, 512},
                      CloneCase{"fat32 larger", FatKind::k32, 2.2, 2048, 0}),
    [](const ::testing::TestParamInfo<CloneCase>& info) {
      // Test names may hold letters, digits and underscores, so other characters are replaced:
      // "fat32 at 63" becomes fat32_at_63.
      std::string n = info.param.what;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A small FAT16 volume: \A.BIN, \D\B.BIN, \D\E\C.BIN (one 2 KiB cluster each) that lands on the
// target as A=2, D=3, B=4, E=5, C=6.
FatTestVolume SmallVolume() {
  // Sizes of 2048, 2000 and 100 bytes each fit one cluster of 4 * 512 bytes, so cluster numbers
  // can be given by hand.
  FatSpec spec;
  spec.kind = FatKind::k16;
  spec.sectorsPerCluster = 4;
  spec.totalSectors = 20000;
  FatTestVolume v(spec);
  v.AddFile(FatTestVolume::kRoot, u"", ShortName("A.BIN"), Pattern(2048, 1));
  FatTestVolume::Dir d = v.AddFolder(FatTestVolume::kRoot, u"", ShortName("D"));
  v.AddFile(d, u"", ShortName("B.BIN"), Pattern(2000, 2));
  FatTestVolume::Dir e = v.AddFolder(d, u"", ShortName("E"));
  v.AddFile(e, u"", ShortName("C.BIN"), Pattern(100, 3));
  return v;
}

TEST(FatClone, DamagedFatFailsThePartitionAndAsksForTheDetailsImage) {
  for (FatKind kind : {FatKind::k12, FatKind::k16, FatKind::k32}) {
    FatTestVolume v = RichVolume(kind);
    // Another media byte in FAT 1.
    v.image[v.spec.reservedSectors * 512] = 0xF0;
    Rig rig(v, v.spec.totalSectors);
    LogCapture log;
    ASSERT_NE(rig.Create(), nullptr);
    EXPECT_EQ(rig.Clone(), 1);
    const std::string name = kind == FatKind::k12 ? "FAT12" : kind == FatKind::k16 ? "FAT16" : "FAT32";
    EXPECT_TRUE(log.Has("** " + name + " load FAT fail, Error(1) ")) << log.Dump();
    EXPECT_TRUE(rig.process->source->readFailed);
    EXPECT_TRUE(rig.proxy->detailsWanted);
    // The FAT is loaded and checked before the first write, so a failure there leaves the target
    // untouched.
    EXPECT_TRUE(rig.targetDisk.writes.empty());
  }
}

TEST(FatClone, FilesWithBadChainsAreLeftOut) {
  FatTestVolume v = SmallVolume();
  // 5000 bytes take three clusters, so loop + 2 is the last one; pointing it at the first makes a
  // chain without an end.
  const uint32_t loop = v.AddFile(FatTestVolume::kRoot, u"Loop file.bin", ShortName("LOOP.BIN"), Pattern(5000, 4));
  v.SetFat(loop + 2, loop);  // the chain runs back to its start
  const uint32_t range = v.AddFile(FatTestVolume::kRoot, u"", ShortName("RANGE.BIN"), Pattern(3000, 5));
  v.SetFat(range, 0xFFF0);   // beyond the data area
  const uint32_t freed = v.AddFile(FatTestVolume::kRoot, u"", ShortName("FREED.BIN"), Pattern(3000, 6));
  v.SetFat(freed, 0);        // a free entry inside the chain
  const uint32_t shorter = v.AddFile(FatTestVolume::kRoot, u"", ShortName("SHORT.BIN"), Pattern(3000, 7));
  // Byte 28 of an entry holds the size: 9000 bytes need 5 clusters of 2048, but the chain has 2.
  Put32(v.image.data() + v.EntryOffset(FatTestVolume::kRoot, ShortName("SHORT.BIN")) + 28, 9000);  // size > chain
  (void)shorter;
  // A sound file behind the four bad ones shows that the walk goes on after each of them.
  v.AddFile(FatTestVolume::kRoot, u"", ShortName("GOOD.BIN"), Pattern(3000, 8));
  const FatImageView source = ReadFatImage(v.image, 0);

  Rig rig(v, v.spec.totalSectors);
  LogCapture log;
  ASSERT_EQ(rig.Clone(), 0) << log.Dump();
  for (const char* path : {"\\Loop file.bin", "\\RANGE.BIN", "\\FREED.BIN", "\\SHORT.BIN"})
    EXPECT_TRUE(log.Has(std::string("** [") + path + "] -Cluster list fail")) << path << log.Dump();
  EXPECT_EQ(log.Errors().size(), 4u) << log.Dump();
  EXPECT_TRUE(rig.proxy->detailsWanted);
  const FatImageView target = rig.Target();
  ASSERT_TRUE(target.ok) << target.problem;
  std::set<std::u16string> paths;
  for (const FatItem& it : target.items) paths.insert(it.path);
  EXPECT_EQ(paths, (std::set<std::u16string>{u"\\A.BIN", u"\\D", u"\\D\\B.BIN", u"\\D\\E", u"\\D\\E\\C.BIN",
                                             u"\\GOOD.BIN"}));
  EXPECT_TRUE(CheckConsistency(target).empty());
  // The left-out files must not leave holes, so GOOD.BIN has to follow A.BIN directly.
  ExpectDepthFirstLayout(target);
  for (const FatItem& it : target.items)
    if (it.path == u"\\GOOD.BIN") {
      EXPECT_TRUE(it.data == Pattern(3000, 8));
    }
}

TEST(FatClone, DamagedRecordDropsItsFolder) {
  FatTestVolume v = SmallVolume();
  FatTestVolume::Dir bad = v.AddFolder(FatTestVolume::kRoot, u"", ShortName("BADDIR"));
  v.AddFile(bad, u"", ShortName("IN.TXT"), Pattern(10, 9));
  // A long-name entry at the folder's last slot that claims three entries.
  std::vector<uint8_t> lfn(32, 0);
  // 0x40 marks the first-stored piece of a long name and the low bits give the number of pieces,
  // here 3, so the record runs past the end of the folder. 0x0F is the long-name attribute.
  lfn[0] = 0x43;
  lfn[11] = 0x0F;
  const uint64_t slots = 2048 / 32;
  for (uint64_t i = 4; i < slots - 1; ++i) {
    std::vector<uint8_t> filler(32, 0);
    std::memcpy(filler.data(), "DELETED TXT", 11);
    // 0xE5 marks an entry as deleted; the fillers push the long-name entry towards the folder's
    // end.
    filler[0] = 0xE5;
    v.AddRawEntries(bad, filler);
  }
  v.AddRawEntries(bad, lfn);
  v.AddFile(FatTestVolume::kRoot, u"", ShortName("AFTER.BIN"), Pattern(700, 10));

  Rig rig(v, v.spec.totalSectors);
  LogCapture log;
  ASSERT_EQ(rig.Clone(), 0) << log.Dump();
  EXPECT_TRUE(log.Has("** FDT copy - Length zero")) << log.Dump();
  EXPECT_TRUE(log.Has("** [\\BADDIR\\] -FDT fail")) << log.Dump();
  EXPECT_TRUE(rig.proxy->detailsWanted);
  const FatImageView target = rig.Target();
  ASSERT_TRUE(target.ok) << target.problem;
  for (const FatItem& it : target.items) EXPECT_FALSE(Under(it.path, u"\\BADDIR")) << Narrow(it.path);
  // A.BIN, D, B.BIN, E, C.BIN and AFTER.BIN: the damaged folder is dropped, and the entry behind
  // it is still copied.
  EXPECT_EQ(target.items.size(), 6u);
  EXPECT_TRUE(CheckConsistency(target).empty());
  ExpectDepthFirstLayout(target);
}

TEST(FatClone, DamagedRootRecordFailsThePartition) {
  FatTestVolume v = SmallVolume();
  std::vector<uint8_t> lfn(32, 0);
  lfn[0] = 0x45;
  lfn[11] = 0x0F;
  // Fill the root up to its last slot, then a record that runs past the root's end.
  const uint64_t at = v.rootSector * 512 + 32ull * (v.spec.rootEntries - 1);
  std::copy(lfn.begin(), lfn.end(), v.image.begin() + at);
  Rig rig(v, v.spec.totalSectors);
  LogCapture log;
  // A folder can be dropped, the root cannot, so here the partition fails with 1.
  EXPECT_EQ(rig.Clone(), 1);
  EXPECT_TRUE(log.Has("** FDT copy - Length zero")) << log.Dump();
  EXPECT_TRUE(log.Has("** [\\] -FDT fail")) << log.Dump();
  // Neither FAT nor boot sector was written.
  const uint8_t* boot = rig.TargetSector(0);
  EXPECT_TRUE(std::all_of(boot, boot + 512, [](uint8_t x) { return x == 0; }));
}

TEST(FatClone, FolderLoopIsLeftOut) {
  FatTestVolume v = SmallVolume();
  FatTestVolume::Dir outer = v.AddFolder(FatTestVolume::kRoot, u"", ShortName("OUTER"));
  v.AddFile(outer, u"", ShortName("O.TXT"), Pattern(10, 11));
  // A sub-folder entry pointing back at OUTER itself.
  std::vector<uint8_t> e(32, 0);
  std::memcpy(e.data(), "BACK       ", 11);
  e[11] = 0x10;
  // outer is the folder's first cluster, and bytes 26 and 27 of an entry hold the cluster number,
  // so following BACK leads into OUTER again and would go on without end.
  Put16(e.data() + 26, static_cast<uint16_t>(outer));
  v.AddRawEntries(outer, e);

  Rig rig(v, v.spec.totalSectors);
  LogCapture log;
  ASSERT_EQ(rig.Clone(), 0) << log.Dump();
  EXPECT_TRUE(log.Has("** [\\OUTER\\BACK\\] -Source FDT buffer fail")) << log.Dump();
  EXPECT_EQ(log.Errors().size(), 1u) << log.Dump();
  const FatImageView target = rig.Target();
  ASSERT_TRUE(target.ok) << target.problem;
  std::set<std::u16string> paths;
  for (const FatItem& it : target.items) paths.insert(it.path);
  EXPECT_TRUE(paths.count(u"\\OUTER\\O.TXT"));
  EXPECT_FALSE(paths.count(u"\\OUTER\\BACK"));
  EXPECT_TRUE(CheckConsistency(target).empty());
}

TEST(FatClone, FolderWithoutDotEntriesGetsNewOnes) {
  FatTestVolume v = SmallVolume();
  FatTestVolume::Dir odd = v.AddFolder(FatTestVolume::kRoot, u"", ShortName("ODD"));
  v.AddFile(odd, u"", ShortName("IN.TXT"), Pattern(10, 12));
  // Overwrite "." and ".." with deleted entries.
  uint8_t* d = v.image.data() + v.ClusterOffset(odd);
  // The first two 32-byte slots hold the dot entries. On the target they need the new cluster
  // numbers anyway, so the clone has to make them when the source has none.
  d[0] = 0xE5;
  d[32] = 0xE5;
  Rig rig(v, v.spec.totalSectors);
  LogCapture log;
  ASSERT_EQ(rig.Clone(), 0) << log.Dump();
  const FatImageView target = rig.Target();
  ASSERT_TRUE(target.ok) << target.problem;  // the reader insists on "." and ".."
  bool found = false;
  for (const FatItem& it : target.items) found = found || it.path == u"\\ODD\\IN.TXT";
  EXPECT_TRUE(found);
}

TEST(FatClone, UnreadableFileIsLeftOut) {
  FatTestVolume v = SmallVolume();
  const uint32_t first = v.AddFile(FatTestVolume::kRoot, u"Data file.bin", ShortName("DATA.BIN"), Pattern(6000, 13));
  v.AddFile(FatTestVolume::kRoot, u"", ShortName("NEXT.BIN"), Pattern(100, 14));
  Rig rig(v, v.spec.totalSectors);
  // Sector 5 of the file lies in its second cluster of 4 sectors, so the failure comes in the
  // middle of the data and the clusters allocated for the file have to be given back.
  rig.sourceDisk.failReadLbas.insert(rig.sourceStart + v.ClusterOffset(first) / 512 + 5);
  LogCapture log;
  ASSERT_EQ(rig.Clone(), 0) << log.Dump();
  EXPECT_TRUE(log.Has("** CopySectors read fail, Error(1117)")) << log.Dump();
  EXPECT_TRUE(log.Has("** FatCopyClusterList fail - CopySectors fail, Error(1117)")) << log.Dump();
  EXPECT_TRUE(log.Has("** [\\Data file.bin] -Copy fail Error(1117)")) << log.Dump();
  const FatImageView target = rig.Target();
  ASSERT_TRUE(target.ok) << target.problem;
  EXPECT_EQ(target.items.size(), 6u);
  EXPECT_EQ(target.items.back().path, u"\\NEXT.BIN");
  EXPECT_TRUE(CheckConsistency(target).empty());
  // NEXT.BIN has to take over the clusters of the unreadable file, since a gap would fail here.
  ExpectDepthFirstLayout(target);
}

TEST(FatClone, FolderThatCannotBeWrittenIsLeftOutWithItsClusters) {
  FatTestVolume v = SmallVolume();
  Rig rig(v, v.spec.totalSectors);
  ASSERT_NE(rig.Create(), nullptr);
  const FsGeometry& tg = rig.process->target->geometry;
  // Folder D is the second allocation: cluster 3.
  rig.targetDisk.failWriteLbas.insert(rig.targetStart + tg.dataSector + 1 * tg.SectorsPerCluster());
  LogCapture log;
  ASSERT_EQ(rig.Clone(), 0) << log.Dump();
  EXPECT_TRUE(log.Has("** Write Cluster fail, Error(1117)")) << log.Dump();
  EXPECT_TRUE(log.Has("** [\\D\\] -Write folder fail Error(1117)")) << log.Dump();
  const FatImageView target = rig.Target();
  ASSERT_TRUE(target.ok) << target.problem;
  // B, E and C go with D, as nothing on the target would point to them any more.
  ASSERT_EQ(target.items.size(), 1u);
  EXPECT_EQ(target.items[0].path, u"\\A.BIN");
  // D, B, E and C were given back: only A's cluster is in use.
  EXPECT_TRUE(CheckConsistency(target).empty());
  for (uint32_t c = 3; c < 8; ++c) EXPECT_EQ(target.fat[c], 0u) << c;
}

TEST(FatClone, FullTargetFailsThePartitionWithoutWritingPastIt) {
  FatSpec spec;
  spec.kind = FatKind::k16;
  spec.sectorsPerCluster = 1;
  spec.totalSectors = 30000;
  FatTestVolume v(spec);
  // 12 files of 1000000 bytes do not fit into 9000 * 512 = 4608000; space runs out in the fifth.
  for (int i = 0; i < 12; ++i)
    v.AddFile(FatTestVolume::kRoot, u"", ShortName("F" + std::to_string(i) + ".BIN"), Pattern(1000000, 20 + i));
  // Room for about 4.3 MB of data only.
  const uint64_t targetSectors = 9000;
  Rig rig(v, targetSectors);
  LogCapture log;
  const int r = rig.Clone();
  EXPECT_EQ(r, 112) << log.Dump();
  EXPECT_TRUE(log.Has("] -FAT16 allocate cluster fail Error(112) ")) << log.Dump();
  EXPECT_TRUE(rig.targetDisk.WritesInside({{rig.targetStart, targetSectors}}));
  // The boot sector is still zero: tables and boot sector come after the data, so a partition that
  // ran full is not taken for a volume.
  const uint8_t* boot = rig.TargetSector(0);
  EXPECT_TRUE(std::all_of(boot, boot + 512, [](uint8_t x) { return x == 0; }));
}

TEST(FatClone, LastClusterTailNeverLeavesTheFile) {
  // 4 KiB source clusters onto a target of 1 KiB clusters: a file's last source cluster is
  // larger than what the file keeps on the target.
  FatSpec spec;
  spec.kind = FatKind::k16;
  spec.sectorsPerCluster = 8;
  spec.totalSectors = 40000;
  FatTestVolume v(spec);
  // 4196 bytes take 2 source clusters, 8192 bytes, but 5 target clusters, 5120 bytes. Copying
  // whole source clusters would write 3072 bytes beyond the file.
  v.AddFile(FatTestVolume::kRoot, u"", ShortName("ONE.BIN"), Pattern(4096 + 100, 1));
  v.AddFile(FatTestVolume::kRoot, u"", ShortName("TWO.BIN"), Pattern(700, 2));
  // A 4.5 MB target: FAT16 only fits with 1 KiB clusters.
  const uint64_t targetSectors = 9000;
  Rig rig(v, targetSectors);
  LogCapture log;
  ASSERT_EQ(rig.Clone(), 0) << log.Dump();
  const FsGeometry& tg = rig.process->target->geometry;
  ASSERT_EQ(tg.bytesPerCluster, 1024u);
  const FatImageView target = rig.Target();
  ASSERT_TRUE(target.ok) << target.problem;
  EXPECT_TRUE(CheckConsistency(target).empty());
  // Every write into the data area lies in clusters that are in use at the end.
  for (auto [offset, length] : rig.targetDisk.writes) {
    // Byte ranges are turned into sectors of the partition, first and last inclusive. Writes that
    // end before the data area are tables or boot sectors and are skipped.
    const uint64_t first = offset / 512 - rig.targetStart, last = (offset + length - 1) / 512 - rig.targetStart;
    if (last < tg.dataSector) continue;
    // The lower bound is clamped for a write that begins in front of the data area, as the
    // subtraction below would otherwise wrap.
    for (uint64_t s = std::max<uint64_t>(first, tg.dataSector); s <= last; ++s) {
      const uint64_t cluster = (s - tg.dataSector) / tg.SectorsPerCluster() + 2;
      ASSERT_NE(target.fat[cluster], 0u) << "write into free cluster " << cluster;
    }
  }
  EXPECT_TRUE(target.items[1].data == Pattern(700, 2));
}

TEST(FatClone, LeaveOutListDropsFoldersAndFilesUnread) {
  FatTestVolume v = RichVolume(FatKind::k16);
  const FatImageView source = ReadFatImage(v.image, 0);
  Rig rig(v, v.spec.totalSectors);
  // One folder with a trailing backslash and two files without: both forms have to match, also
  // inside a folder that is copied.
  rig.process->leaveOutList = {u"\\My Documents\\SUB\\", u"\\Read Me First.txt", u"\\BIG\\file number 7.dat"};
  // The left-out file's data is never read.
  const uint64_t readme = v.EntryOffset(FatTestVolume::kRoot, ShortName("README~1.TXT"));
  // Bytes 26 and 27 of the entry give the first cluster. Its sector is made unreadable, so a read
  // of the left-out file would show up as an error in the log.
  rig.sourceDisk.failReadLbas.insert(rig.sourceStart + v.ClusterOffset(Get16(v.image.data() + readme + 26)) / 512);
  LogCapture log;
  ASSERT_EQ(rig.Clone(), 0) << log.Dump();
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();
  std::vector<std::u16string> leftOut = kAlwaysLeftOut;
  // Without the trailing backslash, because Under looks for the separator itself.
  leftOut.insert(leftOut.end(), {u"\\My Documents\\SUB", u"\\Read Me First.txt", u"\\BIG\\file number 7.dat"});
  ExpectSameTree(source, rig.Target(), leftOut);
}

TEST(FatClone, CancelStopsBeforeTablesAndBootSector) {
  FatTestVolume v = RichVolume(FatKind::k16);
  Rig rig(v, v.spec.totalSectors);
  // The fifth write is still a data write, so the cancel comes while the tables are not yet begun.
  rig.targetDisk.cancelAfterWrites = 5;
  rig.targetDisk.root = &rig.root;
  LogCapture log;
  EXPECT_EQ(rig.Clone(), 1223);
  // The line must come once, however many folders deep the walk is when it stops.
  int cancelLines = 0;
  for (const std::string& l : log.Lines()) cancelLines += l == "CopySectors Cancelled";
  EXPECT_EQ(cancelLines, 1) << log.Dump();
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();
  const FsGeometry& tg = rig.process->target->geometry;
  for (auto [offset, length] : rig.targetDisk.writes)
    EXPECT_GE(offset / 512 - rig.targetStart, tg.dataSector) << "tables or boot written";
  // Cancelled before the run: the walk stops at once with the same line.
  Rig early(v, v.spec.totalSectors);
  LogCapture log2;
  // The cancel comes after the Rig is built, since its constructor clears the abort flag and sets
  // the new root.
  early.root.CancelStep();
  EXPECT_EQ(early.Clone(), 1223);
  EXPECT_TRUE(log2.Has("CopySectors Cancelled"));
}

TEST(FatClone, EmptyFileWithAClusterGetsNone) {
  FatTestVolume v = SmallVolume();
  v.AddFile(FatTestVolume::kRoot, u"", ShortName("ODD.TXT"), {});
  // Size 0 with first cluster 7: the value must not be carried over, since on the target clusters
  // 2 to 6 are in use and 7 is free.
  Put16(v.image.data() + v.EntryOffset(FatTestVolume::kRoot, ShortName("ODD.TXT")) + 26, 7);
  Rig rig(v, v.spec.totalSectors);
  LogCapture log;
  ASSERT_EQ(rig.Clone(), 0) << log.Dump();
  const FatImageView target = rig.Target();
  ASSERT_TRUE(target.ok) << target.problem;  // the reader refuses an empty file with a cluster
  EXPECT_TRUE(CheckConsistency(target).empty());
}

TEST(FatClone, Fat32RootOfManyClusters) {
  FatSpec spec;
  spec.kind = FatKind::k32;
  spec.sectorsPerCluster = 1;
  spec.totalSectors = 70000;
  FatTestVolume v(spec);
  for (int i = 0; i < 40; ++i)
    v.AddFile(FatTestVolume::kRoot, u"a long name for root file " + Utf8ToUtf16(std::to_string(i)),
              ShortName("R" + std::to_string(i) + ".TXT"), Pattern(i * 10 + 1, i));
  const FatImageView source = ReadFatImage(v.image, 0);
  // Names of 27 or 28 characters take three long-name entries and a short one, so 40 files fill 40
  // * 128 = 5120 bytes, or 10 clusters, and the root needs a real chain.
  ASSERT_GT(source.rootChain.size(), 4u);
  Rig rig(v, 80000);
  LogCapture log;
  ASSERT_EQ(rig.Clone(), 0) << log.Dump();
  const FatImageView target = rig.Target();
  ExpectSameTree(source, target, {});
  EXPECT_EQ(target.rootChain.front(), 2u);
  EXPECT_EQ(target.rootChain.size(), source.rootChain.size());
  ExpectDepthFirstLayout(target);
}

TEST(FatClone, StrategyChoiceFollowsTheParameterBlock) {
  // A volume whose type text says FAT16 but whose cluster count is a FAT12 one.
  FatSpec spec;
  spec.kind = FatKind::k12;
  spec.sectorsPerCluster = 2;
  spec.rootEntries = 224;
  spec.totalSectors = 8000;
  FatTestVolume v(spec);
  v.AddFile(FatTestVolume::kRoot, u"", ShortName("A.BIN"), Pattern(5000, 1));
  std::memcpy(v.image.data() + 54, "FAT16   ", 8);
  Rig rig(v, v.spec.totalSectors);
  clCustomFatDriveFoldersClone* s = rig.Create();
  ASSERT_NE(s, nullptr);
  // 8000 / 2 leaves fewer than 4085 clusters, which makes it FAT12; the text at byte 54 does not
  // decide.
  EXPECT_EQ(s->Variant(), fat::FatVariant::kFat12);
  LogCapture log;
  ASSERT_EQ(rig.Clone(), 0) << log.Dump();
  const FatImageView target = rig.Target();
  ASSERT_TRUE(target.ok) << target.problem;
  ASSERT_EQ(target.items.size(), 1u);
  EXPECT_TRUE(target.items[0].data == Pattern(5000, 1));
}

TEST(FatClone, NoStrategyWithoutAFittingGeometry) {
  FatTestVolume v = SmallVolume();
  struct Case {
    const char* what;
    uint64_t targetSectors;
    void (*change)(std::vector<uint8_t>&);
  } cases[] = {
      {"target far too small", 500, [](std::vector<uint8_t>&) {}},
      {"sector size of another device", 20000, [](std::vector<uint8_t>& b) { Put16(&b[11], 4096); }},
      {"no FAT", 20000, [](std::vector<uint8_t>& b) { b[16] = 0; }},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy, so the changes do not add up. Byte 11 holds the sector size
    // and byte 16 the number of FATs.
    FatTestVolume copy = v;
    c.change(copy.image);
    Rig rig(copy, c.targetSectors);
    EXPECT_EQ(rig.Create(), nullptr) << c.what;
    // Create also returns null for a strategy of another type, so the pointer itself is checked
    // too.
    EXPECT_EQ(rig.strategy, nullptr) << c.what;
  }
}

TEST(FatClone, DetailsImageHoldsTheMetadata) {
  FatTestVolume v = RichVolume(FatKind::k32);
  Rig rig(v, v.spec.totalSectors);
  ASSERT_NE(rig.Create(), nullptr);
  auto mirror = std::make_unique<MemDisk>(rig.sourceDisk.totalSectors);
  // The proxy takes the mirror over, and the plain pointer is kept for looking into it. It is used
  // here only before DetachMirror.
  MemDisk* m = mirror.get();
  rig.proxy->AttachMirror(std::move(mirror));
  // Create has read the boot data before the mirror was attached, so DumpDetails has to read
  // everything again for the copy to reach the mirror.
  rig.strategy->DumpDetails();
  const uint64_t base = rig.sourceStart * 512;
  auto same = [&](uint64_t offset, uint64_t length) {
    return std::equal(m->data.begin() + base + offset, m->data.begin() + base + offset + length,
                      rig.sourceDisk.data.begin() + base + offset);
  };
  EXPECT_TRUE(same(0, v.spec.reservedSectors * 512ull));
  EXPECT_TRUE(same(v.spec.reservedSectors * 512ull, v.fatSectors * 512));
  const FatImageView source = ReadFatImage(v.image, 0);
  for (uint32_t c : source.rootChain) EXPECT_TRUE(same(v.ClusterOffset(c), 512));
  for (const FatItem& it : source.items) {
    for (uint32_t c : it.chain) {
      // The mirror starts as zeros, so a non-zero byte in a file's cluster means that file data
      // was copied. Tables and folders belong in the image, file contents do not.
      const bool holds = std::any_of(m->data.begin() + base + v.ClusterOffset(c),
                                     m->data.begin() + base + v.ClusterOffset(c) + 512, [](uint8_t x) { return x; });
      if (it.attributes & 0x10)
        EXPECT_TRUE(same(v.ClusterOffset(c), 512)) << Narrow(it.path);
      else
        EXPECT_FALSE(holds) << "file data in the details image: " << Narrow(it.path);
    }
  }
  rig.proxy->DetachMirror();
}

}  // namespace
}  // namespace korv::test
