// SPDX-License-Identifier: GPL-3.0-or-later
// The read-only FAT volume reader: space, label and folder listings through a partition view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/cldiskdriveobject.h"
#include "engine/fat/fatvolumereader.h"
#include "engine/volumereader.h"
#include "platform/endian.h"
#include "tests/support/memdisk.h"
#include "tests/unit/fat_testvolume.h"

namespace korv::test {
namespace {

// A volume placed at LBA 100 of a disk, seen through a partition view.
struct Disk {
  // The disk member is declared before the view and so is built first; the view is given its
  // address. The image is copied here, so a test must finish changing its volume before it creates
  // the Disk.
  explicit Disk(const FatTestVolume& v) : disk(100 + v.spec.totalSectors), view(&disk) {
    // The volume's sector 0 lands at byte 51200. A read that forgot to add the partition start
    // would miss the boot sector.
    std::copy(v.image.begin(), v.image.end(), disk.data.begin() + 100 * 512);
    view.canRead = true;
    view.partitionStart = 100;
    view.geometry.bytesPerSector = 512;
    view.geometry.totalSectors = v.spec.totalSectors;
  }
  MemDisk disk;
  clDiskDriveObject view;
};

// Builds the same folder tree for each FAT kind. The sizes keep the cluster count within the
// kind's range: at most 4000 for FAT12 (8000 / 2), just under 5000 for FAT16 (20000 / 4) and over
// 65524 for FAT32 with one sector per cluster.
FatTestVolume Volume(FatKind kind) {
  FatSpec spec;
  spec.kind = kind;
  spec.sectorsPerCluster = kind == FatKind::k32 ? 1 : kind == FatKind::k16 ? 4 : 2;
  spec.rootEntries = kind == FatKind::k12 ? 224 : 512;
  spec.totalSectors = kind == FatKind::k32 ? 70000 : kind == FatKind::k16 ? 20000 : 8000;
  FatTestVolume v(spec);
  using V = FatTestVolume;
  v.AddLabel("MYVOLUME");
  v.AddFile(V::kRoot, u"A long name.txt", ShortName("ALONGN~1.TXT"), Pattern(3000, 1), 0x21);
  v.AddFile(V::kRoot, u"", ShortName("PAGEFILE.SYS"), Pattern(1000, 2), 0x26);
  // Added only to be deleted: it must show up neither in a listing nor in the summed sizes.
  v.AddFile(V::kRoot, u"", ShortName("GONE.TXT"), Pattern(10, 3));
  v.Delete(V::kRoot, ShortName("GONE.TXT"));
  FatTestVolume::Dir docs = v.AddFolder(V::kRoot, u"My Documents", ShortName("MYDOCU~1"));
  v.AddFile(docs, u"Grüße.txt", ShortName("GRE~1.TXT"), Pattern(500, 4));
  FatTestVolume::Dir sub = v.AddFolder(docs, u"", ShortName("SUB"));
  v.AddFile(sub, u"", ShortName("DEEP.BIN"), Pattern(7000, 5), 0x02);
  v.AddFile(sub, u"", ShortName("EMPTY.TXT"), {});
  return v;
}

TEST(FatReader, ListsFoldersWithLongNamesSizesAndAttributes) {
  for (FatKind kind : {FatKind::k12, FatKind::k16, FatKind::k32}) {
    FatTestVolume v = Volume(kind);
    Disk d(v);
    // Starts at a value other than 0, so the check below proves that opening sets it.
    int error = -5;
    std::unique_ptr<clVolumeReader> r =
        OpenVolumeReader(d.view, kind == FatKind::k12 ? kFsFat12 : kind == FatKind::k16 ? kFsFat16 : kFsFat32, error);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(error, 0);
    std::vector<VolumeDirItem> items;
    // The checks by index expect the items in the order in which Volume added them.
    ASSERT_EQ(r->ListFolder(u"\\", items), 0);
    ASSERT_EQ(items.size(), 3u);  // no label, no deleted entry
    EXPECT_EQ(items[0].name, u"A long name.txt");
    EXPECT_EQ(items[0].size, 3000u);
    EXPECT_EQ(items[0].attributes, kAttrReadOnly | kAttrArchive);
    EXPECT_EQ(items[1].name, u"PAGEFILE.SYS");
    EXPECT_EQ(items[1].attributes, kAttrHidden | kAttrSystem | kAttrArchive);
    EXPECT_EQ(items[2].name, u"My Documents");
    EXPECT_TRUE(items[2].IsFolder());
    EXPECT_EQ(items[2].size, 0u);

    // The same folder by long name, by short name in another case, with a drive prefix.
    for (const char16_t* path : {u"\\My Documents\\SUB", u"\\mydocu~1\\sub\\", u"X:\\MY DOCUMENTS\\Sub"}) {
      // The vector still holds the items of the previous listing, so a count of 2 also shows that
      // ListFolder replaces its contents.
      ASSERT_EQ(r->ListFolder(path, items), 0) << static_cast<int>(kind);
      ASSERT_EQ(items.size(), 2u);
      EXPECT_EQ(items[0].name, u"DEEP.BIN");
      EXPECT_EQ(items[0].size, 7000u);
      EXPECT_EQ(items[0].attributes, kAttrHidden);
      EXPECT_EQ(items[1].name, u"EMPTY.TXT");
      EXPECT_EQ(items[1].size, 0u);
    }
    ASSERT_EQ(r->ListFolder(u"\\My Documents", items), 0);
    ASSERT_EQ(items.size(), 2u);  // "." and ".." are not listed
    EXPECT_EQ(items[0].name, u"Grüße.txt");
    EXPECT_EQ(r->ListFolder(u"\\Nope", items), 2);
    EXPECT_EQ(r->ListFolder(u"\\A long name.txt", items), 2);  // a file is no folder

    // The entry is stored in capitals; the lookup ignores case.
    EXPECT_EQ(RootFileSize(*r, u"pagefile.sys"), 1000u);
    // Sums file sizes through all subfolders, in bytes and not in whole clusters: 500 + 7000 + 0.
    EXPECT_EQ(PathDataSize(*r, u"\\My Documents\\"), 7500u);
    // Adds the two root files to the 7500 below: 3000 + 1000 + 7500. The deleted file's 10 bytes
    // are not counted.
    EXPECT_EQ(PathDataSize(*r, u"\\"), 11500u);
  }
}

TEST(FatReader, SpaceComesFromTheFat) {
  for (FatKind kind : {FatKind::k12, FatKind::k16, FatKind::k32}) {
    FatTestVolume v = Volume(kind);
    // The expected figures come from the test support's own decoding of the image, not from the
    // reader under test.
    const FatImageView view = ReadFatImage(v.image, 0);
    ASSERT_TRUE(view.ok) << view.problem;
    uint64_t freeClusters = 0;
    // Cluster numbers start at 2, so the last one is clusterCount + 1. A FAT entry of 0 marks a
    // free cluster.
    for (uint64_t c = 2; c < view.clusterCount + 2; ++c) freeClusters += view.fat[c] == 0;
    Disk d(v);
    int error = 0;
    auto r = NewFatVolumeReader(d.view, error);
    ASSERT_NE(r, nullptr);
    uint64_t total = 0, free = 0;
    ASSERT_EQ(r->GetSpace(total, free), 0);
    const uint64_t bpc = v.spec.sectorsPerCluster * 512ull;
    EXPECT_EQ(total, view.clusterCount * bpc);
    EXPECT_EQ(free, freeClusters * bpc);
    EXPECT_LT(free, total);
  }
}

TEST(FatReader, LabelFromTheRootOrTheBootSector) {
  FatTestVolume v = Volume(FatKind::k16);
  {
    Disk d(v);
    int error = 0;
    auto r = NewFatVolumeReader(d.view, error);
    std::u16string label;
    ASSERT_EQ(r->GetLabel(label), 0);
    EXPECT_EQ(label, u"MYVOLUME");
  }
  // Without a root label entry the boot sector's label counts; "NO NAME" is none.
  FatSpec spec;
  spec.totalSectors = 20000;
  FatTestVolume plain(spec);
  {
    Disk d(plain);
    int error = 0;
    auto r = NewFatVolumeReader(d.view, error);
    // Filled beforehand, so that an empty result must have been written by GetLabel.
    std::u16string label = u"x";
    ASSERT_EQ(r->GetLabel(label), 0);
    EXPECT_EQ(label, u"");
  }
  // Offset 43 is the 11-byte label field of a FAT12 or FAT16 boot sector; its trailing blanks are
  // not part of the label. The earlier Disk holds its own copy, so a new one is needed to see this
  // change.
  std::memcpy(plain.image.data() + 43, "DATA DISK  ", 11);
  {
    Disk d(plain);
    int error = 0;
    auto r = NewFatVolumeReader(d.view, error);
    std::u16string label;
    ASSERT_EQ(r->GetLabel(label), 0);
    EXPECT_EQ(label, u"DATA DISK");
  }
}

TEST(FatReader, Failures) {
  FatTestVolume v = Volume(FatKind::k16);
  {
    // Not a FAT boot sector.
    FatTestVolume broken = v;
    // A sector size of 0 makes the parameter block unusable, so no reader is created and the error
    // is 1.
    Put16(broken.image.data() + 11, 0);
    Disk d(broken);
    int error = 0;
    EXPECT_EQ(NewFatVolumeReader(d.view, error), nullptr);
    EXPECT_EQ(error, 1);
  }
  {
    // The boot sector cannot be read.
    Disk d(v);
    // Failing sectors are given as disk addresses: 100 is the volume's boot sector.
    d.disk.failReadLbas.insert(100);
    int error = 0;
    EXPECT_EQ(NewFatVolumeReader(d.view, error), nullptr);
    EXPECT_EQ(error, 1117);
  }
  {
    // A folder whose chain loops: its listing fails, the rest still reads.
    FatTestVolume looped = v;
    const uint64_t at = looped.EntryOffset(FatTestVolume::kRoot, ShortName("MYDOCU~1"));
    // Offset 26 holds the low half of the first cluster, which is the whole number on FAT16.
    const uint32_t docs = Get16(looped.image.data() + at + 26);
    // The folder's first cluster now names itself as its successor, so following the chain would
    // never reach an end. The listing has to notice this and return an error.
    looped.SetFat(docs, docs);
    Disk d(looped);
    int error = 0;
    auto r = NewFatVolumeReader(d.view, error);
    ASSERT_NE(r, nullptr);
    std::vector<VolumeDirItem> items;
    EXPECT_EQ(r->ListFolder(u"\\My Documents", items), 1);
    // The FAT16 root lies in its own area outside the cluster chains, so the loop does not touch
    // it.
    EXPECT_EQ(r->ListFolder(u"\\", items), 0);
  }
  {
    // A read error in the FAT.
    Disk d(v);
    // This is the second sector of the first FAT. Opening still succeeds, and the error comes out
    // only when GetSpace reads the table to count free clusters.
    d.disk.failReadLbas.insert(100 + v.spec.reservedSectors + 1);
    int error = 0;
    auto r = NewFatVolumeReader(d.view, error);
    ASSERT_NE(r, nullptr);
    uint64_t total = 0, free = 0;
    EXPECT_EQ(r->GetSpace(total, free), 1117);
  }
}

}  // namespace
}  // namespace korv::test
