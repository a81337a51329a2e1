// SPDX-License-Identifier: GPL-3.0-or-later
// The sleep lock of a clone run: held from before the copy until after it on every way the run
// ends, and a machine without a system bus or logind clones all the same.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "platform/logfileutil.h"
#include "platform/sleepinhibit.h"
#include "platform/utf16.h"
#include "tests/support/logcapture.h"

namespace korv {
namespace {

struct TempFolder {
  TempFolder() {
    char t[] = "/tmp/korv-sleepXXXXXX";
    path = ::mkdtemp(t) ? t : "";
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The current log as UTF-8 text (UTF-16 LE after a byte-order mark).
std::string LogText8() {
  std::ifstream f(LogFilePath(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  return Utf16ToUtf8(text);
}

// What a fake saw, and what it does when the lock is taken.
struct FakeRecord {
  int acquired = 0;
  int released = 0;
  std::string why;
  bool copyStartedAtAcquire = true;  // "Clone Start" already in the log when the lock was taken
  bool copyEndedAtRelease = false;   // "Clone Stop" in the log when the lock was given back
  int acquireResult = 0;
  std::function<void()> onAcquire;
};

class FakeInhibitor : public SleepInhibitor {
 public:
  explicit FakeInhibitor(FakeRecord& r) : r_(r) {}
  int Acquire(const std::string& why, std::string& reason) override {
    ++r_.acquired;
    r_.why = why;
    r_.copyStartedAtAcquire = LogText8().find("Clone Start") != std::string::npos;
    if (r_.onAcquire) r_.onAcquire();
    if (r_.acquireResult != 0) reason = "fake refuses";
    return r_.acquireResult;
  }
  void Release() override {
    ++r_.released;
    r_.copyEndedAtRelease = LogText8().find("Clone Stop") != std::string::npos;
  }

 private:
  FakeRecord& r_;
};

TEST(SleepInhibitGuard, HoldsForItsScopeAndCarriesOnWithoutALock) {
  FakeRecord held;
  {
    SleepInhibitGuard guard(std::make_unique<FakeInhibitor>(held), "Cloning a disk");
    EXPECT_TRUE(guard.Held());
    EXPECT_EQ(held.acquired, 1);
    EXPECT_EQ(held.released, 0);
  }
  EXPECT_EQ(held.released, 1);
  EXPECT_EQ(held.why, "Cloning a disk");

  FakeRecord refused;
  refused.acquireResult = 2;
  test::LogCapture log;
  {
    SleepInhibitGuard guard(std::make_unique<FakeInhibitor>(refused), "Cloning a disk");
    EXPECT_FALSE(guard.Held());
  }
  EXPECT_EQ(refused.released, 0);
  ASSERT_EQ(log.Lines().size(), 1u) << log.Dump();
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();
  EXPECT_NE(log.Lines()[0].find("fake refuses"), std::string::npos) << log.Dump();
}

// A raw disk file: an MBR with one partition (LBA 2048, 8192 sectors) of random data that is
// copied sector by sector, and a larger empty target file.
struct CloneFiles {
  explicit CloneFiles(const std::string& dir) : source(dir + "/source.img"), target(dir + "/target.img"), logDir(dir) {
    std::vector<uint8_t> disk(16384 * 512);
    std::mt19937 rng(7);
    for (size_t i = 2048 * 512; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(rng());
    uint8_t* e = disk.data() + 446;
    e[4] = 0x83;
    auto put32 = [](uint8_t* p, uint32_t v) {
      for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(e + 8, 2048);
    put32(e + 12, 8192);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    uint8_t* boot = disk.data() + 2048 * 512;  // a boot sector signature: copied as an unknown kind
    boot[510] = 0x55;
    boot[511] = 0xAA;
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(disk.data()), disk.size());
    std::ofstream(target, std::ios::binary).close();
    std::filesystem::resize_file(target, 32ull * 1024 * 1024);
  }
  std::string source, target, logDir;
};

struct RunCase {
  const char* name;
  int exitCode;
};

// korvanthel-cli's clone takes the lock after its checks and before "Clone Start", and gives it
// back after "Clone Stop" whether the copy succeeds, fails or is cancelled.
TEST(SleepInhibitClone, LockCoversTheCopyOnEveryEnd) {
  const RunCase cases[] = {{"success", cli::kExitOk}, {"failure", cli::kExitErrors}, {"cancel", cli::kExitCancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    CloneFiles files(dir.path);
    FakeRecord rec;
    const std::string name = c.name;
    if (name == "failure") {
      // The source shrinks under the run: the copy's reads past the new end fail.
      rec.onAcquire = [&files] { std::filesystem::resize_file(files.source, 4096 * 512); };
    } else if (name == "cancel") {
      rec.onAcquire = [] { ::raise(SIGINT); };
    }
    SetSleepInhibitorFactory([&rec] { return std::make_unique<FakeInhibitor>(rec); });
    cli::CloneOptions o;
    o.source = files.source;
    o.targets = {files.target};
    o.logDir = files.logDir;
    o.yes = true;
    o.progress = cli::ProgressMode::None;
    int exitCode = cli::RunClone(o);
    SetSleepInhibitorFactory(nullptr);
    EXPECT_EQ(exitCode, c.exitCode);
    EXPECT_EQ(rec.acquired, 1);
    EXPECT_EQ(rec.released, 1);
    EXPECT_FALSE(rec.copyStartedAtAcquire);
    EXPECT_TRUE(rec.copyEndedAtRelease);
    EXPECT_FALSE(rec.why.empty());
  }
}

// --- logind on a private bus ---

// A private dbus-daemon with a tiny logind: org.freedesktop.login1.Manager.Inhibit answers with
// one end of a pipe; the test keeps the other end, which reports a hang-up once every copy of the
// lock's end is closed.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& dir) : socket_(dir + "/bus") {}
  ~FakeLogind() { Stop(); }

  // False (with `why`) when no private bus can be started here.
  bool StartBus(std::string& why) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
      why = "dbus-daemon is not installed";
      return false;
    }
    address_ = "unix:path=" + socket_;
    daemon_ = ::fork();
    if (daemon_ == 0) {
      std::string arg = "--address=" + address_;
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", arg.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      struct stat st;
      if (::stat(socket_.c_str(), &st) == 0) return true;
      ::usleep(10000);
    }
    why = "the private dbus-daemon did not start";
    return false;
  }

  // Serves the logind name on the bus until Stop.
  bool StartLogind() {
    if (sd_bus_new(&bus_) < 0) return false;
    sd_bus_set_address(bus_, address_.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return false;
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kVtable,
                                 this) < 0)
      return false;
    if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) return false;
    serving_ = true;
    thread_ = std::thread([this] {
      while (serving_.load()) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 20000);
      }
    });
    return true;
  }

  void Stop() {
    serving_ = false;
    if (thread_.joinable()) thread_.join();
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    }
    if (kept_ >= 0) ::close(kept_);
    kept_ = -1;
  }

  const std::string& Address() const { return address_; }
  std::vector<std::string> Args() {
    std::lock_guard<std::mutex> lock(m_);
    return args_;
  }
  // True when the lock's end was handed out and every copy of it is closed now (waits up to
  // `ms` for the hang-up to arrive).
  bool LockClosed(int ms) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(m_);
      fd = kept_;
    }
    if (fd < 0) return false;
    struct pollfd p {fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLHUP);
  }

 private:
  static int OnInhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* me = static_cast<FakeLogind*>(self);
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard<std::mutex> lock(me->m_);
      me->args_ = {what, who, why, mode};
      me->kept_ = fds[0];
    }
    r = sd_bus_reply_method_return(m, "h", fds[1]);
    ::close(fds[1]);  // the caller's copy is now the only write end
    return r;
  }

  std::string socket_, address_;
  pid_t daemon_ = -1;
  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> serving_{false};
  std::mutex m_;
  std::vector<std::string> args_;
  int kept_ = -1;
};

// Sets DBUS_SYSTEM_BUS_ADDRESS for the scope.
struct SystemBusAddress {
  explicit SystemBusAddress(const std::string& a) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved = old, had = true;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", a.c_str(), 1);
  }
  ~SystemBusAddress() {
    if (had)
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  std::string saved;
  bool had = false;
};

TEST(LogindSleepInhibitor, TakesAndReturnsTheLockOfLogind) {
  TempFolder dir;
  FakeLogind logind(dir.path);
  std::string why;
  if (!logind.StartBus(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(logind.StartLogind());
  SystemBusAddress bus(logind.Address());

  LogindSleepInhibitor inhibitor;
  std::string reason;
  ASSERT_EQ(inhibitor.Acquire("Cloning a disk", reason), 0) << reason;
  EXPECT_EQ(logind.Args(), (std::vector<std::string>{"sleep:idle", "Korvanthel", "Cloning a disk", "block"}));
  EXPECT_FALSE(logind.LockClosed(0)) << "the lock is held";
  inhibitor.Release();
  EXPECT_TRUE(logind.LockClosed(5000)) << "the lock is given back";
}

TEST(LogindSleepInhibitor, NoLogindOrNoBusIsOneInformationLine) {
  TempFolder dir;
  FakeLogind busOnly(dir.path);
  std::string why;
  if (!busOnly.StartBus(why)) GTEST_SKIP() << why;
  const std::string addresses[] = {busOnly.Address(), "unix:path=" + dir.path + "/no-such-bus"};
  for (const auto& a : addresses) {
    SCOPED_TRACE(a);
    SystemBusAddress bus(a);
    test::LogCapture log;
    {
      SleepInhibitGuard guard(std::make_unique<LogindSleepInhibitor>(), "Cloning a disk");
      EXPECT_FALSE(guard.Held());
    }
    ASSERT_EQ(log.Lines().size(), 1u) << log.Dump();
    EXPECT_TRUE(log.Errors().empty()) << log.Dump();
    EXPECT_EQ(ErrorCount.load(), 0);
  }
}

}  // namespace
}  // namespace korv
