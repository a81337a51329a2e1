// SPDX-License-Identifier: GPL-3.0-or-later
// The snapshot server's message handling and snapshot sequence, in process: a raw listening
// endpoint plays the cloning program, recording providers stand in for the volumes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/utf16.h"
#include "snapshot/pipeprotocol.h"
#include "snapshot/tollvaneserver.h"

namespace korv {
namespace {

// Counts what the providers and the provider factory do. The server runs on its own thread, so
// reads take the lock while it runs; after Stop() has joined that thread a test may read the
// fields directly.
struct Record {
  std::mutex lock;
  int made = 0, taken = 0, released = 0;
  std::vector<std::string> names;
};

// Becomes a snapshot only through Take(): until then, and again after Release(), DevicePath() is
// empty. A live provider still takes up its index in the set.
class FakeProvider : public SnapshotProvider {
 public:
  FakeProvider(Record& r, int index, bool live) : r_(r), index_(index), live_(live) {}
  ~FakeProvider() override { Release(); }
  const char* Kind() const override { return "fake"; }
  bool MakesSnapshot() const override { return !live_; }
  int Take(const AbortFn&) override {
    std::lock_guard<std::mutex> l(r_.lock);
    ++r_.taken;
    has_ = true;
    return 0;
  }
  std::string DevicePath() const override { return has_ ? "/fake/" + std::to_string(index_) : ""; }
  // Counts a snapshot once however often it is called, because has_ is cleared first. An explicit
  // release followed by the destructor therefore adds one to released, and a provider that was
  // never taken adds none.
  int Release() override {
    if (!has_) return 0;
    has_ = false;
    std::lock_guard<std::mutex> l(r_.lock);
    ++r_.released;
    return 0;
  }

 private:
  Record& r_;
  int index_;
  bool live_;
  bool has_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  // Also called by hand inside the table tests, so it must leave a fully fresh state each time.
  // The endpoint listens here, before Start() launches the server that connects to it.
  void SetUp() override {
    char tmpl[] = "/tmp/ksXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/ClonePipe.s";
    log_ = dir_ + "/Log.TXT";
    // The log starts as a bare UTF-16 little-endian byte-order mark. It has to exist beforehand,
    // since OpenLogByFd() opens it without O_CREAT.
    std::ofstream(log_, std::ios::binary) << "\xFF\xFE";
    // The server is a thread of this process, so its peer pid is our own.
    client_.acceptPeer = [](pid_t pid, uid_t) { return pid == ::getpid(); };
    // Stores each reply under its sequence number; a second reply with the same number replaces
    // the first. The payload is copied into a vector because the message view only points into the
    // received bytes. A descriptor that arrives with the data is closed, or it would leak.
    client_.onData = [this](const uint8_t* d, size_t n, int fd) {
      if (fd >= 0) ::close(fd);
      return pipe::ParseMessages(d, n, [this](const pipe::MessageView& m) {
        std::lock_guard<std::mutex> l(lock_);
        replies_[m.sequence] = {m.command, std::vector<uint8_t>(m.payload, m.payload + m.payloadSize)};
      });
    };
    ASSERT_EQ(client_.Listen(socket_), 0);
    client_.SetAccepting(true);
  }
  // Closing the pipe comes first, because that is what makes Run() return; joining first would
  // wait on a server that is still connected. The joinable() check covers tests that have already
  // called Stop().
  void TearDown() override {
    client_.Close();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }

  TollvaneServer::Options Options() {
    TollvaneServer::Options o;
    o.acceptListener = [](pid_t pid, uid_t) { return pid == ::getpid(); };
    // The name is recorded before it is judged, so a refused volume shows up in names but not in
    // made. Error 2 for "missing" comes back in the log as -2147024894, which is 0x80070002.
    o.makeProvider = [this](const std::string& name, int index, int& error) -> std::unique_ptr<SnapshotProvider> {
      std::lock_guard<std::mutex> l(rec_.lock);
      rec_.names.push_back(name);
      if (name == "missing") {
        error = 2;
        return nullptr;
      }
      ++rec_.made;
      return std::make_unique<FakeProvider>(rec_, index, name == "live");
    };
    o.loadWriters = [](std::vector<WriterEntry>& w) {
      WriterEntry e;
      e.name = u"Registry Writer";
      ComponentEntry c;
      c.name = u"Registry";
      c.selectable = true;
      e.components.push_back(c);
      w = {e};
      return 0;
    };
    return o;
  }
  // Builds the server on the thread that runs it, then polls for up to 3 seconds until it has
  // connected. The lambda is mutable so that its own copy of the options can be moved into the
  // server.
  void Start(TollvaneServer::Options o) {
    thread_ = std::thread([this, o]() mutable {
      TollvaneServer server(std::move(o));
      exit_ = server.Run(socket_);
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!client_.Connected() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(client_.Connected());
  }
  void Send(int32_t seq, uint8_t cmd, const std::vector<uint8_t>& payload = {}, int fd = -1) {
    std::vector<uint8_t> m = pipe::BuildMessage(seq, cmd, payload.data(), payload.size());
    ASSERT_EQ(client_.Write(m.data(), m.size(), fd), 0);
  }
  // Polls every 5 ms and leaves the reply in place. The lock is held only for the lookup, not
  // during the sleep, so that onData can store the reply meanwhile. A check that no reply comes
  // costs the whole of ms.
  bool Await(int32_t seq, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> l(lock_);
        if (replies_.count(seq)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Call it only after Await() has succeeded: operator[] inserts an empty entry for an unknown
  // number, and a later Await() would take that for a reply.
  std::pair<uint8_t, std::vector<uint8_t>> ReplyOf(int32_t seq) {
    std::lock_guard<std::mutex> l(lock_);
    return replies_[seq];
  }
  // Waits for its reply before returning, so queries made in a row never compete for the server's
  // single pending place. The result is nullopt when the reply carries no device path.
  std::optional<std::u16string> Query(int32_t seq, int32_t index) {
    Send(seq, pipe::kCmdQueryDevice, pipe::EncodeIndex(index));
    EXPECT_TRUE(Await(seq));
    auto r = ReplyOf(seq);
    EXPECT_EQ(r.first, pipe::kReplyDevice);
    return pipe::DecodeDevicePath(r.second.data(), r.second.size());
  }
  void OpenLogByFd(int32_t seq) {
    // O_APPEND puts the log lines after the byte-order mark instead of over it.
    int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND);
    Send(seq, pipe::kCmdOpenLog, pipe::EncodeLogPath(log_), fd);
    ::close(fd);
    ASSERT_TRUE(Await(seq));
    EXPECT_EQ(ReplyOf(seq).first, pipe::kReplyLogOpened);
  }
  // The log's lines after its byte-order mark.
  std::vector<std::string> LogLines(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_GE(bytes.size(), 2u);
    std::u16string text;
    // Skips the two mark bytes and joins each pair low byte first: 0x0D 0x00 becomes U+000D.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    std::vector<std::string> lines;
    size_t start = 0, crlf;
    // For "a\r\nb\r\n" the breaks are found at 1 and 4, giving "a" and "b" and leaving start at 6,
    // the text's length. Text after the last break would leave start short of the end and fail the
    // check below.
    while ((crlf = text.find(u"\r\n", start)) != std::u16string::npos) {
      lines.push_back(Utf16ToUtf8(text.substr(start, crlf - start)));
      start = crlf + 2;
    }
    EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
    return lines;
  }
  // Breaks the pipe and waits for Run() to return. After the join, exit_ is final and rec_ can be
  // read without its lock.
  void Stop() {
    client_.Close();
    thread_.join();
  }

  std::string dir_, socket_, log_;
  PipeEndpoint client_;
  std::thread thread_;
  // Stays -1 until Run() returns, so a server that never finished cannot pass for exit code 0.
  std::atomic<int> exit_{-1};
  // Guards replies_ only; rec_ carries its own lock.
  std::mutex lock_;
  std::map<int32_t, std::pair<uint8_t, std::vector<uint8_t>>> replies_;
  Record rec_;
};

TEST_F(ServerTest, SnapshotsQueriesAndRelease) {
  Start(Options());
  OpenLogByFd(1);
  Send(2, pipe::kCmdSnapshot, pipe::EncodeVolumeList({u"a", u"live", u"b"}));
  ASSERT_TRUE(Await(2));
  EXPECT_EQ(ReplyOf(2).first, pipe::kReplySnapshotDone);
  EXPECT_TRUE(ReplyOf(2).second.empty());
  EXPECT_EQ(Query(3, 0), std::u16string(u"/fake/0"));
  // The live volume keeps its place in the list, so "b" is still index 2 and not 1.
  EXPECT_EQ(Query(4, 1), std::nullopt) << "a live volume has no snapshot";
  EXPECT_EQ(Query(5, 2), std::u16string(u"/fake/2"));
  // Three volumes were sent, so 3 is the first index past the end; -1 tests the other side of the
  // range.
  EXPECT_EQ(Query(6, 3), std::nullopt);
  EXPECT_EQ(Query(7, -1), std::nullopt);
  // A query of length 24 gets an empty reply.
  Send(8, pipe::kCmdQueryDevice, {0, 0, 0, 0, 0});
  ASSERT_TRUE(Await(8));
  EXPECT_TRUE(ReplyOf(8).second.empty());
  // A second snapshot request is answered and makes nothing.
  Send(9, pipe::kCmdSnapshot, pipe::EncodeVolumeList({u"c"}));
  ASSERT_TRUE(Await(9));
  // Unknown codes are ignored: no reply.
  Send(10, 9);
  // The server holds one pending message; one that comes while code 9 still waits is dropped
  // by design, so the close request is sent again until it is answered.
  for (int attempt = 0; attempt < 100 && !Await(11, 50); ++attempt) Send(11, pipe::kCmdCloseLog);
  ASSERT_TRUE(Await(11));
  EXPECT_EQ(ReplyOf(11).first, pipe::kReplyLogClosed);
  EXPECT_FALSE(Await(10, 50));
  {
    std::lock_guard<std::mutex> l(rec_.lock);
    EXPECT_EQ(rec_.released, 0) << "snapshots live until the pipe breaks";
  }
  Stop();
  EXPECT_EQ(exit_.load(), 0);
  // "c" from the second request is absent, so that request never reached the provider factory. Two
  // were taken out of three made, as the live volume is skipped, and both were released when the
  // pipe closed.
  EXPECT_EQ(rec_.names, (std::vector<std::string>{"a", "live", "b"}));
  EXPECT_EQ(rec_.taken, 2);
  EXPECT_EQ(rec_.released, 2);
  // A successful sequence writes no line; the file still holds just its mark.
  EXPECT_TRUE(LogLines(log_).empty());
}

TEST_F(ServerTest, EmptyFirstNameMakesNoSnapshot) {
  Start(Options());
  // As UTF-16 units this is an empty string, then "a", then the closing zeros. The empty first
  // name ends the list, so "a" is never asked for.
  Send(1, pipe::kCmdSnapshot, {0, 0, 'a', 0, 0, 0, 0, 0});
  ASSERT_TRUE(Await(1));
  EXPECT_EQ(ReplyOf(1).first, pipe::kReplySnapshotDone);
  EXPECT_EQ(Query(2, 0), std::nullopt);
  Stop();
  EXPECT_TRUE(rec_.names.empty());
}

TEST_F(ServerTest, FailureAtEachStepLogsItsLineAndReleasesEverything) {
  struct Case {
    const char* step;
    int code;
    const char* line;
  };
  // Positive codes appear as 0x80070000 plus the code, printed as a signed 32-bit number: 5 gives
  // 0x80070005, or -2147024891, and 112 gives -2147024784. The code -1 appears as 0x80004005, or
  // -2147467259.
  const Case cases[] = {
      {"CreateVssBackupComponents", 5, " * VssError : CreateVssBackupComponents, code=[-2147024891]"},
      {"InitializeForBackup", -1, " * VssError : InitializeForBackup, code=[-2147467259]"},
      {"GatherWriterMetadata", 2, " * VssError : GatherWriterMetadata, code=[-2147024894]"},
      {"GetWriterMetadataCount", 5, " * VssError : GetWriterMetadataCount, code=[-2147024891]"},
      {"StartSnapshotSet", 5, " * VssError : StartSnapshotSet, code=[-2147024891]"},
      {"AddToSnapshotSet", 5, " * VssError : AddToSnapshotSet, code=[-2147024891]"},
      {"AddComponent", 5, " * VssError : AddComponent, code=[-2147024891]"},
      {"PrepareForBackup", 112, " * VssError : PrepareForBackup, code=[-2147024784]"},
      {"DoSnapshotSet", 5, " * VssError : DoSnapshotSet, code=[-2147024891]"},
      {"GetSnapshotProperties", 5, " * VssError : GetSnapshotProperties, code=[-2147024891]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    TearDown();
    // Each round reuses sequence numbers 1 to 4, so an old reply left here would satisfy Await()
    // at once.
    replies_.clear();
    rec_.made = rec_.taken = rec_.released = 0;
    rec_.names.clear();
    SetUp();
    TollvaneServer::Options o = Options();
    o.faultStep = c.step;
    o.faultCode = c.code;
    Start(o);
    OpenLogByFd(1);
    Send(2, pipe::kCmdSnapshot, pipe::EncodeVolumeList({u"a", u"b"}));
    ASSERT_TRUE(Await(2));
    EXPECT_EQ(Query(3, 0), std::nullopt);
    EXPECT_EQ(Query(4, 1), std::nullopt);
    {
      std::lock_guard<std::mutex> l(rec_.lock);
      // Compared with taken and not with a fixed number, because a step that fails before any
      // Take() leaves both at 0.
      EXPECT_EQ(rec_.released, rec_.taken) << "released before the reply";
    }
    // Read while the server is still running, so the line must reach the file without waiting for
    // the log to close.
    EXPECT_EQ(LogLines(log_), std::vector<std::string>{c.line});
    Stop();
    EXPECT_EQ(exit_.load(), 0);
  }
}

TEST_F(ServerTest, UnknownVolumeFailsTheSet) {
  Start(Options());
  OpenLogByFd(1);
  Send(2, pipe::kCmdSnapshot, pipe::EncodeVolumeList({u"a", u"missing"}));
  ASSERT_TRUE(Await(2));
  // "a" was accepted before "missing" failed, yet it has no device either: one bad volume undoes
  // the whole set.
  EXPECT_EQ(Query(3, 0), std::nullopt);
  EXPECT_EQ(LogLines(log_), std::vector<std::string>{" * VssError : AddToSnapshotSet, code=[-2147024894]"});
  Stop();
}

TEST_F(ServerTest, CancelDuringASlowStepEndsTheSequenceOnce) {
  TollvaneServer::Options o = Options();
  o.delayStep = "PrepareForBackupWait";
  // Far longer than the 3 seconds allowed below, so the test passes only if the cancel cuts the
  // delay short.
  o.delayMs = 20000;
  Start(o);
  OpenLogByFd(1);
  Send(2, pipe::kCmdSnapshot, pipe::EncodeVolumeList({u"a"}));
  // Gives the sequence time to enter the delayed step, so that the cancel arrives in the middle of
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  Send(3, pipe::kCmdCancel);
  // The answer to wait for is the snapshot request's own, number 2; the cancel makes that one come
  // early.
  ASSERT_TRUE(Await(2, 3000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(Await(3, 50)) << "a cancel is never answered";
  EXPECT_EQ(Query(4, 0), std::nullopt);
  Stop();
  EXPECT_EQ(LogLines(log_), std::vector<std::string>{" * Cancelled."});
}

TEST_F(ServerTest, OnePendingMessageAndCancelIsNeverDropped) {
  TollvaneServer::Options o = Options();
  o.delayStep = "StartSnapshotSet";
  // With the 100 ms sleep below, about 300 ms of the step remain when the record is sent.
  o.delayMs = 400;
  Start(o);
  OpenLogByFd(1);
  Send(2, pipe::kCmdSnapshot, pipe::EncodeVolumeList({u"a"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // While the sequence runs: two queries and a cancel in one record.
  std::vector<uint8_t> rec;
  for (auto [seq, cmd] : {std::pair<int, uint8_t>{3, pipe::kCmdQueryDevice}, {4, pipe::kCmdQueryDevice}}) {
    std::vector<uint8_t> idx = pipe::EncodeIndex(0);
    std::vector<uint8_t> m = pipe::BuildMessage(seq, cmd, idx.data(), idx.size());
    rec.insert(rec.end(), m.begin(), m.end());
  }
  std::vector<uint8_t> cancel = pipe::BuildMessage(5, pipe::kCmdCancel, nullptr, 0);
  rec.insert(rec.end(), cancel.begin(), cancel.end());
  // One write carries all three messages, so they arrive together while the sequence is busy.
  // Query 3 takes the pending place, query 4 finds it full, and the cancel behind them must still
  // be acted on.
  ASSERT_EQ(client_.Write(rec.data(), rec.size()), 0);
  ASSERT_TRUE(Await(2));
  ASSERT_TRUE(Await(3));
  EXPECT_FALSE(Await(4, 200)) << "the second pending message was dropped";
  Stop();
  EXPECT_EQ(LogLines(log_), std::vector<std::string>{" * Cancelled."});
}

TEST_F(ServerTest, LogPathWithoutDescriptorIsOpenedOnlyWhenSafe) {
  struct Case {
    const char* what;
    // A function and not a string, because dir_ changes with each SetUp() and the path must be
    // built after it.
    std::function<std::string()> make;
    bool written;
  };
  const Case cases[] = {
      {"regular file", [this] { return log_; }, true},
      {"relative path", [] { return std::string("Log.TXT"); }, false},
      {"missing file is not created", [this] { return dir_ + "/absent.TXT"; }, false},
      {"symbolic link", [this] {
         // The link points at the real log, so following it would add a line there and fail the
         // count.
         std::string l = dir_ + "/link.TXT";
         (void)::symlink(log_.c_str(), l.c_str());
         return l;
       }, false},
      {"fifo", [this] {
         // Opening a fifo for writing normally blocks until a reader appears, so the awaited reply
         // also shows that the server did not get stuck.
         std::string f = dir_ + "/fifo";
         ::mkfifo(f.c_str(), 0600);
         return f;
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    replies_.clear();
    SetUp();
    TollvaneServer::Options o = Options();
    // Forces a failure so that there is one line to write; whether it lands in log_ shows if the
    // path was accepted.
    o.faultStep = "CreateVssBackupComponents";
    Start(o);
    std::string path = c.make();
    Send(1, pipe::kCmdOpenLog, pipe::EncodeLogPath(path));
    ASSERT_TRUE(Await(1));
    EXPECT_EQ(ReplyOf(1).first, pipe::kReplyLogOpened) << "answered whether or not it opened";
    Send(2, pipe::kCmdSnapshot, pipe::EncodeVolumeList({u"a"}));
    ASSERT_TRUE(Await(2));
    Stop();
    EXPECT_EQ(LogLines(log_).size(), c.written ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/absent.TXT"));
  }
}

TEST_F(ServerTest, NothingIsWrittenBeforeOpenLog) {
  TollvaneServer::Options o = Options();
  // The failure comes before any log is open, and opening one afterwards must not bring the lost
  // line back.
  o.faultStep = "StartSnapshotSet";
  Start(o);
  Send(1, pipe::kCmdSnapshot, pipe::EncodeVolumeList({u"a"}));
  ASSERT_TRUE(Await(1));
  OpenLogByFd(2);
  Stop();
  EXPECT_TRUE(LogLines(log_).empty());
}

}  // namespace
}  // namespace korv
