// SPDX-License-Identifier: GPL-3.0-or-later
// The cloning program's selection without windows: the ready check, what each side lists on a
// simulated machine, slot compaction, the image rules, the target capacity and the reactions to
// disks that arrive or disappear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "app/appdevices.h"
#include "app/clonegrouputil.h"

namespace fs = std::filesystem;
using namespace korv;
using namespace korv::app;

namespace {

// Checks the selection logic without any window, then the guard that keeps one copy running. The
// AppMachine fixture writes disk images and a machine.ini into a temporary folder, and Start loads
// them, builds a SelectionController over the offered disks and runs a tick, through which
// arrivals reach the controller. Tests then call the controller and read its Group as disk
// numbers. Start has to run before sel_ is used, and SetInitialised before the tick if arrivals
// are to choose a source. The last test forks real processes that talk to the guard over its
// sockets.
constexpr uint64_t kMiB = 1ull << 20;

// The rows fix the order of the checks: a missing source is reported before a missing target, then
// empty data, then the size. Data has to be strictly smaller than the capacity, so 99 of 100
// passes with 0 and 100 of 100 is kMsgTooBig.
TEST(AppReadyCheck, Table) {
  clFunDisk disk;
  CloneGroup none;
  CloneGroup sourceOnly;
  sourceOnly.sourceDisk = &disk;
  CloneGroup imageToImage;
  imageToImage.sourceImage = "/a.NDM";
  imageToImage.targetImage = "/b.NDM";
  CloneGroup noSourceWithTarget;
  // Only the second slot is filled, and the missing source is still the message that comes back.
  noSourceWithTarget.targets[1] = &disk;
  struct Case {
    const char* what;
    const CloneGroup* group;
    uint64_t data, capacity;
    int want;
  } cases[] = {
      {"nothing chosen", &none, 0, 0, kMsgNoSource},
      {"a target but no source", &noSourceWithTarget, 10, 100, kMsgNoSource},
      {"source without target", &sourceOnly, 10, 100, kMsgNoTarget},
      {"no data", &imageToImage, 0, 100, kMsgNoData},
      {"data one byte below the capacity", &imageToImage, 99, 100, 0},
      {"data equal to the capacity", &imageToImage, 100, 100, kMsgTooBig},
      {"data above the capacity", &imageToImage, 101, 100, kMsgTooBig},
      {"huge sizes compare unsigned", &imageToImage, ~0ull - 1, ~0ull, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, ReadyCheck(*c.group, c.data, c.capacity)) << c.what;
}

// A simulated machine: system SATA disk 0 (solid state), SATA disks 1 and 2, a USB disk 3, a
// disk 4 with 4096-byte sectors, and a folder for target images.
class AppMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's
    // folders. The remove_all below clears what an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("korv_app_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "images");
    const struct {
      const char* name;
      uint64_t size;
    } images[] = {{"d0.img", 64 * kMiB}, {"d1.img", 128 * kMiB}, {"d2.img", 96 * kMiB},
                  {"d3.img", 64 * kMiB}, {"d4.img", 64 * kMiB}};
    for (const auto& i : images) {
      std::ofstream(dir_ / i.name).close();
      // Growing an empty file sets its size without writing data. The sizes matter to the tests:
      // disk 2 with 96 MiB is the smaller of the two possible targets, 1 and 2.
      fs::resize_file(dir_ / i.name, i.size);
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Start reads it.
    std::ofstream(dir_ / "machine.ini")
        << "[Machine]\nSystem=Disk0\nMonitor=none\n"
           "[Disk0]\nImage=d0.img\nBus=SATA\nModel=System SSD\nSerial=S0\nRotation=1\n"
           "[Disk1]\nImage=d1.img\nBus=SATA\nModel=Data One\nSerial=S1\nRotation=7200\n"
           "[Disk2]\nImage=d2.img\nBus=SATA\nModel=Data Two\nSerial=S2\nRotation=7200\n"
           "[Disk3]\nImage=d3.img\nBus=USB\nRemovable=1\nModel=Stick\nSerial=S3\n"
           "[Disk4]\nImage=d4.img\nBus=SATA\nSectorSize=4096\nModel=Big Sectors\nSerial=S4\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Loads the machine and runs the first ticks (the selection is initialised first unless told).
  void Start(const std::string& preference = "", bool initialise = true) {
    std::string error;
    // A failed ASSERT leaves only Start, not the calling test, and sel_ is then still null.
    ASSERT_EQ(0, devices_.Init((dir_ / "machine.ini").string(), error)) << error;
    SelectionEnvironment env;
    // The lambda reads heldFolders_ at each call, so a test can add an entry after Start. The
    // match is on the exact parent folder: an entry for images covers images/disk.NDM but not a
    // file in a subfolder.
    env.diskHoldsPath = [this](const clFunDisk& d, const std::string& path) {
      return heldFolders_.count({d.number, fs::path(path).parent_path().string()}) > 0;
    };
    env.freeBytes = [this](const std::string&) { return imageFolderFree_; };
    sel_ = std::make_unique<SelectionController>(devices_.Offered(), env);
    sel_->onStatusChanged = [this] { ++statusCalls_; };
    // This has to come before the first Tick, because arrivals are ignored until the selection is
    // initialised and disk 0 would not become the source.
    if (initialise) sel_->SetInitialised();
    preference_ = preference;
    Tick();
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) devices_.Tick(*sel_, preference_);
  }
  std::vector<int> Numbers(const std::vector<clFunDisk*>& v) {
    std::vector<int> out;
    for (const clFunDisk* d : v) out.push_back(d->number);
    return out;
  }
  // An empty slot is shown as -1, so {2, -1} means disk 2 in slot 0 and nothing in slot 1.
  std::vector<int> Slots() {
    std::vector<int> out;
    for (const clFunDisk* d : sel_->Group().targets) out.push_back(d ? d->number : -1);
    return out;
  }
  // Gives null for a disk that is not offered, which the tests use to show that disks 3 and 4 are
  // left out.
  clFunDisk* Disk(int n) { return devices_.Offered().ByNumber(n); }
  // Takes a disk off the machine and lets the registry notice it.
  void Unplug(int n) {
    // Deleting the image file is what makes the disk vanish. The tick count goes past kRescanTicks
    // so that the removal has reached the selection when this returns. Pointers fetched earlier
    // for this disk should not be used afterwards.
    fs::remove(dir_ / ("d" + std::to_string(n) + ".img"));
    devices_.Registry().RequestRescan();
    Tick(DeviceRegistry::kRescanTicks + 3);
  }

  fs::path dir_;
  AppDevices devices_;
  // Declared after devices_ and so destroyed before it, since the controller works on the list
  // that devices_ owns.
  std::unique_ptr<SelectionController> sel_;
  std::set<std::pair<int, std::string>> heldFolders_;
  uint64_t imageFolderFree_ = 0;
  std::string preference_;
  int statusCalls_ = 0;
};

// The system disk can be a source but is missing from the targets even when another disk or an
// image is the source. With disk 1 as source, only disk 2 is left.
TEST_F(AppMachine, WhatEachSideLists) {
  Start();
  ASSERT_EQ(0, sel_->Group().sourceDisk ? sel_->Group().sourceDisk->number : -1) << "system disk taken as source";
  struct Case {
    const char* what;
    std::function<void()> choose;
    std::vector<int> sources, targets;
  } cases[] = {
      {"system disk as source", [&] { sel_->SelectSourceDisk(Disk(0)); }, {0, 1, 2}, {1, 2}},
      {"a data disk as source", [&] { sel_->SelectSourceDisk(Disk(1)); }, {0, 1, 2}, {2}},
      {"an image as source", [&] { sel_->SelectSourceImage((dir_ / "images/src.NDM").string()); }, {0, 1, 2}, {1, 2}},
      {"disk 1 already a target", [&] { sel_->SelectSourceDisk(Disk(0)); sel_->AddTarget(Disk(1)); }, {0, 1, 2}, {2}},
  };
  for (const Case& c : cases) {
    // Slots outlive a case, so they are emptied directly; otherwise a disk added by one row would
    // be missing from the next row's targets.
    sel_->Group().targets[0] = sel_->Group().targets[1] = nullptr;
    c.choose();
    EXPECT_EQ(c.sources, Numbers(sel_->SourceCandidates())) << c.what;
    EXPECT_EQ(c.targets, Numbers(sel_->TargetCandidates())) << c.what;
  }
  EXPECT_EQ(nullptr, Disk(3)) << "a USB disk is offered on neither side";
  EXPECT_EQ(nullptr, Disk(4)) << "a 4096-byte disk is offered on neither side";
}

TEST_F(AppMachine, SlotsCompactAndFill) {
  Start();
  sel_->SelectSourceDisk(Disk(0));
  EXPECT_TRUE(sel_->AddTarget(Disk(2)));
  EXPECT_TRUE(sel_->AddTarget(Disk(1)));
  EXPECT_FALSE(sel_->AddTarget(Disk(1))) << "already in a slot";
  // AddTarget fills slots in call order, and only CompactTargets sorts them by disk number.
  EXPECT_EQ((std::vector<int>{2, 1}), Slots());
  sel_->CompactTargets();
  EXPECT_EQ((std::vector<int>{1, 2}), Slots()) << "lower number first";
  EXPECT_FALSE(sel_->AddTarget(Disk(0))) << "both slots taken";
  sel_->RemoveTarget(0);
  EXPECT_EQ((std::vector<int>{2, -1}), Slots()) << "slot 1 moves into slot 0";
  sel_->RemoveTarget(0);
  EXPECT_EQ((std::vector<int>{-1, -1}), Slots());
}

TEST_F(AppMachine, CapacityAndStatus) {
  Start();
  sel_->SelectSourceDisk(Disk(0));
  EXPECT_EQ(kMsgNoTarget, sel_->Ready());
  // The freeBytes callback reads this field when asked, so setting it after Start still takes
  // effect.
  imageFolderFree_ = 50 * kMiB;
  sel_->SetTargetImage((dir_ / "images/out.NDM").string());
  EXPECT_EQ(50 * kMiB, sel_->TargetCapacity()) << "free space of the image's folder";
  sel_->AddTarget(Disk(1));
  sel_->AddTarget(Disk(2));
  EXPECT_EQ(96 * kMiB, sel_->TargetCapacity()) << "the smallest target disk wins over the image";
  // Exactly the capacity is too much; one byte less, as set below, is ready.
  sel_->SetDataSize(96 * kMiB);
  EXPECT_EQ(kMsgTooBig, sel_->Ready());
  sel_->SetDataSize(96 * kMiB - 1);
  EXPECT_EQ(0, sel_->Ready());
  sel_->SetDataSize(0, false);
  EXPECT_EQ(kMsgNoData, sel_->Ready()) << "a size still being computed is not ready";
  // The slots are emptied directly and the image is cleared, so nothing is left to give a capacity
  // and the result is 0.
  sel_->Group().targets[0] = sel_->Group().targets[1] = nullptr;
  sel_->ClearTargetImage();
  EXPECT_EQ(0u, sel_->TargetCapacity());
}

TEST_F(AppMachine, ImageRules) {
  Start();
  const std::string image = (dir_ / "images/disk.NDM").string();
  // A target image equal to the source image clears the source.
  sel_->SelectSourceImage(image);
  EXPECT_TRUE(sel_->SetTargetImage(image));
  EXPECT_FALSE(sel_->Group().HasSource());
  // A target image on a file system of a target disk drops that disk.
  sel_->ClearTargetImage();
  sel_->SelectSourceDisk(Disk(0));
  sel_->AddTarget(Disk(1));
  sel_->AddTarget(Disk(2));
  // From here disk 1 counts as holding the images folder. Setting the image therefore drops disk
  // 1, returns false, and disk 2 moves from slot 1 to slot 0, while the source stays.
  heldFolders_.insert({1, (dir_ / "images").string()});
  EXPECT_FALSE(sel_->SetTargetImage(image));
  EXPECT_EQ((std::vector<int>{2, -1}), Slots());
  EXPECT_TRUE(sel_->Group().HasSource());
  // A source image on a disk's file system keeps that disk out of the target list.
  sel_->ClearTargetImage();
  sel_->SelectSourceImage(image);
  // Disk 0 is missing as well, because the system disk is not offered as a target.
  EXPECT_EQ((std::vector<int>{}), Numbers(sel_->TargetCandidates())) << "disk 2 is in a slot, disk 1 holds the image";
  EXPECT_TRUE(sel_->ValidateTargets() == false);
}

// Without SetInitialised the arrival of disk 0 chooses no source, and even an explicit choice does
// not call onStatusChanged.
TEST_F(AppMachine, NoReactionsBeforeTheFirstShow) {
  Start("", /*initialise=*/false);
  EXPECT_FALSE(sel_->Group().HasSource());
  sel_->SelectSourceDisk(Disk(1));
  EXPECT_EQ(0, statusCalls_) << "the status line stays quiet before the first show";
}

TEST_F(AppMachine, ArrivalPicksThePreferredDisk) {
  // The identity key of disk 1, read once from a first machine load.
  std::string key;
  {
    // A separate machine is used and gone before Start loads the same files. Its controller is
    // never initialised, so the tick only fills the offered list.
    AppDevices probe;
    std::string error;
    ASSERT_EQ(0, probe.Init((dir_ / "machine.ini").string(), error));
    SelectionController s(probe.Offered(), {});
    probe.Tick(s, "");
    ASSERT_NE(nullptr, probe.Offered().ByNumber(1));
    key = probe.Offered().ByNumber(1)->driverKey;
  }
  ASSERT_FALSE(key.empty());
  Start(key);
  ASSERT_TRUE(sel_->Group().sourceDisk);
  // With an empty preference the source would be disk 0, as the other tests see; the key moves the
  // choice to disk 1.
  EXPECT_EQ(1, sel_->Group().sourceDisk->number);
}

TEST_F(AppMachine, RemovalClearsSourceAndCompactsTargets) {
  Start();
  ASSERT_EQ(Disk(0), sel_->Group().sourceDisk);
  sel_->AddTarget(Disk(1));
  sel_->AddTarget(Disk(2));
  // Adding the targets may already have called the callback, so only calls after this point count.
  int before = statusCalls_;
  Unplug(1);
  EXPECT_EQ((std::vector<int>{2, -1}), Slots());
  EXPECT_GT(statusCalls_, before);
  Unplug(0);
  EXPECT_FALSE(sel_->Group().HasSource());
}

TEST_F(AppMachine, NoReactionsDuringARun) {
  Start();
  sel_->AddTarget(Disk(1));
  sel_->SetRunning(true);
  // The handler is called directly, with the disk still present, so the result depends on the
  // running state alone.
  sel_->OnDiskRemoved(*Disk(1));
  EXPECT_EQ((std::vector<int>{1, -1}), Slots());
  sel_->ClearSource();
  // The same kind of arrival that made disk 0 the source in Start now leaves the source empty.
  sel_->OnDiskArrived(*Disk(0), true, "");
  EXPECT_FALSE(sel_->Group().HasSource());
}

TEST(AppDisplayName, DiskText) {
  clFunDisk d;
  d.number = 3;
  // 500 shifted by 30 is 500 times 2^30 bytes and prints as 500G, so the unit is binary.
  d.length = 500ull << 30;
  d.model = "WDC WD5000";
  EXPECT_EQ("Disk 3 - 500G / WDC WD5000", DiskDisplayName(d));
}

}  // namespace

// ---- one running copy

#include <sys/wait.h>

#include "app/singleinstance.h"

namespace {

TEST(AppSingleInstance, SecondProcessRaisesTheFirst) {
  const std::string root = fs::temp_directory_path() / ("korv_inst_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // Set before the first guard exists and inherited by the forked children, so both sides work
  // with the same root.
  setenv("KORVANTHEL_ROOT", root.c_str(), 1);
  // Abstract socket names are not files and do not depend on the root folder, so the process id in
  // the name keeps parallel runs apart.
  const std::string name = "KorvTest" + std::to_string(::getpid());
  {
    InstanceGuard first(name);
    ASSERT_EQ(0, first.Acquire());
    ASSERT_GE(first.PathSocket(), 0);
    ASSERT_GE(first.AbstractSocket(), 0);
    // A second process: its guard meets the lock and asks the first to raise itself.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      InstanceGuard second(name);
      // The child leaves through _exit, so neither its inherited copy of the first guard is
      // destroyed nor the rest of the test run in the child.
      _exit(second.Acquire() == 183 ? 0 : 1);
    }
    // Accept comes before waitpid, since the child may be waiting for the answer; waiting for its
    // end first could block both.
    EXPECT_EQ(InstanceRequest::Raise, first.Accept(first.PathSocket())) << "the request of the second process";
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second copy saw the first";
    // The abstract socket: "raise" is answered, anything else refused.
    child = fork();
    if (child == 0) _exit(InstanceGuard::AskToRaise(name) ? 0 : 1);
    EXPECT_EQ(InstanceRequest::Raise, first.Accept(first.AbstractSocket()));
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    child = fork();
    if (child == 0) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::string n = name + ".raise";
      // The first byte of sun_path stays zero, which marks a Linux abstract name. The length
      // passed to connect counts that byte and the name only, because any further zeros would
      // become part of the name.
      std::memcpy(a.sun_path + 1, n.data(), n.size());
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n.size())) != 0) _exit(2);
      (void)!write(fd, "close", 5);
      char buf[4] = {};
      _exit(read(fd, buf, 2) == 2 ? 1 : 0);  // no answer expected
    }
    EXPECT_EQ(InstanceRequest::None, first.Accept(first.AbstractSocket())) << "close is not taken from the abstract socket";
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Released: the next copy starts.
  InstanceGuard again(name);
  // The first guard went out of scope with the block above, so the same name can be acquired
  // again.
  EXPECT_EQ(0, again.Acquire());
  unsetenv("KORVANTHEL_ROOT");
  fs::remove_all(root);
}

}  // namespace
