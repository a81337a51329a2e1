// SPDX-License-Identifier: GPL-3.0-or-later
// Disk identity chains and the in-use rules, run on a generated machine tree (sysfs, /proc, image
// files) under KORVANTHEL_ROOT.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "devices/diskidentity.h"
#include "devices/diskinuse.h"

namespace korv {
namespace {

namespace fs = std::filesystem;

// A fake machine: block devices in sysfs (whole disks, partitions, loops with their backing,
// dm/md devices with slaves), image files, a mount table and a swap list.
class FakeMachine {
 public:
  // The template is a local array because mkdtemp overwrites its X characters in place. The new
  // folder has a unique name, so a machine never finds files left by an earlier one.
  FakeMachine() {
    char tmpl[] = "/tmp/korv-diskid-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"/sys/devices/virtual/block", "/sys/block", "/sys/dev/block", "/sys/class/block",
                          "/proc/self", "/images", "/dev"})
      fs::create_directories(root_ + d);
    // Both tables must exist before a test asks about use. The mount table starts without entries
    // and the swap list with just its column header; Mount and Swap append their lines to these
    // files.
    Write("/proc/self/mountinfo", "");
    Write("/proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n");
    ::setenv("KORVANTHEL_ROOT", root_.c_str(), 1);
  }
  // The variable belongs to the whole process, so it is removed before the tree it points to. Two
  // machines alive at once would overwrite each other's root.
  ~FakeMachine() {
    ::unsetenv("KORVANTHEL_ROOT");
    fs::remove_all(root_);
  }

  const std::string& Root() const { return root_; }

  // Replaces the whole file. The parent folder must already exist, because the stream creates
  // files but no folders.
  void Write(const std::string& machinePath, const std::string& text) {
    std::ofstream(root_ + machinePath) << text;
  }

  // A regular image file; returns its host path.
  std::string File(const std::string& name) {
    std::string p = "/images/" + name;
    Write(p, "disk bytes");
    return root_ + p;
  }

  // The /sys/block link is what sets a whole disk apart from a partition here: Partition makes no
  // such link. The link is relative to /sys/block, so it resolves inside the generated tree and
  // not in the real /sys.
  void Disk(const std::string& name, unsigned ma, unsigned mi) {
    std::string folder = "/sys/devices/virtual/block/" + name;
    AddNode(folder, name, ma, mi);
    fs::create_directory_symlink("../devices/virtual/block/" + name, root_ + "/sys/block/" + name);
  }
  // A partition's folder lies inside the folder of its disk, so the parent folder leads from sda1
  // to sda. The "partition" file marks the node as a partition; its content is 1 whatever the name
  // says.
  void Partition(const std::string& disk, const std::string& name, unsigned ma, unsigned mi) {
    std::string folder = "/sys/devices/virtual/block/" + disk + "/" + name;
    AddNode(folder, name, ma, mi);
    Write(folder + "/partition", "1\n");
  }
  // A loop device; an empty backing is a detached loop.
  void Loop(const std::string& name, unsigned mi, const std::string& backingMachinePath) {
    // Disk has to run first, since Folder finds only names that AddNode has registered. The
    // backing path is written as the machine sees it, without the temporary root in front.
    Disk(name, 7, mi);
    fs::create_directories(root_ + Folder(name) + "/loop");
    if (!backingMachinePath.empty()) Write(Folder(name) + "/loop/backing_file", backingMachinePath + "\n");
  }
  // Links the pair in both directions: Slave("dm-0", "sda1") gives dm-0/slaves/sda1 and
  // sda1/holders/dm-0. Both devices must have been added before, otherwise the map lookup in
  // Folder throws. The link targets include the temporary root, so following them stays in the
  // tree.
  void Slave(const std::string& name, const std::string& slave) {
    fs::create_directories(root_ + Folder(name) + "/slaves");
    fs::create_directory_symlink(root_ + Folder(slave), root_ + Folder(name) + "/slaves/" + slave);
    fs::create_directories(root_ + Folder(slave) + "/holders");
    fs::create_directory_symlink(root_ + Folder(name), root_ + Folder(slave) + "/holders/" + name);
  }
  // Appends one line in mountinfo format. The first call on a machine writes "21 1 259:0 /
  // /mnt/ntfs rw,relatime shared:1 - fuseblk /dev/loop3p2 rw,relatime" for the NTFS mount below.
  // The options appear twice, as mount options and as superblock options. The mount point goes in
  // unchanged, so a caller must escape a space as \040 itself.
  void Mount(const std::string& majmin, const std::string& point, const std::string& options,
             const std::string& type, const std::string& source) {
    std::ofstream(root_ + "/proc/self/mountinfo", std::ios::app)
        << ++mountId_ << " 1 " << majmin << " / " << point << " " << options << " shared:1 - " << type << " "
        << source << " " << options << "\n";
  }
  // Appends below the header line; the type, size and priority are the same for every entry.
  void Swap(const std::string& name) {
    std::ofstream(root_ + "/proc/swaps", std::ios::app) << name << "\tpartition\t1048572\t0\t-2\n";
  }

 private:
  std::string Folder(const std::string& name) { return folders_.at(name); }
  // Gives a device its number file and two links, one by number and one by name, then records the
  // folder for later Folder calls. For sda1 the file holds "8:1" and the links are
  // /sys/dev/block/8:1 and /sys/class/block/sda1.
  void AddNode(const std::string& folder, const std::string& name, unsigned ma, unsigned mi) {
    fs::create_directories(root_ + folder);
    std::string majmin = std::to_string(ma) + ":" + std::to_string(mi);
    Write(folder + "/dev", majmin + "\n");
    fs::create_directory_symlink(root_ + folder, root_ + "/sys/dev/block/" + majmin);
    fs::create_directory_symlink(root_ + folder, root_ + "/sys/class/block/" + name);
    folders_[name] = folder;
  }

  std::string root_;
  int mountId_ = 20;
  // Device name to machine path, without the temporary root. The map is needed because a
  // partition's path contains its disk, which the name alone does not give.
  std::map<std::string, std::string> folders_;
};

// Builds the expected leaf straight from stat, so the identity code is compared with an
// independent result. A file is told apart by the device it lies on together with its inode.
StorageLeaf FileLeaf(const std::string& hostPath) {
  struct stat st;
  EXPECT_EQ(::stat(hostPath.c_str(), &st), 0) << hostPath;
  return {true, st.st_dev, st.st_ino};
}
// A leaf that is a device has no inode, so that part is zero.
StorageLeaf DiskLeaf(unsigned ma, unsigned mi) { return {false, makedev(ma, mi), 0}; }

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. After a failure the test goes on with whatever the call left in the identity.
DiskIdentity Block(unsigned ma, unsigned mi) {
  DiskIdentity id;
  EXPECT_EQ(IdentifyBlockDevice(makedev(ma, mi), id), 0) << ma << ":" << mi;
  return id;
}
DiskIdentity FileId(const std::string& hostPath) {
  DiskIdentity id;
  std::string message;
  EXPECT_EQ(IdentifyDisk(hostPath, id, message), 0) << message;
  return id;
}

// The machine of every test:
//   disk.img <- loop3 (7:3) <- loop3p2 (259:0); loop5 (7:5) over /dev/loop3; dm-1 over loop3p2
//   other.img <- loop4 (7:4)
//   sda (8:0) with sda1 (8:1); sdb (8:16); dm-0 (253:0) over sda1 + sdb
//   sdc (8:32) with sdc1 (8:33); sdd (8:48) with sdd1 (8:49); md127 (9:127) over sdc1 + sdd1
//   sde (8:64) with nothing on it; loop7 (7:7) detached; loop8/loop9 backed by each other
class DiskIdentityTest : public ::testing::Test {
 protected:
  // Devices come before the Slave calls that join them. Backing paths are plain text, so loop8 can
  // name loop9 before that exists, and no node is ever created under /dev.
  void SetUp() override {
    diskImg = m.File("disk.img");
    otherImg = m.File("other.img");
    wholeImg = m.File("whole.img");
    m.Loop("loop3", 3, "/images/disk.img");
    m.Partition("loop3", "loop3p2", 259, 0);
    m.Loop("loop4", 4, "/images/other.img");
    m.Loop("loop5", 5, "/dev/loop3");
    m.Loop("loop7", 7, "");
    m.Loop("loop8", 8, "/dev/loop9");
    m.Loop("loop9", 9, "/dev/loop8");
    m.Disk("sda", 8, 0);
    m.Partition("sda", "sda1", 8, 1);
    m.Disk("sdb", 8, 16);
    m.Disk("dm-0", 253, 0);
    m.Slave("dm-0", "sda1");
    m.Slave("dm-0", "sdb");
    m.Disk("dm-1", 253, 1);
    m.Slave("dm-1", "loop3p2");
    m.Disk("sdc", 8, 32);
    m.Partition("sdc", "sdc1", 8, 33);
    m.Disk("sdd", 8, 48);
    m.Partition("sdd", "sdd1", 8, 49);
    m.Disk("md127", 9, 127);
    m.Slave("md127", "sdc1");
    m.Slave("md127", "sdd1");
    m.Disk("sde", 8, 64);
  }

  FakeMachine m;
  std::string diskImg, otherImg, wholeImg;
};

// Follows each device down to its leaves. For dm-1 the way is loop3p2, loop3, then disk.img, so
// its one leaf is the file. A partition resolves to its disk: sda1 has the leaf 8:0, not 8:1. A
// detached loop has nothing below it and is its own leaf.
TEST_F(DiskIdentityTest, ChainsEndAtWhatHoldsTheBytes) {
  const StorageLeaf disk = FileLeaf(diskImg), other = FileLeaf(otherImg);
  struct Case {
    const char* what;
    unsigned ma, mi;
    StorageLeaves leaves;
    bool isPartition;
    // For a partition this is the disk that contains it. A stacked device is its own whole disk,
    // so dm-1 gives /dev/dm-1 and not the loop underneath.
    const char* wholeDisk;
  } cases[] = {
      {"loop over a file", 7, 3, {disk}, false, "/dev/loop3"},
      {"partition of a loop", 259, 0, {disk}, true, "/dev/loop3"},
      {"loop over a loop", 7, 5, {disk}, false, "/dev/loop5"},
      {"dm over a loop partition", 253, 1, {disk}, false, "/dev/dm-1"},
      {"second file", 7, 4, {other}, false, "/dev/loop4"},
      {"plain disk", 8, 16, {DiskLeaf(8, 16)}, false, "/dev/sdb"},
      {"partition of a disk", 8, 1, {DiskLeaf(8, 0)}, true, "/dev/sda"},
      {"dm over a partition and a disk", 253, 0, {DiskLeaf(8, 0), DiskLeaf(8, 16)}, false, "/dev/dm-0"},
      {"md over two partitions", 9, 127, {DiskLeaf(8, 32), DiskLeaf(8, 48)}, false, "/dev/md127"},
      {"detached loop", 7, 7, {DiskLeaf(7, 7)}, false, "/dev/loop7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskIdentity id = Block(c.ma, c.mi);
    EXPECT_EQ(id.leaves, c.leaves);
    EXPECT_EQ(id.isPartition, c.isPartition);
    EXPECT_EQ(id.wholeDiskPath, c.wholeDisk);
    // The chain includes the device that was asked about, not only those below it.
    EXPECT_TRUE(id.chain.count(makedev(c.ma, c.mi)));
  }
  // loop5 passes through loop3 on its way to the file.
  EXPECT_TRUE(Block(7, 5).chain.count(makedev(7, 3)));
  // Two loops backed by each other end (the depth bound) instead of recursing for ever.
  EXPECT_FALSE(Block(7, 8).leaves.empty());
  // A number sysfs does not know.
  DiskIdentity unknown;
  // No node of the tree has major number 200. The result is the same 2 that IdentifyDisk gives for
  // a missing path.
  EXPECT_EQ(IdentifyBlockDevice(makedev(200, 1), unknown), 2);
}

// Two identities clash as soon as they share one leaf. dm-0 has the leaves 8:0 and 8:16, so it
// clashes with sdb (8:16) but not with sdc (8:32). A disk and its partition clash because both end
// at the disk's number.
TEST_F(DiskIdentityTest, PairsClashWhenTheirLeavesMeet) {
  struct Case {
    const char* what;
    DiskIdentity a, b;
    bool clash;
  } cases[] = {
      {"file and its loop", FileId(diskImg), Block(7, 3), true},
      {"file and a partition of its loop", FileId(diskImg), Block(259, 0), true},
      {"file and a loop over its loop", FileId(diskImg), Block(7, 5), true},
      {"file and dm over its loop partition", FileId(diskImg), Block(253, 1), true},
      {"two loops over one file", Block(7, 3), Block(7, 5), true},
      {"file and another file's loop", FileId(otherImg), Block(7, 3), false},
      {"disk and its partition", Block(8, 0), Block(8, 1), true},
      {"dm and each of its disks", Block(253, 0), Block(8, 16), true},
      {"dm and an unrelated disk", Block(253, 0), Block(8, 32), false},
      {"md and a member's disk", Block(9, 127), Block(8, 48), true},
      {"a file and itself through a second name", FileId(diskImg), FileId(m.Root() + "/images/../images/disk.img"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SameStorage(c.a, c.b), c.clash);
    // The answer must not depend on which side is the source and which the target.
    EXPECT_EQ(SameStorage(c.b, c.a), c.clash);
  }
}

TEST_F(DiskIdentityTest, IdentifyDiskRefusesWhatIsNoDisk) {
  DiskIdentity id;
  std::string message;
  EXPECT_EQ(IdentifyDisk(m.Root() + "/images/missing.img", id, message), 2);
  EXPECT_NE(message.find("missing.img: no such file or device"), std::string::npos) << message;
  // The folder exists, so this is a different refusal from the missing path above: 87 instead of
  // 2, with its own message.
  EXPECT_EQ(IdentifyDisk(m.Root() + "/images", id, message), 87);
  EXPECT_NE(message.find("neither a block device nor a regular file"), std::string::npos) << message;
}

// The mounts and the swap entry are added before any use is looked up. Number 0:52 is no device of
// the tree, so that mount can be tied to whole.img only through its source. The proc mount has
// neither a known number nor a path as source and must not make any disk busy.
TEST_F(DiskIdentityTest, InUseRulesFollowTheChains) {
  m.Mount("259:0", "/mnt/ntfs", "rw,relatime", "fuseblk", "/dev/loop3p2");
  m.Mount("0:52", "/mnt/with\\040space", "ro,relatime", "fuse", "/images/whole.img");
  m.Mount("8:1", "/", "rw,relatime", "ext4", "/dev/sda1");
  m.Mount("0:22", "/proc", "rw", "proc", "proc");
  m.Swap("/dev/sdc1");

  // What counts is what lies above the given identity. other.img is refused because loop4 is
  // attached to it, while loop4 itself is free since nothing uses it. sdc carries both swap and
  // md127, and its refusal has to mention the swap.
  struct Case {
    const char* what;
    DiskIdentity id;
    const char* refusalPart;  // empty: the disk is free
  } cases[] = {
      {"file behind a mounted loop partition", FileId(diskImg),
       "disk is attached to /dev/loop3, /dev/loop5; detach it first (/dev/loop3p2 is mounted on /mnt/ntfs)"},
      {"file mounted directly through FUSE", FileId(wholeImg),
       "disk is in use: /images/whole.img is mounted on /mnt/with space"},
      {"file behind an unmounted loop", FileId(otherImg), "disk is attached to /dev/loop4; detach it first"},
      {"loop whose partition is mounted", Block(7, 3), "disk is in use: a partition of it is mounted on /mnt/ntfs"},
      {"loop over a loop whose partition is mounted", Block(7, 5),
       "disk is in use: /dev/loop3p2 is mounted on /mnt/ntfs"},
      {"disk of the running root", Block(8, 0), "disk is in use: it holds the running root file system"},
      {"disk with a swap partition", Block(8, 32), "disk is in use: it holds active swap space (/dev/sdc1)"},
      {"md member", Block(8, 48), "disk is in use: another device is stacked on it (/dev/md127)"},
      {"dm member", Block(8, 16), "disk is in use: another device is stacked on it (/dev/dm-0)"},
      {"free disk", Block(8, 64), ""},
      {"free loop (nothing over it)", Block(7, 4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskUse use = FindDiskUse(c.id);
    std::string refusal = TargetRefusal("disk", c.id, use);
    if (*c.refusalPart) {
      EXPECT_TRUE(use.InUse());
      // Searches for a part of the text, so a refusal may say more than the table lists.
      EXPECT_NE(refusal.find(c.refusalPart), std::string::npos) << refusal;
    } else {
      EXPECT_FALSE(use.InUse());
      EXPECT_EQ(refusal, "");
    }
  }
  // A loop is below a loop stacked on it, never a use of it; the loop over it is.
  DiskUse loop3 = FindDiskUse(Block(7, 3));
  // dm-1 sits on the partition loop3p2, yet it is listed as a holder of the whole loop3: stacking
  // on a partition counts for its disk.
  EXPECT_EQ(loop3.loops, std::vector<std::string>{"/dev/loop5"});
  EXPECT_EQ(loop3.holders, std::vector<std::string>{"/dev/dm-1"});
  EXPECT_TRUE(FindDiskUse(Block(7, 5)).loops.empty());

  // Read-write mounts make a source read live; read-only ones do not.
  ASSERT_EQ(FindDiskUse(FileId(diskImg)).WritableMounts().size(), 1u);
  EXPECT_TRUE(FindDiskUse(FileId(wholeImg)).WritableMounts().empty());

  EXPECT_TRUE(HoldsRootFileSystem(Block(8, 0)));
  EXPECT_TRUE(HoldsRootFileSystem(Block(8, 1)));
  // sdb is joined with sda1 in dm-0, but the root is mounted from sda1 directly, so sdb does not
  // hold it.
  EXPECT_FALSE(HoldsRootFileSystem(Block(8, 16)));
}

TEST_F(DiskIdentityTest, MountHoldingAFolderLeadsToItsStorage) {
  struct stat st;
  ASSERT_EQ(::stat(m.Root().c_str(), &st), 0);
  std::string majmin = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // The mount below uses the real device number of the temporary folder. If that were 8:1, for
  // example, the lookup by number would find the fake sda1 and never need the mount's source,
  // which is what this test is about.
  if (fs::exists(m.Root() + "/sys/dev/block/" + majmin))
    GTEST_SKIP() << "the temporary folder's device number " << majmin << " is one of the fake devices";
  // The folder lies on a FUSE mount of loop3p2, known by its source: the storage is disk.img.
  m.Mount(majmin, "/mnt/images", "rw", "fuseblk", "/dev/loop3p2");
  MountEntry holder;
  // ASSERT, because the checks that follow read the entry this call fills in.
  ASSERT_TRUE(MountHoldingPath(m.Root() + "/images", holder));
  EXPECT_EQ(holder.mountPoint, "/mnt/images");
  EXPECT_TRUE(LeavesIntersect(holder.leaves, FileId(diskImg).leaves));
  EXPECT_FALSE(LeavesIntersect(holder.leaves, FileId(otherImg).leaves));
  // A path that does not exist has no holding mount, even though its parent folder has one.
  EXPECT_FALSE(MountHoldingPath(m.Root() + "/images/none", holder));
}

}  // namespace
}  // namespace korv
