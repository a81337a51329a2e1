// SPDX-License-Identifier: GPL-3.0-or-later
// The pipe endpoint on real AF_UNIX SEQPACKET sockets: whole large records, reassembly, descriptor
// passing, peer checks, disconnect reporting and the private folder rules.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "snapshot/pipeendpoint.h"
#include "snapshot/pipeprotocol.h"

namespace korv {
namespace {

// Runs a listening and a connecting PipeEndpoint in one process over a socket path in a temporary
// folder. Server callbacks store what arrives in atomics or mutex-guarded variables, and the test
// bodies poll these through WaitFor, since events need not have arrived when the calling side
// returns. The order is callbacks first, then Listen, SetAccepting(true) and the other end's
// Connect. WaitFor tests its condition about every 5 ms and once more after the deadline, so a
// change during the last sleep still counts. The final test leaves sockets aside and checks
// PreparePipeFolder against a table.
bool WaitFor(const std::function<bool()>& f, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array. The short
    // prefix keeps the socket path well below the 108 bytes of sun_path on Linux.
    char tmpl[] = "/tmp/kpXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/ClonePipe.t";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

// Both ends live in this process, so the peer's pid must be the test's own. It serves as
// acceptPeer on the server and as the listener check given to Connect.
auto Self = [](pid_t pid, uid_t) { return pid == ::getpid(); };

TEST_F(EndpointTest, LargeRecordArrivesWholeAndPeerCloseIsReportedOnce) {
  PipeEndpoint server, client;
  std::mutex lock;
  std::vector<size_t> sizes;
  std::vector<uint8_t> got;
  std::atomic<int> connects{0}, disconnects{0};
  server.onConnect = [&] { ++connects; };
  server.onDisconnect = [&] { ++disconnects; };
  server.acceptPeer = Self;
  // The return value is the number of bytes consumed; n takes the whole record and leaves nothing
  // to be offered again. A received descriptor belongs to the callback, which must close it.
  server.onData = [&](const uint8_t* d, size_t n, int fd) {
    if (fd >= 0) ::close(fd);
    std::lock_guard<std::mutex> l(lock);
    sizes.push_back(n);
    got.assign(d, d + n);
    return n;
  };
  ASSERT_EQ(server.Listen(path_), 0);
  server.SetAccepting(true);
  ASSERT_EQ(client.Connect(path_, Self), 0);
  ASSERT_TRUE(WaitFor([&] { return connects.load() == 1; }));

  // 70,000 bytes is more than the 65,536 the message parser accepts, so the endpoint may not apply
  // the message limit to a record. Byte 0 is 3, byte 36 is 255 and byte 37 wraps to 6.
  std::vector<uint8_t> record(70000);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(client.Write(record.data(), record.size()), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(lock);
    return !sizes.empty();
  }));
  {
    std::lock_guard<std::mutex> l(lock);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], 70000u);
    EXPECT_EQ(got, record);
  }
  EXPECT_EQ(client.Close(), 0);
  ASSERT_TRUE(WaitFor([&] { return disconnects.load() == 1; }));
  // Leaves time for a second, wrong disconnect report. The server's own Close must not add one
  // either, and it removes the socket file.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Close();
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(EndpointTest, SplitMessageIsReassembledAndDescriptorPassed) {
  PipeEndpoint server, client;
  std::mutex lock;
  std::vector<int> sequences;
  int passed = -1;
  server.acceptPeer = Self;
  server.onData = [&](const uint8_t* d, size_t n, int fd) {
    std::lock_guard<std::mutex> l(lock);
    // The callback owns each descriptor it gets, so an earlier one is closed before it is
    // replaced.
    if (fd >= 0) {
      if (passed >= 0) ::close(passed);
      passed = fd;
    }
    // For the 10-byte first record this returns 0, so the endpoint has to keep those bytes and
    // offer them again in front of the next record.
    return pipe::ParseMessages(d, n, [&](const pipe::MessageView& m) { sequences.push_back(m.sequence); });
  };
  ASSERT_EQ(server.Listen(path_), 0);
  server.SetAccepting(true);
  ASSERT_EQ(client.Connect(path_, Self), 0);
  ASSERT_TRUE(WaitFor([&] { return server.Connected(); }));

  std::vector<uint8_t> idx = pipe::EncodeIndex(1);
  std::vector<uint8_t> m = pipe::BuildMessage(5, pipe::kCmdQueryDevice, idx.data(), idx.size());
  // The message has 19 + 4 = 23 bytes. The cut falls right after the 10-byte magic, so the first
  // record holds no length field yet.
  ASSERT_EQ(client.Write(m.data(), 10), 0);
  ASSERT_EQ(client.Write(m.data() + 10, m.size() - 10), 0);
  // Two messages in one record.
  std::vector<uint8_t> two = pipe::BuildMessage(6, pipe::kCmdCancel, nullptr, 0);
  std::vector<uint8_t> b = pipe::BuildMessage(7, pipe::kCmdCancel, nullptr, 0);
  two.insert(two.end(), b.begin(), b.end());
  char tmpl[] = "/tmp/kpfdXXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(client.Write(two.data(), two.size(), fd), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(lock);
    // One locked callback stores the descriptor before it parses, so once sequence 7 is there,
    // passed is set as well.
    return sequences.size() == 3;
  }));
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(sequences, (std::vector<int>{5, 6, 7}));
  ASSERT_GE(passed, 0);
  struct stat a, c;
  ASSERT_EQ(::fstat(fd, &a), 0);
  ASSERT_EQ(::fstat(passed, &c), 0);
  // The received descriptor has its own number, so the inode shows that both refer to one file.
  // Close-on-exec keeps programs started later from inheriting it.
  EXPECT_EQ(a.st_ino, c.st_ino);
  EXPECT_NE(::fcntl(passed, F_GETFD) & FD_CLOEXEC, 0);
  ::close(passed);
  ::close(fd);
  ::unlink(tmpl);
}

TEST_F(EndpointTest, RefusedPeerIsClosedAndTheListenerGoesOn) {
  PipeEndpoint server;
  std::atomic<int> refused{0}, connects{0};
  std::atomic<int> allow{0};
  server.acceptPeer = [&](pid_t, uid_t) { return allow.load() != 0; };
  server.onRefusedPeer = [&](pid_t pid, uid_t) {
    EXPECT_EQ(pid, ::getpid());
    ++refused;
  };
  server.onConnect = [&] { ++connects; };
  ASSERT_EQ(server.Listen(path_), 0);
  server.SetAccepting(true);
  PipeEndpoint foreign;
  std::atomic<int> foreignGone{0};
  foreign.onDisconnect = [&] { ++foreignGone; };
  ASSERT_EQ(foreign.Connect(path_, Self), 0);
  // Connect returned 0 although the server turns the peer away; the connecting side learns of the
  // refusal only through its disconnect callback.
  ASSERT_TRUE(WaitFor([&] { return refused.load() == 1 && foreignGone.load() == 1; }));
  EXPECT_EQ(connects.load(), 0);
  // The same listener must now take a second peer, and the refusal count must stay at 1.
  allow.store(1);
  PipeEndpoint good;
  ASSERT_EQ(good.Connect(path_, Self), 0);
  ASSERT_TRUE(WaitFor([&] { return connects.load() == 1; }));
  EXPECT_EQ(refused.load(), 1);
}

TEST_F(EndpointTest, ConnectorChecksTheListener) {
  PipeEndpoint server, client;
  server.acceptPeer = Self;
  ASSERT_EQ(server.Listen(path_), 0);
  server.SetAccepting(true);
  // Here the connecting side rejects the listener: Connect returns 5, and the endpoint stays
  // closed, so Write fails with 2.
  EXPECT_EQ(client.Connect(path_, [](pid_t, uid_t) { return false; }), 5);
  EXPECT_FALSE(client.IsOpen());
  EXPECT_EQ(client.Write(reinterpret_cast<const uint8_t*>("x"), 1), 2);
}

TEST_F(EndpointTest, NamesOutsideTheFileSystemAreRefused) {
  PipeEndpoint e;
  EXPECT_EQ(e.Listen(""), 87);
  // The explicit length 9 keeps the leading NUL, which on Linux marks an abstract socket name.
  // Without it the string would be empty and repeat the case above.
  EXPECT_EQ(e.Listen(std::string("\0abstract", 9)), 87);
  EXPECT_EQ(e.Listen("relative"), 87);
  EXPECT_EQ(e.Listen("/" + std::string(200, 'a')), 206);
}

TEST_F(EndpointTest, PipeFolderRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "the folder rules need root (ownership by uid 0)";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    int want;
  };
  // mkdir's mode passes through the umask, hence the chmod that sets 0750 exactly.
  const Case cases[] = {
      {"missing: made 0700", [](const std::string&) {}, 0},
      {"0700 root folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, 0},
      {"group-readable", [](const std::string& p) { ::mkdir(p.c_str(), 0750); ::chmod(p.c_str(), 0750); }, 5},
      {"other user's", [](const std::string& p) { ::mkdir(p.c_str(), 0700); (void)::chown(p.c_str(), 1000, 1000); }, 5},
      {"a symbolic link to a good folder",
       [this](const std::string& p) {
         // The link's target would pass by itself, so the result 5 comes from the link.
         std::string real = dir_ + "/real";
         ::mkdir(real.c_str(), 0700);
         (void)::symlink(real.c_str(), p.c_str());
       },
       5},
      {"a file", [](const std::string& p) { ::close(::creat(p.c_str(), 0600)); }, 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string p = dir_ + "/f" + std::to_string(n++);
    c.make(p);
    EXPECT_EQ(PreparePipeFolder(p), c.want) << c.what;
    if (c.want == 0) {
      struct stat st;
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
    }
  }
  // With false a missing folder is not made and the result is 2; the table's first row gets 0 for
  // the same situation.
  EXPECT_EQ(PreparePipeFolder(dir_ + "/absent", false), 2);
}

}  // namespace
}  // namespace korv
