// SPDX-License-Identifier: GPL-3.0-or-later
// Device lists: the disk policy and texts, the change queue and its countdown, identity keys,
// bus rules on sysfs paths, the machine file's errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devices/changequeue.h"
#include "devices/cldevice.h"
#include "devices/clfundisk.h"
#include "devices/diskpolicy.h"
#include "devices/simmachine.h"
#include "devices/sysfsenum.h"

namespace korv {
namespace {

// Each row is one disk and the verdict expected for it. The rows also fix the order of the checks:
// a USB disk with 4096-byte sectors is refused for its bus, so the bus comes before the sector
// size, and an NVMe system disk with 4096-byte sectors is refused for its sectors, so these come
// before the system disk rule.
TEST(DiskPolicy, BusSectorSizeSystemDiskAndRemovable) {
  struct Case {
    uint32_t bus;
    uint32_t sector;
    bool system;
    bool removable;
    bool source, target;
    const char* reason;
  };
  // The two Virtual rows belong together: the bus is refused for an ordinary disk but accepted as
  // a source when the system runs from it. USB gets no such exception, as its system row stays
  // refused.
  const Case cases[] = {
      {kBusSata, 512, false, false, true, true, ""},
      {kBusAta, 512, false, false, true, true, ""},
      {kBusScsi, 512, false, false, true, true, ""},
      {kBusRaid, 512, false, false, true, true, ""},
      {kBusNvme, 512, false, false, true, true, ""},
      {kBusNvme, 512, false, true, true, true, ""},     // removable only matters on USB
      {kBusSata, 4096, false, false, false, false, "4096-byte sectors"},
      {kBusNvme, 4096, true, false, false, false, "4096-byte sectors"},
      {kBusSata, 512, true, false, true, false, "system disk"},
      {kBusVirtual, 512, true, false, true, false, "system disk"},
      {kBusUsb, 512, false, true, false, false, "bus USB (removable)"},
      {kBusUsb, 512, true, true, false, false, "bus USB (removable)"},
      {kBusUsb, 512, false, false, false, false, "bus USB"},
      {kBusUsb, 4096, false, true, false, false, "bus USB (removable)"},
      {kBus1394, 512, false, false, false, false, "bus 1394"},
      {kBusSas, 512, false, false, false, false, "bus SAS"},
      {kBusIscsi, 512, false, false, false, false, "bus iSCSI"},
      {kBusVirtual, 512, false, false, false, false, "bus Virtual"},
      {kBusFileBackedVirtual, 512, false, false, false, false, "bus FileBackedVirtual"},
      {kBusSd, 512, false, true, false, false, "bus SD"},
      {kBusUnknown, 512, false, false, false, false, "bus Unknown"},
  };
  for (const Case& c : cases) {
    DiskPolicyInput in;
    in.bus = c.bus;
    in.bytesPerSector = c.sector;
    in.systemDisk = c.system;
    in.removable = c.removable;
    // Any length other than zero will do here; it keeps the "no medium" answer tested below from
    // hiding the reason a row expects.
    in.length = 1 << 30;
    DiskPolicy p = ApplyDiskPolicy(in);
    SCOPED_TRACE(std::string(BusTypeName(c.bus)) + " " + std::to_string(c.sector) + (c.system ? " system" : "") +
                 (c.removable ? " removable" : ""));
    EXPECT_EQ(c.source, p.canBeSource);
    EXPECT_EQ(c.target, p.canBeTarget);
    EXPECT_EQ(c.reason, p.reason);
  }
  // SATA is accepted in the table above, so the zero length alone must produce the refusal.
  DiskPolicyInput none;
  none.bus = kBusSata;
  none.length = 0;
  EXPECT_EQ("no medium", ApplyDiskPolicy(none).reason);
  // The same bus and length as a local NVMe disk that may be a target; only networkTransport
  // differs, and that flag must take the target role away.
  DiskPolicyInput fabric;
  fabric.bus = kBusNvme;
  fabric.length = 1 << 30;
  fabric.networkTransport = true;
  EXPECT_FALSE(ApplyDiskPolicy(fabric).canBeTarget);
}

// The braces fill canBeSource, canBeTarget and reason in that order. The reason goes in
// parentheses after a partial permission and after a colon for a full refusal; with both roles
// allowed it leaves no trace in the text.
TEST(DiskPolicy, RoleTexts) {
  EXPECT_EQ("source, target", RoleText({true, true, ""}));
  EXPECT_EQ("source only (system disk)", RoleText({true, false, "system disk"}));
  EXPECT_EQ("refused: 4096-byte sectors", RoleText({false, false, "4096-byte sectors"}));
}

// The unit is chosen before the number is rounded for printing. 1048575 is 1023.999K, still below
// 1024, so it stays in K and prints as 1024K. A float holds 24 significant bits, so 2^30-1 becomes
// exactly 2^30 and already counts as 1G. T is the last unit, which is why 2^50 gives 1024T.
TEST(SizeTextTest, SinglePrecisionSteps) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 Byte"},
      {1, "1 Bytes"},
      {1023, "1023 Bytes"},
      {1024, "1K"},
      {1536, "2K"},                           // rounded, no decimals
      {1048575, "1024K"},                     // the step to M needs 1024 before printing
      {1048576, "1M"},
      {64ull << 20, "64M"},
      {(1ull << 30) - 1, "1G"},               // float rounds 2^30-1 up to 2^30
      {500107862016ull, "466G"},
      {(1ull << 40) - 1, "1T"},
      {1ull << 50, "1024T"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, SizeText(c.first)) << c.first;
}

// The model's padding is cut off at the end of the whole text, so an empty model also loses the
// space after the slash. The second size is one byte short of 1T and shows as 1T through the float
// rounding tested above.
TEST(DiskItemTextTest, NumberSizeModelTrimmed) {
  EXPECT_EQ("Disk 0 - 64M / Sim SSD", DiskItemText(0, 64ull << 20, "Sim SSD   "));
  EXPECT_EQ("Disk 3 - 1T /", DiskItemText(3, (1ull << 40) - 1, ""));
}

// The 8 MiB (0x800000) are added once to the sum and not per entry: 100 + 200 + 8388608 = 8388908.
// A sum of zero stays zero, whether the list is empty or holds only zeros.
TEST(RequiredTargetSizeTest, SumPlusEightMiBUnlessEmpty) {
  EXPECT_EQ(0u, RequiredTargetSize({}));
  EXPECT_EQ(0u, RequiredTargetSize({0, 0}));
  EXPECT_EQ(100u + 200u + 0x800000u, RequiredTargetSize({100, 200}));
}

// Covers the cleaning of one identity text and then the order in which the sources of a disk's key
// are tried. Records are matched across scans by such keys, so a changed order or cleaning rule
// would make known disks look like new ones.
TEST(Identity, NormalisedAndNeverEmpty) {
  EXPECT_EQ("WDC_WD10EZEX_1234", NormaliseIdentity("  WDC  WD10EZEX\t1234 \n"));
  // A run of control bytes turns into a single underscore, just like a run of blanks. The literal
  // is split because \x02b would be read as one hexadecimal escape.
  EXPECT_EQ("a_b", NormaliseIdentity("a\x01\x02"
                                     "b"));
  EXPECT_EQ("", NormaliseIdentity(" \t\xff "));
  // Both udev values are present at first, so the calls below can remove one source at a time and
  // see the next one take over: first argument, WWN, udev serial, VPD serial, sysfs path.
  std::map<std::string, std::string> udev = {{"ID_WWN_WITH_EXTENSION", "0x5000c500a1b2c3d4"}, {"ID_SERIAL", "ser ial"}};
  EXPECT_EQ("naa.5000", DiskIdentityKey(" naa.5000 ", udev, "vpd", "/sys/x"));
  EXPECT_EQ("0x5000c500a1b2c3d4", DiskIdentityKey("", udev, "vpd", "/sys/x"));
  // With the WWN gone the udev serial is next, although the VPD text is still offered.
  udev.erase("ID_WWN_WITH_EXTENSION");
  EXPECT_EQ("ser_ial", DiskIdentityKey("", udev, "vpd", "/sys/x"));
  EXPECT_EQ("VPD_1", DiskIdentityKey("  ", {}, " VPD 1 ", "/sys/x"));
  // A serial of blanks counts as absent after cleaning. The path is the last resort and gets the
  // "path:" prefix, which keeps it apart from a real serial; its blank is replaced too.
  EXPECT_EQ("path:/sys/devices/a_b", DiskIdentityKey("", {{"ID_SERIAL", "  "}}, "", "/sys/devices/a b"));
}

// Several rows match more than one rule, and those pin the order. sdc sits below a virtio device
// and a SCSI host and must come out as virtio; sdd, sde, sdf and sdh also have a host in their
// path but are decided by rport, session, end_device and fw. Plain SCSI is what remains when a
// host has no such ancestor, as for sdg.
TEST(BusRules, OrderedBySysfsPath) {
  struct Case {
    const char* name;
    const char* path;
    uint32_t bus;
    const char* transport;
  };
  const Case cases[] = {
      {"loop0", "/sys/devices/virtual/block/loop0", kBusFileBackedVirtual, "loop"},
      {"md0", "/sys/devices/virtual/block/md0", kBusRaid, "md"},
      {"dm-0", "/sys/devices/virtual/block/dm-0", kBusVirtual, "dm"},
      // A USB disk is an sd disk below a SCSI host: the USB ancestor decides first.
      {"sdb", "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", kBusUsb, "usb"},
      {"sda", "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", kBusSata, "sata"},
      {"nvme0n1", "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", kBusNvme, "nvme"},
      {"vda", "/sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", kBusVirtual, "virtio"},
      {"sdc", "/sys/devices/pci0000:00/0000:00:05.0/virtio2/host2/target2:0:0/2:0:0:0/block/sdc", kBusVirtual, "virtio"},
      {"mmcblk0", "/sys/devices/pci0000:00/0000:00:1a.0/mmc_host/mmc0/mmc0:0001/block/mmcblk0", kBusSd, "sd"},
      {"sdd", "/sys/devices/pci0000:00/0000:00:10.0/host3/rport-3:0-0/target3:0:0/3:0:0:0/block/sdd", kBusFibre, "fc"},
      {"sde", "/sys/devices/platform/host4/session1/target4:0:0/4:0:0:0/block/sde", kBusIscsi, "iscsi"},
      {"sdf", "/sys/devices/pci0000:00/0000:00:11.0/host5/port-5:0/end_device-5:0/target5:0:0/5:0:0:0/block/sdf", kBusSas, "sas"},
      {"sdg", "/sys/devices/pci0000:00/0000:00:12.0/host7/target7:0:0/7:0:0:0/block/sdg", kBusScsi, "scsi"},
      {"sdh", "/sys/devices/pci0000:00/0000:00:13.0/fw1/fw1.0/host8/target8:0:0/8:0:0:0/block/sdh", kBus1394, "1394"},
      {"xvda", "/sys/devices/vbd-51712/block/xvda", kBusVirtual, "xen"},
      {"nbd0", "/sys/devices/virtual/block/nbd0", kBusUnknown, ""},
  };
  for (const Case& c : cases) {
    // Starts empty for each row, so the nbd0 row expects that an unknown device leaves no
    // transport name behind.
    std::string transport;
    EXPECT_EQ(c.bus, BusFromSysPath(c.name, c.path, transport)) << c.path;
    EXPECT_EQ(c.transport, transport) << c.path;
  }
}

// Digit runs count as numbers, so loop2 comes before loop10 and nvme2n1 before nvme10n1. Letter
// suffixes follow the kernel's naming, where sdaa comes after the single-letter names; a plain
// string comparison would put it between sda and sdb.
TEST(NaturalOrder, KernelNames) {
  std::vector<std::string> names = {"sdaa", "nvme10n1", "sdb", "loop1", "sda", "nvme2n1", "loop10", "loop2"};
  std::sort(names.begin(), names.end(), NaturalLess);
  EXPECT_EQ((std::vector<std::string>{"loop1", "loop2", "loop10", "nvme2n1", "nvme10n1", "sda", "sdb", "sdaa"}), names);
}

// A fake event source: the events handed out at each tick.
class FakeEvents : public clDeviceEventSource {
 public:
  // Events keyed by the tick at which they are handed out. Drain copies them and leaves the entry
  // in place.
  std::map<int, std::vector<DeviceEvent>> at;
  std::set<int> lostAt;
  // Rig::Run sets this before each poll; Drain knows the time only from here.
  int tick = 0;
  // Replaces the content of out when the tick has events and leaves it alone otherwise, while lost
  // is written on every call.
  void Drain(std::vector<DeviceEvent>& out, bool& lost) override {
    auto it = at.find(tick);
    if (it != at.end()) out = it->second;
    lost = lostAt.count(tick) > 0;
  }
};

// The paths are derived from the name, so two records with the same name differ only in identity
// and sequence number. That is what the test of reused names relies on.
DiskFacts Facts(const std::string& name, const std::string& identity, uint64_t seq = 1) {
  DiskFacts f;
  f.name = name;
  f.devPath = "/dev/" + name;
  f.sysPath = "/sys/devices/test/" + name;
  f.identity = identity;
  f.diskSeq = seq;
  return f;
}

// A registry with one disk list, a scripted event source and a pretend machine, driven tick by
// tick without real time. The scan function captures this, so a Rig must stay where it was built.
// The list is declared before the registry and therefore outlives it.
struct Rig {
  clDeviceList disks{DeviceKind::Disk};
  DeviceRegistry registry;
  // Not owned: the registry owns the source, and this pointer lets a test script events after
  // handing it over.
  FakeEvents* events = nullptr;
  std::vector<DiskFacts> machine;  // what a scan finds
  // Also records scans a test asks for directly through ScanDevices, so tests that count rescans
  // clear it first.
  std::vector<int> scanTicks;
  std::map<int, int> callbacksAt;
  int tick = 0;
  Rig() {
    // Called for each scan of the list. It builds fresh records from the current machine contents,
    // and MergeDiskScan settles which of them are new, known or gone, so a test simulates plugging
    // by changing machine.
    registry.RegisterDeviceList(&disks, [this](clDeviceList& list) {
      scanTicks.push_back(tick);
      std::vector<std::unique_ptr<clDisk>> found;
      for (const DiskFacts& f : machine) found.push_back(std::make_unique<clDisk>(f));
      MergeDiskScan(list, std::move(found));
    });
    auto e = std::make_unique<FakeEvents>();
    // The raw pointer has to be taken before the move, which leaves e empty.
    events = e.get();
    registry.SetEventSource(std::move(e));
  }
  // The argument is the tick to stop before, not a number of ticks to add: Run(5) on a fresh rig
  // polls ticks 0 to 4, and a later call goes on from there. Callbacks are counted per tick
  // whether or not a test passes its own.
  void Run(int ticks, const std::function<void(clDevice&)>& cb = nullptr) {
    for (; tick < ticks; ++tick) {
      events->tick = tick;
      registry.PollDevices([&](clDevice& r) {
        ++callbacksAt[tick];
        if (cb) cb(r);
      });
    }
  }
};

// The rescan comes 11 ticks after the latest request, and each further request starts the count
// again: requests at 0 and 5 give 5 + 11 = 16, and one more at 14, before that rescan is due,
// moves it to 25.
TEST(ChangeQueue, RescanCountdownTickTable) {
  struct Case {
    std::vector<int> requests;
    int rescanAt;
  };
  const Case cases[] = {{{0}, 11}, {{0, 5}, 16}, {{0, 5, 14}, 25}};
  for (const Case& c : cases) {
    Rig rig;
    rig.machine = {Facts("sda", "A")};
    // Puts sda into the list so that there is a record to call back for; without it the callback
    // counts would be zero on all ticks and prove nothing.
    rig.registry.ScanDevices();
    rig.scanTicks.clear();
    for (int t : c.requests) {
      DeviceEvent e;
      e.action = DeviceEvent::Action::Change;
      e.subsystem = "block";
      // A disk the list doesn't hold.
      e.kernelName = "sdb";
      rig.events->at[t].push_back(e);
    }
    // Runs well past the latest expected rescan at 25, so a second, unwanted one would show up in
    // scanTicks.
    rig.Run(40);
    ASSERT_EQ(std::vector<int>{c.rescanAt}, rig.scanTicks) << "first request at " << c.requests.front();
    // While counting down and on the rescan tick itself no callback is made.
    for (int t = c.requests.front() + 1; t <= c.rescanAt; ++t) EXPECT_EQ(0, rig.callbacksAt[t]) << "tick " << t;
    EXPECT_EQ(1, rig.callbacksAt[c.rescanAt + 1]);
    EXPECT_EQ(1, rig.callbacksAt[0]);  // the tick of the first request still calls back
  }
}

// When events were lost nobody can tell what changed, so the loss counts as a request of its own
// with the same delay: 3 + 11 = 14. No disk is needed for that.
TEST(ChangeQueue, LostEventsAskForARescan) {
  Rig rig;
  rig.registry.ScanDevices();
  rig.scanTicks.clear();
  rig.events->lostAt.insert(3);
  rig.Run(20);
  EXPECT_EQ(std::vector<int>{14}, rig.scanTicks);
}

// The removal arrives at tick 2 and is reported at tick 3, without waiting for a countdown. The
// callback then destroys the record it was given, so the poll must not touch that record
// afterwards.
TEST(ChangeQueue, RemovalTakesEffectAtOnceAndTheCallbackMayDestroyItsRecord) {
  Rig rig;
  rig.machine = {Facts("sda", "A"), Facts("sdb", "B")};
  rig.registry.ScanDevices();
  ASSERT_EQ(2u, rig.disks.Size());
  DeviceEvent e;
  e.action = DeviceEvent::Action::Remove;
  e.subsystem = "block";
  e.kernelName = "sdb";
  rig.events->at[2].push_back(e);
  std::vector<std::string> log;
  auto cb = [&](clDevice& r) {
    auto& d = static_cast<clDisk&>(r);
    if (r.State() == DeviceState::Added) {
      log.push_back(std::to_string(rig.tick) + " added " + d.Facts().name);
      // Callbacks come on later ticks too, whether or not anything changed. Without this step the
      // disk would be logged as added again each time.
      r.SetState(DeviceState::Seen);
    } else if (r.State() == DeviceState::Removed) {
      log.push_back(std::to_string(rig.tick) + " removed " + d.Facts().name);
      r.Owner()->Destroy(&r);  // the record this callback was given
    }
  };
  rig.Run(5, cb);
  EXPECT_EQ((std::vector<std::string>{"0 added sda", "0 added sdb", "3 removed sdb"}), log);
  EXPECT_EQ(1u, rig.disks.Size());
  EXPECT_TRUE(rig.scanTicks.size() == 1);  // a known disk's removal starts no countdown
}

// Compares two scans made directly, without the event queue. A disk that is gone keeps its record
// in state Removed until someone destroys it, and no callback does so here, so the list grows to
// three entries.
TEST(ChangeQueue, RescanDropsVanishedDisksAndTellsReusedNamesApart) {
  Rig rig;
  rig.machine = {Facts("sda", "A", 1), Facts("sdb", "B", 2)};
  rig.registry.ScanDevices();
  auto records = rig.disks.Records();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(0, records[0]->GetNumber());
  EXPECT_EQ(1, records[1]->GetNumber());
  // sdb vanished, and the name sda now belongs to another disk (new sequence number).
  rig.machine = {Facts("sda", "C", 7)};
  rig.registry.ScanDevices();
  // Fetched again because the earlier result is a snapshot from before the second scan.
  records = rig.disks.Records();
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(DeviceState::Removed, records[0]->State());
  EXPECT_EQ(DeviceState::Removed, records[1]->State());
  EXPECT_EQ(DeviceState::Added, records[2]->State());
  EXPECT_EQ(2, records[2]->GetNumber());  // numbers are never reused while the program runs
  // The same disk seen again keeps its record.
  rig.registry.ScanDevices();
  // Still two removed records and one present; the repeated scan must neither add a second record
  // for sda nor drop the removed ones.
  EXPECT_EQ(3u, rig.disks.Size());
}

// Ten lists fit and the eleventh registration returns false without changing the count. A null
// scan function is fine here because nothing is scanned.
TEST(ChangeQueue, AnEleventhListIsRefused) {
  DeviceRegistry registry;
  std::vector<std::unique_ptr<clDeviceList>> lists;
  for (int i = 0; i < 11; ++i) {
    lists.push_back(std::make_unique<clDeviceList>(DeviceKind::Disk));
    EXPECT_EQ(i < 10, registry.RegisterDeviceList(lists.back().get(), nullptr)) << i;
  }
  EXPECT_EQ(10u, registry.ListCount());
}

// Gives each test a folder of its own with a 1 MiB image of zeros, next to which the machine file
// is written. The tests name the image without a path, so it has to be found beside the machine
// file and not in the working directory.
class MachineFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/korv-machine-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/a.img").write(std::string(1 << 20, '\0').data(), 1 << 20);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // Writes the text as the machine file, replacing that of the previous case, and returns the
  // loader's code: 0 for success, 2 for a faulty file. The temporary stream closes at the end of
  // its statement, so the text is on disk before it is read. The machine itself is thrown away.
  int Load(const std::string& text, std::string& error) {
    std::ofstream(dir_ + "/m.ini") << text;
    std::unique_ptr<clSimMachine> m;
    return clSimMachine::Load(dir_ + "/m.ini", m, error);
  }
  std::string dir_;
};

TEST_F(MachineFile, ErrorsNameFileAndLine) {
  // Each pair is a file text and the message part that follows the file's path. Lines count from
  // 1. A fault of a whole section is reported at its header, as for Image= together with Device=.
  // The 1024 digits of Identify= are exactly 512 bytes, so that row passes the length check and
  // fails only on the clash with Rotation=.
  const std::pair<std::string, std::string> cases[] = {
      {"[Machine]\nSystem=Disk4\n[Disk1]\nImage=a.img\n", ":2: System= names no disk section"},
      {"[Disk1]\nImage=a.img\nBus=Floppy\n", ":3: unknown bus Floppy"},
      {"[Disk1]\nImage=missing.img\n", ":2: image"},
      {"[Disk1]\nImage=a.img\nDevice=/dev/loop0\n", ":1: [Disk1] needs exactly one of Image= and Device="},
      {"[Disk1]\nDevice=/dev/sda\n", ":2: Device= takes a loop device"},
      {"[Disk1]\nImage=a.img\nSectorSize=1000\n", ":3: SectorSize="},
      {"[Disk1]\nImage=a.img\nRemovable=yes\n", ":3: Removable="},
      {"[Disk1]\nImage=a.img\nIdentify=00ff\n", ":3: Identify= takes 512 bytes"},
      {"[Disk1]\nImage=a.img\nIdentify=" + std::string(1024, '0') + "\nRotation=1\n", ":4: give Identify= or Rotation="},
      {"[Disk1]\nImage=a.img\nColour=red\n", ":3: unknown key Colour"},
      {"[Disk1]\nImage=a.img\n[Printer]\n", ":3: unknown section [Printer]"},
      {"[Disk1]\nImage=a.img\n[disk1]\nImage=a.img\n", ":3: section [disk1] given twice"},
      {"Image=a.img\n[Disk1]\nImage=a.img\n", ":1: not a [section]"},
      {"[Machine]\nMonitor=udev\n", ":2: Monitor= takes none or kernel"},
      {"[Disk1]\nImage=a.img\nLetters=C,DD\n", ":3: Letters="},
      {"[Disk1]\nImage=a.img\nInquiry=zz\n", ":3: Inquiry="},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(2, Load(c.first, error)) << c.first;
    // Searches for the beginning of the message only, so details after it may vary.
    EXPECT_NE(std::string::npos, error.find(dir_ + "/m.ini" + c.second)) << error;
  }
  std::string error;
  // The valid counterpart: a blank line, a comment, a System= that names a section further down
  // and an empty entry between two drive letters are all accepted.
  EXPECT_EQ(0, Load("[Machine]\nSystem=Disk2\n\n; comment\n[Disk2]\nImage=a.img\nLetters=C,,E\nRotation=1\n", error)) << error;
}

TEST_F(MachineFile, DisksWithScriptedAnswersRunTheRealParsers) {
  std::string inquiry = "0000050220000000";  // 8 header bytes
  inquiry += "4a4d6963726f6e20";                // "JMicron "
  inquiry += "55534220746f2041544120202020202020";  // 16-byte product + 1 pad removed below
  // Two digits make a byte, so 64 digits are 32 bytes. The cut drops the extra pad byte; otherwise
  // the revision and the chip code would each sit one byte too late and the code would not be
  // found at offset 36.
  inquiry = inquiry.substr(0, 64);              // 32 bytes so far
  inquiry += "302e3031";                        // revision "0.01": 36 bytes
  inquiry += "6a333335";                        // "j335" at 36: 40 bytes
  // Three disks for three outcomes: an accepted system disk, a USB disk behind a JMicron bridge,
  // and an NVMe disk refused for its sector size. The gaps in the section numbers show that Scan
  // returns only the disks that exist.
  std::ofstream(dir_ + "/m.ini") << "[Machine]\nSystem=Disk0\n[Disk0]\nImage=a.img\nModel=Boot SSD\nSerial=S0\nRotation=1\n"
                                    "[Disk5]\nImage=a.img\nBus=USB\nInquiry=" << inquiry << "\nRotation=7200\nModel=Ext HDD\n"
                                    "[Disk7]\nImage=a.img\nBus=NVMe\nSectorSize=4096\n";
  std::unique_ptr<clSimMachine> m;
  std::string error;
  ASSERT_EQ(0, clSimMachine::Load(dir_ + "/m.ini", m, error)) << error;
  auto disks = m->Scan();
  ASSERT_EQ(3u, disks.size());
  auto sys = MakeFunDisk(*disks[0], m->IsSystemDisk(*disks[0]));
  EXPECT_EQ(0, sys->number);
  EXPECT_TRUE(sys->canBeSource);
  EXPECT_FALSE(sys->canBeTarget);
  // Follows from Rotation=1, the IDENTIFY value for a medium that doesn't rotate; the USB disk
  // below has 7200 and is no SSD.
  EXPECT_TRUE(sys->isSsd);
  EXPECT_EQ("sat", sys->ataRoute);
  EXPECT_EQ("Boot SSD", sys->model);
  EXPECT_EQ("S0", sys->driverKey);
  // This disk is refused as source and target, yet with true as the third argument its bridge and
  // ATA route are still found out.
  auto usb = MakeFunDisk(*disks[1], false, true);
  EXPECT_EQ(0x2335, disks[1]->BridgeId());
  EXPECT_EQ("jmicron port 0x00", usb->ataRoute);
  EXPECT_FALSE(usb->isSsd);
  EXPECT_EQ("bus USB", usb->reason);
  auto nvme = MakeFunDisk(*disks[2], false);
  EXPECT_EQ("4096-byte sectors", nvme->reason);
  // The 1 MiB image counted in the disk's own sectors: 1048576 / 4096 = 256, not the 2048 that
  // 512-byte sectors would give.
  EXPECT_EQ(256u, nvme->sectorCount);
  EXPECT_EQ("none", nvme->ataRoute);  // refused: nothing is sent
}

}  // namespace
}  // namespace korv
