// SPDX-License-Identifier: GPL-3.0-or-later
// Snapshot providers and the writer/component rule: the component table, the LVM command
// sequence through a recording runner, reflink/sparse copies of a file-backed volume, and the
// lookup of volume names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "platform/endian.h"
#include "snapshot/componentrules.h"
#include "snapshot/snapshotprovider.h"

namespace korv {
namespace {

// ---- components ----

ComponentEntry C(const char16_t* path, const char16_t* name, bool selectable) {
  // The child index is not set here, because LinkComponents works it out from the whole list.
  ComponentEntry c;
  c.logicalPath = path;
  c.name = name;
  c.selectable = selectable;
  return c;
}

TEST(ComponentRules, Table) {
  struct Case {
    const char* what;
    std::vector<ComponentEntry> components;
    // Index of the expected child for each component, or -1 for none.
    std::vector<int> children;
    std::vector<bool> added;
  };
  // A child is the first other entry whose logical path equals the parent's full path. A component
  // is left out when following its child links reaches a selectable one. In the X and Y row only X
  // is linked, so the selectable Y does not displace A and all three are added. Two entries with
  // empty path and name match each other, giving children 1 and 0; the walk must end there instead
  // of circling.
  const Case cases[] = {
      {"selectable alone", {C(u"", u"A", true)}, {-1}, {true}},
      {"not selectable alone", {C(u"", u"A", false)}, {-1}, {true}},
      {"non-selectable parent with a selectable child",
       {C(u"", u"A", false), C(u"A", u"B", true)},
       {1, -1},
       {false, true}},
      {"chain: selectable grandchild",
       {C(u"", u"A", false), C(u"A", u"B", false), C(u"A\\B", u"C", true)},
       {1, 2, -1},
       {false, false, true}},
      {"chain without anything selectable",
       {C(u"", u"A", false), C(u"A", u"B", false)},
       {1, -1},
       {true, true}},
      {"first match in list order is the child",
       {C(u"", u"A", false), C(u"A", u"X", false), C(u"A", u"Y", true)},
       {1, -1, -1},
       {true, true, true}},
      {"empty names form a cycle; the walk stops",
       {C(u"", u"", false), C(u"", u"", false)},
       {1, 0},
       {true, true}},
      {"a cycle with a selectable member",
       {C(u"", u"", false), C(u"", u"", true)},
       {1, 0},
       {false, true}},
  };
  for (const Case& c : cases) {
    // LinkComponents writes the child indexes into the list, so it works on a copy of the constant
    // row. It has to run before ComponentsToAdd, which depends on those links.
    std::vector<ComponentEntry> list = c.components;
    LinkComponents(list);
    std::vector<int> children;
    for (const auto& e : list) children.push_back(e.child);
    EXPECT_EQ(children, c.children) << c.what;
    EXPECT_EQ(ComponentsToAdd(list), c.added) << c.what;
  }
  // The backslash appears only when there is a logical path. With a leading one, a top-level A
  // would not match the path of its children.
  EXPECT_EQ(ComponentFullPath(C(u"Sys", u"Reg", true)), u"Sys\\Reg");
  EXPECT_EQ(ComponentFullPath(C(u"", u"Reg", true)), u"Reg");
}

// Declared early because the test on a real volume below needs it before its definition.
std::vector<uint8_t> ReadRange(const std::string& path, uint64_t off, size_t n);

// ---- LVM through a recording runner ----

class FakeRunner : public CommandRunner {
 public:
  struct Answer {
    int result = 0;
    std::string output;
  };
  std::vector<std::vector<std::string>> calls;
  std::deque<Answer> answers;  // taken in order; when empty: success without output
  // Records the command, then replaces output even when no answer is queued, so text from an
  // earlier command cannot leak into the next result.
  int Run(const std::vector<std::string>& argv, std::string& output) override {
    calls.push_back(argv);
    Answer a;
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    output = a.output;
    return a.result;
  }
};

class LvmTest : public ::testing::Test {
 protected:
  // Fixes the folder the tool paths are built from, so the expected command lines do not depend on
  // what is installed. FakeRunner starts no process, so the folder need not exist.
  void SetUp() override { ::setenv("KORVANTHEL_LVM_BIN", "/lvm/bin", 1); }
  // LvmReal looks up the installed tools in the same process and must not find this setting.
  void TearDown() override { ::unsetenv("KORVANTHEL_LVM_BIN"); }
};

// The numbers are strings, as lvs writes them in JSON. LvmSnapshot finds its origin here by device
// number: 253:0 is vg0/root and 253:1 is vg0/data.
const char* kOriginReport = R"({
  "report": [
    { "lv": [
        {"lv_name":"root", "vg_name":"vg0", "lv_kernel_major":"253", "lv_kernel_minor":"0"},
        {"lv_name":"data", "vg_name":"vg0", "lv_kernel_major":"253", "lv_kernel_minor":"1"}
    ] }
  ]
})";

TEST_F(LvmTest, SnapshotIsCreatedTaggedValidatedAndRemoved) {
  FakeRunner runner;
  // Answers are handed out in call order. This one goes to the lvs call in Prepare; lvcreate in
  // Take finds the queue empty and gets the default success.
  runner.answers.push_back({0, kOriginReport});
  LvmSnapshot snap(runner, makedev(253, 1), "korv_snap_9_0");
  ASSERT_EQ(snap.Prepare(), 0);
  ASSERT_EQ(snap.Take(nullptr), 0);
  EXPECT_EQ(snap.DevicePath(), "/dev/vg0/korv_snap_9_0");
  // Queued only now, since an earlier place in the queue would have given it to lvcreate.
  runner.answers.push_back({0, R"({"report":[{"lv":[{"lv_name":"korv_snap_9_0","lv_attr":"swi-a-s---","snap_percent":"12.50"}]}]})"});
  EXPECT_EQ(snap.Validate(), 0);
  EXPECT_EQ(snap.Release(), 0);
  EXPECT_EQ(snap.Release(), 0);  // nothing left to remove: no second call
  // lvs to find the origin, lvcreate, lvs again for Validate, and one lvremove for the two Release
  // calls.
  ASSERT_EQ(runner.calls.size(), 4u);
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"/lvm/bin/lvs", "--reportformat", "json", "--units", "b",
                                                       "--nosuffix", "-o",
                                                       "lv_name,vg_name,lv_kernel_major,lv_kernel_minor"}));
  // The tag is set by the same command that creates the snapshot, so one left behind by a crash
  // can still be found by RemoveStaleLvmSnapshots. The room for changes is 20% of the origin's
  // size; LVM invalidates a snapshot that outgrows it, which is why Validate has to be asked.
  EXPECT_EQ(runner.calls[1], (std::vector<std::string>{"/lvm/bin/lvcreate", "--snapshot", "--name", "korv_snap_9_0",
                                                       "--addtag", "korvanthel_snapshot", "--extents", "20%ORIGIN",
                                                       "--permission", "r", "--yes", "vg0/data"}));
  EXPECT_EQ(runner.calls[2].back(), "vg0/korv_snap_9_0");
  EXPECT_EQ(runner.calls[3], (std::vector<std::string>{"/lvm/bin/lvremove", "-f", "vg0/korv_snap_9_0"}));
}

TEST_F(LvmTest, InvalidatedSnapshotAndFailingToolsAreReported) {
  struct Case {
    const char* what;
    std::string report;
    int want;
  };
  const Case cases[] = {
      {"invalid state", R"({"report":[{"lv":[{"lv_attr":"swi-I-s---","snap_percent":"100.00"}]}]})", -1},
      {"full", R"({"report":[{"lv":[{"lv_attr":"swi-a-s---","snap_percent":"100.00"}]}]})", -1},
      {"sound", R"({"report":[{"lv":[{"lv_attr":"swi-a-s---","snap_percent":"3.00"}]}]})", 0},
      {"not a report", "garbage", -1},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.answers.push_back({0, kOriginReport});
    LvmSnapshot snap(runner, makedev(253, 0), "s");
    // Take is called without Prepare, so it looks up the origin itself and uses up the first
    // answer.
    ASSERT_EQ(snap.Take(nullptr), 0) << c.what;
    runner.answers.push_back({0, c.report});
    EXPECT_EQ(snap.Validate(), c.want) << c.what;
  }
  // lvcreate fails: nothing was made, nothing is removed.
  FakeRunner runner;
  runner.answers.push_back({0, kOriginReport});
  // The second answer is for lvcreate. As no snapshot was made, DevicePath stays empty and Release
  // succeeds without a command, leaving the count at two.
  runner.answers.push_back({-1, ""});
  LvmSnapshot snap(runner, makedev(253, 0), "s");
  EXPECT_EQ(snap.Take(nullptr), -1);
  EXPECT_TRUE(snap.DevicePath().empty());
  EXPECT_EQ(snap.Release(), 0);
  EXPECT_EQ(runner.calls.size(), 2u);
  // An origin lvs does not list.
  FakeRunner none;
  none.answers.push_back({0, kOriginReport});
  LvmSnapshot missing(none, makedev(8, 1), "s");
  // lvs itself succeeded but lists no 8:1. That gives 2, distinct from the -1 of a failing tool.
  EXPECT_EQ(missing.Prepare(), 2);
}

TEST_F(LvmTest, StaleTaggedSnapshotsAreRemoved) {
  FakeRunner runner;
  // The tags are a comma-separated list and must be compared as whole words. A plain substring
  // search would also find korvanthel_snapshot in korvanthel_snapshot_not and remove a volume that
  // is not ours.
  runner.answers.push_back({0, R"({"report":[{"lv":[
      {"lv_name":"root","vg_name":"vg0","lv_tags":""},
      {"lv_name":"korv_snap_1_0","vg_name":"vg0","lv_tags":"backup,korvanthel_snapshot"},
      {"lv_name":"other","vg_name":"vg1","lv_tags":"korvanthel_snapshot_not"},
      {"lv_name":"korv_snap_2_1","vg_name":"vg1","lv_tags":"korvanthel_snapshot"}]}]})"});
  EXPECT_EQ(RemoveStaleLvmSnapshots(runner), 0);
  // One lvs and two removals, each in the volume group named in its own row.
  ASSERT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(runner.calls[1], (std::vector<std::string>{"/lvm/bin/lvremove", "-f", "vg0/korv_snap_1_0"}));
  EXPECT_EQ(runner.calls[2], (std::vector<std::string>{"/lvm/bin/lvremove", "-f", "vg1/korv_snap_2_1"}));
}

TEST(LvmReal, SnapshotOfARealLogicalVolume) {
  if (::geteuid() != 0) GTEST_SKIP() << "LVM needs root";
  // Root alone is not enough: the kernel needs device-mapper, and lvcreate and losetup must be
  // installed. Otherwise the test is skipped, not failed.
  if (::access("/sys/class/misc/device-mapper", F_OK) != 0 || LvmTool("lvcreate").empty() ||
      ::access("/usr/sbin/losetup", X_OK) != 0)
    GTEST_SKIP() << "this kernel has no device-mapper (or LVM is not installed): real LVM snapshots cannot run here";
  // A volume group on a loop device, one logical volume with a pattern, a snapshot of it; the
  // origin is then changed and the snapshot is not; nothing tagged is left afterwards.
  ProcessRunner runner;
  std::string out;
  char tmpl[] = "/tmp/klvmXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The pid in the group name keeps test runs at the same time on one machine from colliding.
  const std::string dir = tmpl, backing = dir + "/pv.img", vg = "korvtest" + std::to_string(::getpid());
  { std::ofstream(backing, std::ios::binary).flush(); }
  // truncate makes a 96 MiB file without writing data, with room for the 16 MiB origin and its
  // snapshot.
  ASSERT_EQ(::truncate(backing.c_str(), 96 << 20), 0);
  ASSERT_EQ(runner.Run({"/usr/sbin/losetup", "-f", "--show", backing}, out), 0);
  // losetup picks a free device and prints its name; the line end must go before the name can
  // serve as an argument.
  const std::string loop = out.substr(0, out.find('\n'));
  // Takes things down in reverse order: the group with its volumes, the physical volume, the loop
  // device, and only then the backing file's folder.
  auto cleanup = [&] {
    runner.Run({LvmTool("vgremove"), "-f", vg}, out);
    runner.Run({LvmTool("pvremove"), "-f", loop}, out);
    runner.Run({"/usr/sbin/losetup", "-d", loop}, out);
    std::filesystem::remove_all(dir);
  };
  ASSERT_EQ(runner.Run({LvmTool("pvcreate"), "-f", loop}, out), 0);
  ASSERT_EQ(runner.Run({LvmTool("vgcreate"), vg, loop}, out), 0);
  ASSERT_EQ(runner.Run({LvmTool("lvcreate"), "-L", "16M", "-n", "origin", "--yes", vg}, out), 0);
  const std::string origin = "/dev/" + vg + "/origin";
  std::vector<uint8_t> pattern(1 << 20);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13);
  int fd = ::open(origin.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // The fsync after this write moves the pattern from the page cache to the volume, because the
  // snapshot is read through a different device node.
  ASSERT_EQ(::pwrite(fd, pattern.data(), pattern.size(), 0), static_cast<ssize_t>(pattern.size()));
  ::fsync(fd);
  struct stat st;
  ASSERT_EQ(::stat(origin.c_str(), &st), 0);
  {
    // st_rdev is the number of the device behind the path, which LvmSnapshot compares with the
    // major and minor columns of lvs.
    LvmSnapshot snap(runner, st.st_rdev, "korv_snap_test");
    ASSERT_EQ(snap.Prepare(), 0);
    ASSERT_EQ(snap.Take(nullptr), 0);
    std::vector<uint8_t> junk(pattern.size(), 0xEE);
    // Overwrites the range the pattern occupies. The snapshot must still return the old bytes, so
    // this would catch a snapshot that merely reads the origin.
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    ::fsync(fd);
    EXPECT_EQ(ReadRange(snap.DevicePath(), 0, pattern.size()), pattern);
    EXPECT_EQ(snap.Validate(), 0);
    EXPECT_EQ(snap.Release(), 0);
  }
  ::close(fd);
  std::vector<LvsRow> rows;
  ASSERT_EQ(runner.Run({LvmTool("lvs"), "--reportformat", "json", "-o", "lv_name,lv_tags", vg}, out), 0);
  ASSERT_TRUE(ParseLvsReport(out, rows));
  // The listing is limited to this test's group, so tagged volumes elsewhere on the machine do not
  // matter.
  for (const auto& r : rows) EXPECT_EQ(LvsField(r, "lv_tags").find(kLvmTag), std::string::npos);
  cleanup();
}

TEST(LvsReport, ParsesRowsAndEscapes) {
  std::vector<LvsRow> rows;
  // The raw string passes the backslash on to the parser, which must turn the escaped quote into a
  // plain one. The second report entry has an empty list and adds no row.
  ASSERT_TRUE(ParseLvsReport(R"({"report":[{"lv":[{"lv_name":"a\"b","vg_name":"v"}]},{"lv":[]}]})", rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(LvsField(rows[0], "lv_name"), "a\"b");
  // A missing value must fail the whole report, and so must empty output.
  EXPECT_FALSE(ParseLvsReport(R"({"report":[{"lv":[{"lv_name":}]}]})", rows));
  EXPECT_FALSE(ParseLvsReport("", rows));
}

// ---- file-backed volumes ----

class FileRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kfrXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// A short read fails the check, and so does a file that cannot be opened, since pread then returns
// -1.
std::vector<uint8_t> ReadRange(const std::string& path, uint64_t off, size_t n) {
  std::vector<uint8_t> b(n);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, b.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
  ::close(fd);
  return b;
}

TEST_F(FileRangeTest, CopyHoldsTheOriginAtSnapshotTimeAndIsRemoved) {
  const std::string image = dir_ + "/disk.img";
  const uint64_t off = 1024 * 512 + 512;  // not block-aligned: the sparse copy is used
  const size_t len = 3 * 1024 * 1024;
  {
    std::vector<uint8_t> data(off + len + 4096, 0);
    // Only the first half of the range gets data; the second 1.5 MiB stay zero so that the copy
    // has something to leave out.
    for (size_t i = off; i < off + len / 2; ++i) data[i] = static_cast<uint8_t>(i * 31);
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<char*>(data.data()), static_cast<long>(data.size()));
  }
  const std::vector<uint8_t> before = ReadRange(image, off, len);
  FileRange copy(image, off, len, dir_ + "/vol0");
  ASSERT_EQ(copy.Prepare(), 0);
  ASSERT_EQ(copy.Take(nullptr), 0);
  ASSERT_EQ(copy.DevicePath(), dir_ + "/vol0");
  EXPECT_EQ(ReadRange(copy.DevicePath(), 0, len), before);
  struct stat st;
  ASSERT_EQ(::stat(copy.DevicePath().c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), len);
  // st_blocks counts units of 512 bytes whatever the file system's block size is. The file keeps
  // its full length of 3 MiB while fewer bytes are allocated.
  EXPECT_LT(static_cast<size_t>(st.st_blocks) * 512, len) << "zero blocks are holes";
  // The origin changes; the snapshot does not.
  int fd = ::open(image.c_str(), O_WRONLY);
  std::vector<uint8_t> junk(4096, 0x5A);
  // Changes 4,096 bytes at offset 8,192 of the volume, inside the copied range. The comparison
  // after it proves that the origin really changed; without that, an unchanged copy would say
  // nothing.
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(off + 8192)), 4096);
  ::close(fd);
  EXPECT_NE(ReadRange(image, off, len), before);
  EXPECT_EQ(ReadRange(copy.DevicePath(), 0, len), before);
  EXPECT_EQ(copy.Release(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/vol0"));
}

TEST_F(FileRangeTest, AbortRemovesThePartialCopy) {
  const std::string image = dir_ + "/disk.img";
  // The image is filled with ones, so there are no zero blocks to skip and the copy has real work
  // to interrupt.
  std::vector<uint8_t> data(8 << 20, 1);
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<char*>(data.data()), static_cast<long>(data.size()));
  FileRange copy(image, 512, data.size() - 512, dir_ + "/vol1");
  // The callback asks to stop at its first call. Take then returns 1223, leaves DevicePath empty
  // and deletes the file it had begun.
  EXPECT_EQ(copy.Take([] { return true; }), 1223);
  EXPECT_TRUE(copy.DevicePath().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/vol1"));
}

TEST_F(FileRangeTest, VolumeNamesAreLookedUpNotOpened) {
  // A machine with one image disk holding an MBR with one partition at LBA 2048, 4096 sectors.
  const std::string image = dir_ + "/d1.img";
  {
    std::vector<uint8_t> disk(8 << 20, 0);
    // The partition table of an MBR starts at byte 446. In an entry the type is at 4, the first
    // sector at 8 and the sector count at 12, both little-endian; the signature 55 AA closes the
    // sector.
    uint8_t* e = disk.data() + 446;
    e[4] = 0x0C;
    Put32(e + 8, 2048);
    Put32(e + 12, 4096);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<char*>(disk.data()), static_cast<long>(disk.size()));
    // The same bytes as the first image, so a refusal can only come from the machine description
    // not listing this file.
    std::ofstream(dir_ + "/other.img", std::ios::binary).write(reinterpret_cast<char*>(disk.data()), static_cast<long>(disk.size()));
  }
  // The image name is relative and has to be resolved against the folder of the ini file. The
  // temporary stream closes at the end of the statement, so the file is complete before the first
  // lookup.
  std::ofstream(dir_ + "/machine.ini") << "[Machine]\nSystem=Disk1\n[Disk1]\nImage=d1.img\n";
  ::setenv("KORVANTHEL_MACHINE", (dir_ + "/machine.ini").c_str(), 1);
  struct Case {
    std::string name;
    int want;
  };
  // A range must match a partition exactly: offset 1,048,576 and length 2,097,152 are found, one
  // sector less is not. The name with .. begins with /dev/ but leads out of it. The last row has
  // the right numbers followed by an x, so the name must be parsed to its end.
  const Case cases[] = {
      {FileRangeVolumeName(image, 2048 * 512, 4096 * 512), 0},
      {FileRangeVolumeName(image, 2048 * 512, 4095 * 512), 2},             // not a partition's range
      {FileRangeVolumeName(dir_ + "/other.img", 2048 * 512, 4096 * 512), 2},  // not a disk of the machine
      {image, 2},
      {"/dev/../etc/passwd", 2},
      {"/dev/no-such-node", 2},
      {"/etc/shadow", 2},
      {image + "#1048576+2097152x", 2},
  };
  for (const Case& c : cases) {
    VolumeTarget t;
    EXPECT_EQ(LookupVolume(c.name, t), c.want) << c.name;
    // The target is read only after a success; the other rows check the result code alone.
    if (c.want == 0) {
      EXPECT_EQ(t.kind, VolumeTarget::kFileRange);
      EXPECT_EQ(t.offset, 2048u * 512);
      EXPECT_EQ(t.length, 4096u * 512);
    }
  }
  ::unsetenv("KORVANTHEL_MACHINE");
  VolumeTarget t;
  // The name that was found above now gives 2, so LookupVolume may not hold on to a machine
  // description from an earlier call.
  EXPECT_EQ(LookupVolume(cases[0].name, t), 2) << "without a machine no image is a disk";
}

}  // namespace
}  // namespace korv
