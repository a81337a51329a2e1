// SPDX-License-Identifier: GPL-3.0-or-later
// The clone-run sequence with the real snapshot server under a temporary root: a file-backed
// source of a simulated machine is cloned into a disk file; the origin is changed after the
// snapshots were taken, so the target shows whether the copy read the snapshots or the live
// volumes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "devices/diskidentity.h"
#include "devices/sourcedisk.h"
#include "engine/clwindiskobject.h"
#include "platform/endian.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"
#include "run/clonerun.h"
#include "snapshot/tollvaneclient.h"

namespace korv {
namespace {

// Byte offsets and length of the two source partitions. kP1 + kLen equals kP2 (1048576 + 2097152 =
// 3145728), so the partitions touch and one loop can fill both; the second ends at 5 MiB, well
// inside the 12 MiB image.
constexpr uint64_t kP1 = 2048 * 512, kP2 = 6144 * 512, kLen = 4096 * 512;

// Opens the file afresh on each call, so the result shows its content at that moment. A failed
// open or short read is a non-fatal test failure, and the caller still gets n bytes, zero where
// nothing was read.
std::vector<uint8_t> ReadRange(const std::string& path, uint64_t off, size_t n) {
  std::vector<uint8_t> b(n);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, b.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
  ::close(fd);
  return b;
}

// Children of this process (any thread's), from /proc.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  // Each task's "children" file lists only the processes started by that one thread, so all tasks
  // have to be walked to find a server that another thread started.
  for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "children");
    pid_t p;
    while (f >> p) out.push_back(p);
  }
  return out;
}

// Lets a test act at a given point inside the run. The hooks are optional, and an unset one must
// be skipped because calling an empty std::function throws.
class Control : public RunControl {
 public:
  std::function<void(int)> phase;
  std::function<void(const std::string&)> verify;
  int reports = 0;
  void OnPhase(int p) override {
    if (phase) phase(p);
  }
  void OnVerify(const std::string& copy) override {
    if (verify) verify(copy);
  }
  void OnReport() override { ++reports; }
};

class RunSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here with root_ still empty. TearDown runs even then and uses that to
    // know there is nothing to undo.
    if (::geteuid() != 0) GTEST_SKIP() << "the snapshot pipe accepts root peers only";
    char tmpl[] = "/tmp/krsXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/run");
    std::filesystem::create_directories(root_ + "/out");
    image_ = root_ + "/disk.img";
    target_ = root_ + "/target.img";
    std::vector<uint8_t> disk(12 << 20, 0);
    // The MBR partition table starts at byte 446 with 16 bytes per entry: type at 4, first sector
    // at 8, sector count at 12. The sector numbers must agree with kP1, kP2 and kLen.
    uint8_t* e = disk.data() + 446;
    for (uint32_t start : {2048u, 6144u}) {
      e[4] = 0x83;
      Put32(e + 8, start);
      Put32(e + 12, 4096);
      e += 16;
    }
    disk[440] = 0x12;  // a disk signature
    disk[510] = 0x55;
    disk[511] = 0xAA;
    uint32_t x = 12345;
    // Fills both partitions with reproducible pseudo-random bytes, so data copied from a wrong
    // offset does not match. The unsigned arithmetic wraps, and bits 16 to 23 are used because the
    // low bits of such a generator repeat quickly.
    for (size_t i = kP1; i < kP2 + kLen; ++i) {
      x = x * 1103515245 + 12345;
      disk[i] = static_cast<uint8_t>(x >> 16);
    }
    // The temporary stream is closed at the end of the statement, which flushes the image before
    // it is read back below.
    std::ofstream(image_, std::ios::binary).write(reinterpret_cast<char*>(disk.data()), static_cast<long>(disk.size()));
    std::vector<uint8_t> zero(12 << 20, 0);
    std::ofstream(target_, std::ios::binary).write(reinterpret_cast<char*>(zero.data()), static_cast<long>(zero.size()));
    std::ofstream(root_ + "/machine.ini") << "[Machine]\nSystem=Disk1\n[Disk1]\nImage=disk.img\n";
    ::setenv("KORVANTHEL_ROOT", root_.c_str(), 1);
    ::setenv("KORVANTHEL_MACHINE", (root_ + "/machine.ini").c_str(), 1);
    ::setenv(kEnvTollvanePath, KORV_TOLLVANE_BIN, 1);
    SetResultBaseFolder(root_ + "/out");
    // Taken before a test can alter the image; these are the bytes a snapshot is expected to hold.
    origin1_ = ReadRange(image_, kP1, kLen);
    origin2_ = ReadRange(image_, kP2, kLen);
  }
  void TearDown() override {
    if (root_.empty()) return;
    // The environment belongs to the whole process, so a fault or delay set by one test would
    // otherwise reach the next.
    for (const char* v : {"KORVANTHEL_ROOT", "KORVANTHEL_MACHINE", "KORVANTHEL_TOLLVANE_FAULT",
                          "KORVANTHEL_TOLLVANE_DELAY", kEnvTollvanePath})
      ::unsetenv(v);
    std::filesystem::remove_all(root_);
  }
  // Opens the source and the target and runs the sequence.
  RunResult Run(Control& control, bool snapshots = true) {
    SourceDisk source;
    EXPECT_EQ(OpenSourceDisk(image_, source), 0);
    auto drives = BuildPartitionList(*source.disk);
    EXPECT_EQ(drives.size(), 2u);
    DiskIdentity id;
    std::string message;
    EXPECT_EQ(IdentifyDisk(image_, id, message), 0);
    RunSelection s;
    // The selection holds plain pointers to the source disk and its volumes, so source and drives
    // must outlive the run. The target is moved in and belongs to the selection.
    s.sourceDisk = source.disk.get();
    for (auto& d : drives) s.volumes.push_back(d.get());
    s.volumeNames = SnapshotVolumeNames(id, source.isImage, s.volumes);
    auto target = std::make_unique<clWinDiskObject>();
    EXPECT_EQ(target->Open(target_, true), 0);
    s.targetDisks.push_back(std::move(target));
    s.useSnapshots = snapshots;
    if (verify_) s.verifyCopies = {target_};
    RunResult r = RunCloneSequence(s, control);
    for (auto& d : drives) EXPECT_FALSE(d->VolumeHandleOpen()) << "snapshot handles are closed after the run";
    logText_ = ReadLog();
    return r;
  }
  std::vector<std::string> ReadLog() {
    std::ifstream f(LogFilePath(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::u16string text;
    // Starts after the two-byte mark at the head of the UTF-16 file and joins the low byte first:
    // 41 00 becomes 0x0041. An odd byte at the end is ignored.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    std::string all = Utf16ToUtf8(text);
    static const std::regex stamp("^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
    std::vector<std::string> lines;
    size_t start = 0, crlf;
    // Only lines ended by CRLF are returned and empty ones are dropped. The time stamp is cut off
    // so that lines compare exactly: "12:34:56.789 Clone Stop" becomes "Clone Stop".
    while ((crlf = all.find("\r\n", start)) != std::string::npos) {
      if (crlf > start) lines.push_back(std::regex_replace(all.substr(start, crlf - start), stamp, ""));
      start = crlf + 2;
    }
    return lines;
  }
  // The pattern has to match the whole line, not a part of it.
  int CountMatching(const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<int>(std::count_if(logText_.begin(), logText_.end(),
                                          [&](const std::string& l) { return std::regex_match(l, re); }));
  }
  int Count(const std::string& line) { return static_cast<int>(std::count(logText_.begin(), logText_.end(), line)); }
  // The target's partitions, from its MBR.
  std::vector<uint8_t> TargetPartition(int n) {
    // The start comes from the target's own table, so the check follows wherever the run placed
    // the partition. For n = 1 it is read at byte 446 + 16 + 8 = 470.
    std::vector<uint8_t> mbr = ReadRange(target_, 0, 512);
    uint64_t start = Get32(mbr.data() + 446 + 16 * n + 8);
    return ReadRange(target_, start * 512, kLen);
  }
  // Overwrites 64 KiB inside each partition, at 4096 and 8192 bytes from its start, leaving the
  // first sectors and the partition table as they were.
  void ChangeOrigin() {
    int fd = ::open(image_.c_str(), O_WRONLY);
    std::vector<uint8_t> junk(65536, 0xEE);
    EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), kP1 + 4096), 65536);
    EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), kP2 + 8192), 65536);
    ::close(fd);
  }
  void ExpectNoServerLeft() {
    // There is no waiting here: the server must be gone and reaped by the time the run returns,
    // since an unreaped child is still listed.
    EXPECT_TRUE(Children().empty());
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/run/Korvanthel"));
  }

  std::string root_, image_, target_;
  // Read by Run when it fills the selection, so it must be set before that call.
  bool verify_ = false;
  std::vector<uint8_t> origin1_, origin2_;
  std::vector<std::string> logText_;
};

TEST_F(RunSequenceTest, CopyReadsTheSnapshotsNotTheChangedOrigin) {
  Control control;
  control.phase = [&](int p) {
    if (p == kPhaseCopy) ChangeOrigin();  // after the snapshots, before the copy
  };
  RunResult r = Run(control);
  EXPECT_TRUE(r.logOpened);
  EXPECT_EQ(r.errors, 0) << ::testing::PrintToString(logText_);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(control.reports, 0);
  // Proves that the origin really changed; without this the two comparisons below would also pass
  // for a live read.
  EXPECT_NE(ReadRange(image_, kP1, kLen), origin1_);
  EXPECT_EQ(TargetPartition(0), origin1_);
  EXPECT_EQ(TargetPartition(1), origin2_);
  EXPECT_EQ(logText_, (std::vector<std::string>{"Clone Prepare", "Tollvane is Started.", "Tollvane is Connectted.",
                                                "Clone Start", "Clone Stop"}));
  ExpectNoServerLeft();
}

// The copy is read back and compared with what the run read: the snapshots, not the origin that
// changed after them; a change of the copy after the copy is an error line of the run.
TEST_F(RunSequenceTest, VerifyComparesTheCopyWithTheSnapshots) {
  verify_ = true;
  struct Case {
    bool damageCopy;
    int errors;
  };
  // Both cases share one fixture, so the second run starts with the already changed image and the
  // target left by the first.
  for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.damageCopy ? "damaged copy" : "clean copy");
    Control control;
    control.phase = [&](int p) {
      if (p == kPhaseCopy) ChangeOrigin();
    };
    std::vector<std::string> verified;
    // The hook runs before the copy is compared, so damage done here must be found by that
    // comparison.
    control.verify = [&](const std::string& copy) {
      verified.push_back(copy);
      if (!c.damageCopy) return;
      std::vector<uint8_t> mbr = ReadRange(target_, 0, 512);
      const uint64_t start = Get32(mbr.data() + 446 + 16 + 8);
      int fd = ::open(target_.c_str(), O_WRONLY);
      // Inverting the byte guarantees a difference whatever it held, for example 0x5A becomes
      // 0xA5. Table entry 1 is "partition 2" in the log, and offset 5000 is the byte the log must
      // name.
      const uint8_t flipped = static_cast<uint8_t>(~ReadRange(target_, start * 512 + 5000, 1)[0]);
      EXPECT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(start * 512 + 5000)), 1);
      ::fsync(fd);
      ::close(fd);
    };
    RunResult r = Run(control);
    EXPECT_EQ(verified, std::vector<std::string>{target_});
    EXPECT_EQ(r.errors, c.errors) << ::testing::PrintToString(logText_);
    EXPECT_EQ(control.reports, c.errors);
    EXPECT_EQ(Count("Verify " + target_), 1);
    // Puts a backslash before each regex metacharacter, so the dot in "target.img" matches only a
    // dot.
    const std::string escaped = std::regex_replace(target_, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    if (c.damageCopy) {
      EXPECT_EQ(CountMatching(R"(\*\* Verify )" + escaped + R"(: partition 2: partition bytes differ from byte 5000 .*)"), 1)
          << ::testing::PrintToString(logText_);
      EXPECT_EQ(CountMatching("Verify " + escaped + ": verified 2 partitions, .*: 1 difference"), 1);
    } else {
      EXPECT_EQ(CountMatching("Verify " + escaped + ": verified 2 partitions, .*: no differences"), 1)
          << ::testing::PrintToString(logText_);
    }
    ExpectNoServerLeft();
  }
}

TEST_F(RunSequenceTest, FailedSnapshotsAreReadLive) {
  ::setenv("KORVANTHEL_TOLLVANE_FAULT", "DoSnapshotSet=5", 1);
  Control control;
  control.phase = [&](int p) {
    if (p == kPhaseCopy) ChangeOrigin();
  };
  RunResult r = Run(control);
  // One error for each of the two volumes, matching the two "** TollvaneQuery fail" lines; they
  // are reported together, once.
  EXPECT_EQ(r.errors, 2);
  EXPECT_EQ(control.reports, 1);
  // The injected code 5 appears as the HRESULT 0x80070005 printed as a signed 32-bit number.
  EXPECT_EQ(Count(" * VssError : DoSnapshotSet, code=[-2147024891]"), 1);
  EXPECT_EQ(Count("** TollvaneQuery fail"), 2);
  // Compared with the image as it is now, including the 0xEE blocks, and not with origin1_.
  EXPECT_EQ(TargetPartition(0), ReadRange(image_, kP1, kLen)) << "read live";
  ExpectNoServerLeft();
}

TEST_F(RunSequenceTest, KilledServerMakesTheRunReadLive) {
  ::setenv("KORVANTHEL_TOLLVANE_DELAY", "DoSnapshotWait=30000", 1);
  Control control;
  std::thread killer;
  control.phase = [&](int p) {
    if (p == kPhaseSnapshot)
      killer = std::thread([] {
        // Gives the run time to start the server and reach the delayed wait before its children
        // are killed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (pid_t c : Children()) ::kill(c, SIGKILL);
      });
  };
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = Run(control);
  // A std::thread that is still joinable when destroyed ends the process, so it is joined before
  // any check.
  killer.join();
  // Far below the 30-second delay, so the run must have noticed the death of the server and not
  // sat out the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(Count("** TollvaneQuery fail"), 2);
  // The origin is left alone in this test, so a live read gives the original bytes.
  EXPECT_EQ(TargetPartition(1), origin2_);
  EXPECT_GE(r.errors, 2);
  ExpectNoServerLeft();
}

TEST_F(RunSequenceTest, WithoutSnapshotsTheVolumesAreReadDirectly) {
  Control control;
  RunResult r = Run(control, false);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(Count("Snapshots are off: the source volumes are read directly"), 1);
  // With snapshots off the server must not even be started.
  EXPECT_EQ(Count("Tollvane is Started."), 0);
  EXPECT_EQ(TargetPartition(0), origin1_);
}

TEST_F(RunSequenceTest, MissingServerCopiesNothing) {
  ::setenv(kEnvTollvanePath, "/nonexistent/korvanthel-tollvane", 1);
  Control control;
  RunResult r = Run(control);
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(control.reports, 1);
  // Fatal on purpose, because back() on an empty vector is undefined.
  ASSERT_FALSE(logText_.empty());
  // rfind with position 0 tests for a prefix. As the last line of the log, the failed start must
  // also be where the run ended.
  EXPECT_EQ(logText_.back().rfind("** CreateProcess for Tollvane fail, Error(2) ", 0), 0u) << logText_.back();
  // The target was created all zero, so a written partition table would show in its first sector.
  EXPECT_EQ(ReadRange(target_, 0, 512), std::vector<uint8_t>(512, 0)) << "nothing was written";
}

}  // namespace
}  // namespace korv
