// SPDX-License-Identifier: GPL-3.0-or-later
// The client with the real snapshot server program under a temporary root, on file-backed
// volumes of a simulated machine: snapshots, failures at each step, cancel, the death of either
// side, a foreign connector and the server's descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/endian.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"
#include "snapshot/snapshotprovider.h"
#include "snapshot/tollvaneclient.h"

namespace korv {
namespace {

// Runs TollvaneClient against the real server program, with all paths redirected to a temporary
// root. The fixture builds a disk image with two partitions and names each as a volume by its byte
// range. A typical test calls Start, OpenServerLog, RequestSnapshots and QuerySnapshotDevice, then
// Stop, and afterwards checks the exit code, the log lines and that the run folder is empty.
// Others break that path by a fault, a cancel, a signal or a killed process. The partitions touch:
// 1 MiB + 2 MiB is 3 MiB, where the second begins.
constexpr uint64_t kP1 = 2048 * 512, kP2 = 6144 * 512, kLen = 4096 * 512;

// Reads from the image at a partition's offset or from a snapshot at 0, so the two results can be
// compared directly. A short read is reported but does not stop the test.
std::vector<uint8_t> ReadRange(const std::string& path, uint64_t off, size_t n) {
  std::vector<uint8_t> b(n);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::pread(fd, b.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
  ::close(fd);
  return b;
}

// Owns the temporary root, the image and the clone log. names_[0] is the first partition and
// names_[1] the second, and the snapshot queries use the same indexes.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves root_ empty, and TearDown, which still runs, uses that to tell that
    // there is nothing to undo.
    if (::geteuid() != 0) GTEST_SKIP() << "the snapshot pipe accepts root peers only";
    // The pipe is a Unix socket below this folder, and Linux limits a socket path to about 108
    // bytes, so a longer root eats into that room.
    char tmpl[] = "/tmp/krXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/run");
    std::filesystem::create_directories(root_ + "/out");
    image_ = root_ + "/disk.img";
    std::vector<uint8_t> disk(12 << 20, 0);
    // The MBR's partition table starts at byte 446 with 16 bytes per entry: the type at 4, the
    // first sector at 8 and the sector count at 12, both little-endian.
    uint8_t* e = disk.data() + 446;
    for (auto [start, type] : {std::pair<uint32_t, uint8_t>{2048, 0x0C}, {6144, 0x07}}) {
      e[4] = type;
      Put32(e + 8, start);
      Put32(e + 12, 4096);
      e += 16;
    }
    disk[510] = 0x55;
    disk[511] = 0xAA;
    // Marks one byte in each sector, at a place and with a value that follow from the sector
    // number. Sector 2049 gets value 1 at offset 49, so data copied from the wrong sector shows
    // up. The remainder stays below 500 and thus inside the sector.
    for (size_t i = kP1; i < kP2 + kLen; i += 512) disk[i + (i / 512) % 500] = static_cast<uint8_t>(i / 512);
    std::ofstream(image_, std::ios::binary).write(reinterpret_cast<char*>(disk.data()), static_cast<long>(disk.size()));
    std::ofstream(root_ + "/machine.ini") << "[Machine]\nSystem=Disk1\n[Disk1]\nImage=disk.img\n";
    ::setenv("KORVANTHEL_ROOT", root_.c_str(), 1);
    ::setenv("KORVANTHEL_MACHINE", (root_ + "/machine.ini").c_str(), 1);
    ::unsetenv("KORVANTHEL_TOLLVANE_FAULT");
    ::unsetenv("KORVANTHEL_TOLLVANE_DELAY");
    SetResultBaseFolder(root_ + "/out");
    ASSERT_TRUE(OpenCloneLog());
    names_ = {Utf8ToUtf16(FileRangeVolumeName(image_, kP1, kLen)), Utf8ToUtf16(FileRangeVolumeName(image_, kP2, kLen))};
  }
  void TearDown() override {
    // Also keeps remove_all from being called with an empty path.
    if (root_.empty()) return;
    // The log lies below root_, so it is closed before the folder is deleted.
    CloseCloneLog();
    ::unsetenv("KORVANTHEL_ROOT");
    ::unsetenv("KORVANTHEL_MACHINE");
    ::unsetenv("KORVANTHEL_TOLLVANE_FAULT");
    ::unsetenv("KORVANTHEL_TOLLVANE_DELAY");
    ::unsetenv("KORVANTHEL_WRITERS");
    std::filesystem::remove_all(root_);
  }
  // A new log in a folder of its own.
  void FreshLog(const std::string& name) {
    // The old log is closed before the base folder changes. Numbered folders (out/1, out/2) keep
    // the cases apart, so Lines returns only what the current case wrote.
    CloseCloneLog();
    std::string base = root_ + "/out/" + std::to_string(++logs_);
    std::filesystem::create_directories(base);
    SetResultBaseFolder(base);
    ASSERT_TRUE(OpenCloneLog()) << name;
  }
  int logs_ = 0;
  // The log's lines without time stamps.
  std::vector<std::string> Lines() {
    std::ifstream f(LogFilePath(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::u16string text;
    // Starts at 2 to step over the byte-order mark, then joins two bytes at a time, low byte
    // first.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    std::vector<std::string> lines;
    std::string all = Utf16ToUtf8(text);
    // Takes "12:34:56.789 " off the front of a line, so that expected lines can be compared as
    // fixed text.
    static const std::regex stamp("^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
    size_t start = 0, crlf;
    // Text after the last CR LF is dropped, so a line counts only once it is complete.
    while ((crlf = all.find("\r\n", start)) != std::string::npos) {
      // An error line with a code carries the system text's own CR LF: no empty lines here.
      if (crlf > start) lines.push_back(std::regex_replace(all.substr(start, crlf - start), stamp, ""));
      start = crlf + 2;
    }
    return lines;
  }
  // Nothing of the server is left: no process, no private folder, no socket.
  void ExpectNothingLeft(pid_t pid) {
    // Signal 0 sends nothing and only asks whether the process exists. A zombie still answers, so
    // a failure here also proves that the client has waited for its child.
    EXPECT_NE(::kill(pid, 0), 0) << "the server was reaped";
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(root_ + "/run/Korvanthel")) left.push_back(e.path().filename());
    // left[0] is evaluated only when the check fails, so an empty list is not indexed.
    EXPECT_TRUE(left.empty()) << left[0];
  }
  std::string root_, image_;
  std::vector<std::u16string> names_;
};

TEST_F(ClientTest, SnapshotsHoldTheOriginAtSnapshotTime) {
  TollvaneClient client;
  ASSERT_TRUE(client.Start(KORV_TOLLVANE_BIN));
  // Kept for the checks after Stop, when the process has to be gone.
  const pid_t pid = client.ServerPid();
  // The server holds only its standard descriptors and the socket.
  std::vector<std::string> fds;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::string target = std::filesystem::read_symlink(e.path());
    // The entry's name is the descriptor number. 0 to 2 have to be /dev/null; whatever else is
    // open is collected, and exactly one socket may remain.
    int n = std::stoi(e.path().filename());
    if (n <= 2) EXPECT_EQ(target, "/dev/null");
    else fds.push_back(target);
  }
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_EQ(fds[0].rfind("socket:", 0), 0u) << fds[0];
  // A signal sent to the client's process group, such as Ctrl-C in a terminal, does not reach the
  // server this way.
  EXPECT_EQ(::getpgid(pid), pid) << "its own process group";
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
  std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  EXPECT_EQ(env.find("HOME="), std::string::npos) << "a clean environment";

  // Read before the snapshots are requested; these bytes are the reference for both comparisons
  // below.
  const std::vector<uint8_t> before1 = ReadRange(image_, kP1, kLen), before2 = ReadRange(image_, kP2, kLen);
  ASSERT_TRUE(client.OpenServerLog(LogFilePath()));
  ASSERT_TRUE(client.RequestSnapshots(names_));
  auto p1 = client.QuerySnapshotDevice(0), p2 = client.QuerySnapshotDevice(1);
  ASSERT_TRUE(p1 && p2);
  // Two volumes were requested, so index 2 is out of range and gives no device.
  EXPECT_EQ(client.QuerySnapshotDevice(2), std::nullopt);
  // A snapshot holds the partition alone, so it is read from offset 0 and not from the partition's
  // place on the disk.
  EXPECT_EQ(ReadRange(Utf16ToUtf8(*p1), 0, kLen), before1);
  EXPECT_EQ(ReadRange(Utf16ToUtf8(*p2), 0, kLen), before2);
  int fd = ::open(image_.c_str(), O_WRONLY);
  std::vector<uint8_t> junk(8192, 0xEE);
  // Overwrites 8 KiB inside the first partition and 8 KiB at the very start of the second. The
  // snapshots must still return the old bytes.
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), kP1 + 4096), 8192);
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), kP2), 8192);
  ::close(fd);
  EXPECT_EQ(ReadRange(Utf16ToUtf8(*p1), 0, kLen), before1);
  EXPECT_EQ(ReadRange(Utf16ToUtf8(*p2), 0, kLen), before2);
  EXPECT_GE(client.RequestCounter(), 4);
  client.Stop();
  EXPECT_EQ(client.ServerExitCode(), 0);
  ExpectNothingLeft(pid);
  EXPECT_FALSE(std::filesystem::exists(Utf16ToUtf8(*p1)));
  // The whole log is compared, so one extra line fails the test. The spelling is the one the log
  // really writes.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Tollvane is Started.", "Tollvane is Connectted."}));
  EXPECT_EQ(ErrorCount.load(), 0);
}

TEST_F(ClientTest, RequestNumbersStartAgainOnEveryConnect) {
  TollvaneClient client;
  // The same client object is started twice, to show that the counter and the connection begin
  // anew.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(client.Start(KORV_TOLLVANE_BIN));
    EXPECT_EQ(client.RequestCounter(), 0);
    ASSERT_TRUE(client.OpenServerLog(LogFilePath()));
    EXPECT_EQ(client.RequestCounter(), 1);
    // A cancel with no snapshot under way is still sent and accepted.
    EXPECT_TRUE(client.CancelSnapshot());
    EXPECT_EQ(client.RequestCounter(), 2) << "a cancel takes the next number";
    EXPECT_EQ(client.QuerySnapshotDevice(0), std::nullopt);
    EXPECT_EQ(client.RequestCounter(), 3);
    client.Stop();
    EXPECT_EQ(client.QuerySnapshotDevice(0), std::nullopt) << "nothing is sent after Stop";
    EXPECT_FALSE(client.RequestSnapshots(names_));
    // The counter stays at 3 because the refused calls after Stop took no number.
    EXPECT_EQ(client.RequestCounter(), 3);
  }
  EXPECT_FALSE(client.RequestSnapshots({})) << "an empty list is refused at once";
}

TEST_F(ClientTest, FailureAtEachStepLeavesNothing) {
  const char* steps[] = {"CreateVssBackupComponents", "InitializeForBackup", "GatherWriterMetadata",
                         "GetWriterMetadataCount",    "StartSnapshotSet",    "AddToSnapshotSet",
                         "AddComponent",              "PrepareForBackup",    "DoSnapshotSet",
                         "GetSnapshotProperties"};
  // A writer, so that a component is added.
  std::ofstream(root_ + "/writers.ini") << "[Writer1]\nName=System Writer\nComponent1=|System Files|1|1\n";
  ::setenv("KORVANTHEL_WRITERS", (root_ + "/writers.ini").c_str(), 1);
  // Each step gets its own fault, log, client and server. The value 5 comes back in the log as
  // -2147024891, which is 0x80070005, the HRESULT form of system error 5.
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    ::setenv("KORVANTHEL_TOLLVANE_FAULT", (std::string(step) + "=5").c_str(), 1);
    FreshLog(step);
    TollvaneClient client;
    ASSERT_TRUE(client.Start(KORV_TOLLVANE_BIN));
    const pid_t pid = client.ServerPid();
    ASSERT_TRUE(client.OpenServerLog(LogFilePath()));
    // True even though the set fails: it tells that the request was answered. The failure shows in
    // the missing devices and in the log.
    ASSERT_TRUE(client.RequestSnapshots(names_));
    EXPECT_EQ(client.QuerySnapshotDevice(0), std::nullopt);
    EXPECT_EQ(client.QuerySnapshotDevice(1), std::nullopt);
    std::vector<std::string> snapFolders;
    // Looks into the server's private folder while the server still runs, so the cleanup cannot be
    // credited to its exit.
    for (auto& e : std::filesystem::directory_iterator(root_ + "/run/Korvanthel"))
      if (e.is_directory())
        for (auto& f : std::filesystem::directory_iterator(e.path())) snapFolders.push_back(f.path());
    EXPECT_TRUE(snapFolders.empty()) << "copies removed before the reply";
    client.Stop();
    // A failed snapshot step is not a failure of the server, which still ends normally.
    EXPECT_EQ(client.ServerExitCode(), 0);
    ExpectNothingLeft(pid);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Tollvane is Started.", "Tollvane is Connectted.",
                                                 std::string(" * VssError : ") + step + ", code=[-2147024891]"}));
  }
}

TEST_F(ClientTest, CancelDuringASlowStep) {
  ::setenv("KORVANTHEL_TOLLVANE_DELAY", "DoSnapshotWait=30000", 1);
  TollvaneClient client;
  ASSERT_TRUE(client.Start(KORV_TOLLVANE_BIN));
  ASSERT_TRUE(client.OpenServerLog(LogFilePath()));
  std::atomic<bool> done{false};
  bool requested = false;
  // RequestSnapshots blocks until the reply, so it runs on a thread of its own and the cancel
  // comes from this one.
  std::thread worker([&] {
    requested = client.RequestSnapshots(names_);
    done = true;
  });
  // Gives the request time to reach the delayed step; the check below confirms that it is still
  // waiting there.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.CancelSnapshot());
  worker.join();
  // Far below the configured delay, so only the cancel can have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // A cancelled request was still answered, unlike the one whose server is killed in the next
  // test.
  EXPECT_TRUE(requested);
  EXPECT_EQ(client.QuerySnapshotDevice(0), std::nullopt);
  const pid_t pid = client.ServerPid();
  client.Stop();
  ExpectNothingLeft(pid);
  auto lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), " * Cancelled."), 1);
  EXPECT_EQ(lines.back(), " * Cancelled.");
}

TEST_F(ClientTest, KilledServerEndsTheWaitAtOnce) {
  ::setenv("KORVANTHEL_TOLLVANE_DELAY", "DoSnapshotWait=30000", 1);
  TollvaneClient client;
  ASSERT_TRUE(client.Start(KORV_TOLLVANE_BIN));
  ASSERT_TRUE(client.OpenServerLog(LogFilePath()));
  std::atomic<bool> done{false};
  // Starts as true so that the false expected below must come from the call itself.
  bool requested = true;
  std::thread worker([&] {
    requested = client.RequestSnapshots(names_);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  ::kill(client.ServerPid(), SIGKILL);
  worker.join();
  // The wait has to end through the broken connection; sitting out the delay would take much
  // longer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_FALSE(requested);
  EXPECT_EQ(client.QuerySnapshotDevice(0), std::nullopt);
  client.Stop();
  // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(client.ServerExitCode(), 128 + SIGKILL);
}

TEST_F(ClientTest, KilledClientLeavesTheServerToCleanUp) {
  ::setenv("KORVANTHEL_TOLLVANE_DELAY", "DoSnapshotWait=800", 1);
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned server becomes ours to reap
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The client lives in a forked child so that it can be killed without taking the test along. The
  // child tells the server's pid through the pipe and then pauses with its snapshots held.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TollvaneClient client;
    // _exit leaves without running the test program's exit handlers a second time in the child.
    if (!client.Start(KORV_TOLLVANE_BIN)) _exit(2);
    pid_t server = client.ServerPid();
    if (::write(fds[1], &server, sizeof server) != sizeof server) _exit(3);
    client.OpenServerLog(LogFilePath());
    client.RequestSnapshots(names_);
    ::pause();
    _exit(0);
  }
  ::close(fds[1]);
  pid_t server = 0;
  // The parent has closed its own write end, so if the child ends early the read returns 0 instead
  // of hanging.
  ASSERT_EQ(::read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  ::close(fds[0]);
  // Wait until the copies exist, then kill the client.
  const std::string folder = root_ + "/run/Korvanthel/snap-" + std::to_string(server);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(folder + "/vol1") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(std::filesystem::exists(folder + "/vol1"));
  // Longer than the delay of 800 set above, so the kill hits a finished set and not one in the
  // making.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the set is complete and held
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  pid_t r = 0;
  // WNOHANG returns 0 while the server still runs, which lets the loop give up after 2 s. As
  // subreaper, this process can wait for a server that it did not start itself.
  while ((r = ::waitpid(server, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(r, server) << "the server ended within 2 s";
  // The server noticed the lost client by itself and ended normally with code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(ClientTest, SignalledServerRemovesItsSnapshots) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TollvaneClient client;
    ASSERT_TRUE(client.Start(KORV_TOLLVANE_BIN));
    const pid_t pid = client.ServerPid();
    ASSERT_TRUE(client.RequestSnapshots(names_));
    auto p0 = client.QuerySnapshotDevice(0);
    ASSERT_TRUE(p0);
    const std::string folder = root_ + "/run/Korvanthel/snap-" + std::to_string(pid);
    ASSERT_TRUE(std::filesystem::exists(Utf16ToUtf8(*p0)));
    ::kill(pid, sig);
    // The server itself removes what it made (the client's Stop is not called yet).
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::filesystem::exists(folder) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(std::filesystem::exists(folder));
    end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The client learns of the closed connection a little after the server's folder is gone, so
    // this is polled as well.
    while (!client.Disconnected() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(client.Disconnected());
    client.Stop();
    // 0 and not 128 plus the signal: the server handled the signal and left in an orderly way.
    EXPECT_EQ(client.ServerExitCode(), 0);
    ExpectNothingLeft(pid);
  }
}

TEST_F(ClientTest, ForeignConnectorIsRefusedAndTheServerStillConnects) {
  // The server starts late, so that another process can knock first.
  const std::string wrapper = root_ + "/late-server";
  // exec replaces the shell and keeps its pid, so the process that finally connects is the very
  // one that Start launched.
  std::ofstream(wrapper) << "#!/bin/sh\nsleep 0.5\nexec " << KORV_TOLLVANE_BIN << "\n";
  ::chmod(wrapper.c_str(), 0700);
  TollvaneClient client;
  std::atomic<int> started{-1};
  // Start does not return until the server has connected or failed, so it runs beside the foreign
  // attempt.
  std::thread starter([&] { started = client.Start(wrapper) ? 1 : 0; });
  // The socket's name carries the client's pid, which is this process.
  const std::string sock = root_ + "/run/Korvanthel/ClonePipe." + std::to_string(::getpid());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The socket file appears at bind, slightly before listen lets anyone connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  PipeEndpoint foreign;
  std::atomic<int> gone{0};
  foreign.onDisconnect = [&] { ++gone; };
  // Connecting succeeds at first. The refusal shows only afterwards, as a disconnect.
  ASSERT_EQ(foreign.Connect(sock, nullptr), 0);
  end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (gone.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(gone.load(), 1) << "the foreign connection was closed";
  starter.join();
  EXPECT_EQ(started.load(), 1);
  client.Stop();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Tollvane is Started.");
  EXPECT_EQ(lines[1].rfind("** Tollvane pipe: refused a connection of process " + std::to_string(::getpid()), 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], "Tollvane is Connectted.");
}

TEST_F(ClientTest, StartFailures) {
  // One way for Start to fail. The function prepares the program and any time-outs just before its
  // own case runs, and `lines` holds the beginnings of the expected log lines.
  struct Case {
    const char* what;
    std::function<std::string()> server;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"missing program", [] { return std::string("/nonexistent/korvanthel-tollvane"); },
       {"** CreateProcess for Tollvane fail, Error(2) "}},
      {"exits before connecting",
       [this] {
         // The shell script exits without opening the pipe, and its code 3 has to turn up in the
         // log.
         std::ofstream(root_ + "/exit3") << "#!/bin/sh\nexit 3\n";
         ::chmod((root_ + "/exit3").c_str(), 0700);
         return root_ + "/exit3";
       },
       {"Tollvane is Started.", "** Tollvane is Terminated.", "** ExitCode = 3"}},
      {"never connects: ended after the time-out",
       [this] {
         ::setenv(kEnvConnectMs, "300", 1);
         ::setenv(kEnvKillMs, "200", 1);
         // The script ignores SIGTERM, so a polite request cannot end it. Only SIGKILL does, which
         // gives the expected exit code 137.
         std::ofstream(root_ + "/hang") << "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n";
         ::chmod((root_ + "/hang").c_str(), 0700);
         return root_ + "/hang";
       },
       {"Tollvane is Started.", "** Tollvane is Terminated.", "** ExitCode = 137"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshLog(c.what);
    TollvaneClient client;
    EXPECT_FALSE(client.Start(c.server()));
    EXPECT_FALSE(client.CancelSnapshot()) << "nothing is sent without a pipe";
    auto lines = Lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    // rfind with position 0 tests for a prefix, because an error line goes on with the system's
    // own text.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
  }
  ::unsetenv(kEnvConnectMs);
  ::unsetenv(kEnvKillMs);
  // A pipe folder that is not private.
  ::chmod((root_ + "/run/Korvanthel").c_str(), 0755);
  // The folder still exists from the starts above and is now readable by others. Start then fails
  // with error 5 before any server is launched, so that is the only line.
  FreshLog("folder");
  TollvaneClient client;
  EXPECT_FALSE(client.Start(KORV_TOLLVANE_BIN));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("** Open PipeServer fail, Error(5) ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace korv
