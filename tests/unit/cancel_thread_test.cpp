// SPDX-License-Identifier: GPL-3.0-or-later
// The clone run's threads, as the command line and the window program run them: the job on a
// worker thread while another thread refreshes the progress display (step counters, times,
// current path), writes log lines and cancels. Built and run under ThreadSanitizer too (label
// "threads").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/progress.h"
#include "engine/clstep.h"
#include "engine/currentpath.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"
#include "tests/support/logcapture.h"
#include "tests/unit/fault_rig.h"

namespace korv::test {
namespace {

// A log folder of its own, removed afterwards.
struct TempFolder {
  TempFolder() {
    char t[] = "/tmp/korv-threadsXXXXXX";
    path = ::mkdtemp(t) ? t : "";
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The log file as UTF-8 lines (it is UTF-16 LE with a byte-order mark, lines end in CR LF).
std::vector<std::string> ReadLog(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t p; (p = text.find(u"\r\n", start)) != std::u16string::npos; start = p + 2)
    lines.push_back(Utf16ToUtf8(text.substr(start, p - start)));
  if (start < text.size()) lines.push_back(Utf16ToUtf8(text.substr(start)) + "<unterminated>");
  return lines;
}

// Lines written at the same time from several threads arrive whole, each once, and every error
// line is counted.
TEST(Threads, LogLinesFromSeveralThreadsStayWhole) {
  TempFolder dir;
  ASSERT_FALSE(dir.path.empty());
  SetResultBaseFolder(dir.path);
  ASSERT_TRUE(OpenCloneLog());
  const std::string logPath = LogFilePath();
  constexpr int kThreads = 4, kLines = 1500;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        if (i % 3 == 0)
          LogErrorCode(Format("thread %i line %i", t, i), 1117);
        else if (i % 3 == 1)
          LogText(Format("thread %i line %i", t, i));
        else
          LogPathError(u"\\dir\\file", Format("thread %i line %i", t, i));
      }
    });
  // The display thread meanwhile swaps the observer, as the command line does at start and end.
  threads.emplace_back([&go] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
      SetLogObserver([](const std::u16string&, bool) {});
      SetLogObserver(nullptr);
    }
  });
  go.store(true);
  for (auto& th : threads) th.join();
  CloseCloneLog();
  EXPECT_EQ(ErrorCount.load(), kThreads * ((kLines + 2) / 3 + (kLines + 1) / 3));

  const std::regex form(
      R"((?:\d\d:\d\d:\d\d\.\d\d\d (\*\* thread (\d) line (\d+), Error\(1117\) The request could not be performed because of an I/O device error\.|thread (\d) line (\d+)|\*\* \[\\dir\\file\] -thread (\d) line (\d+)))?)");
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  int empty = 0;
  for (const std::string& line : ReadLog(logPath)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << "torn line: " << line;
    if (!m[1].matched) {
      ++empty;  // the line break that ends a system message text
      continue;
    }
    for (int g : {2, 4, 6})
      if (m[g].matched) ++seen[std::stoi(m[g])][std::stoi(m[g + 1])];
  }
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[t][i], 1) << t << " " << i;
  EXPECT_EQ(empty, kThreads * ((kLines + 2) / 3));
  DiscardCloneLog();
}

// The job runs on a worker; the main thread refreshes the progress display, and cancels once
// some data was read, logging "Clone Aborted" while the worker logs too. Wherever the cancel
// lands, the run ends as a cancelled run or as a whole clone.
TEST(Threads, WorkerRunWithProgressReaderAndCancel) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    JobRig rig(40960, {{PartContent::kRaw, 2048, 12000}, {PartContent::kFat16, 16384, 6144}, {PartContent::kNtfs, 24576, 8192}});
    rig.AddTarget(40960);
    rig.UseImage(true);
    LogCapture log;
    ASSERT_TRUE(rig.Build()) << log.Dump();
    Aborted.store(false);
    rig.root.StartStep();  // elapsed time counts from here, as on the command line
    SetRunRootStep(&rig.root);
    std::atomic<bool> done{false};
    bool result = false;
    std::thread worker([&] {
      result = rig.job->Run();
      if (!IsCancelled()) rig.job->WriteDetailsImage(rig.DetailsPath());
      done.store(true);
    });
    cli::ProgressDisplay progress(cli::ProgressMode::Plain, rig.root);
    // Cancel at a different depth of the run each round.
    const uint64_t cancelAfter = (round + 1) * (6ull << 20) / 4;
    bool cancelled = false;
    size_t paths = 0;
    while (!done.load()) {
      progress.Refresh();
      float percent = rig.root.GetPercent();
      uint32_t elapsed = 0, total = 0;
      rig.root.GetTimes(percent, elapsed, total);
      paths += CurrentPath().Get().size();
      if (!cancelled && rig.root.readDone.load() >= cancelAfter) {
        cancelled = true;
        rig.root.CancelStep();
        Aborted.store(true);
        LogErrorCode("Clone Aborted", 1223);
      }
      std::this_thread::yield();
    }
    worker.join();
    SetRunRootStep(nullptr);
    const MemDisk& t = *rig.targets[0];
    EXPECT_EQ(t.endWriteCalls, 1);
    EXPECT_TRUE(t.WritesInside(rig.AllowedWrites()));
    EXPECT_FALSE(FileExists(rig.DetailsPath()));
    if (result) {
      // Finished before the cancel was seen.
      EXPECT_TRUE(t.lastEndWriteSuccess);
      EXPECT_TRUE(FileExists(rig.ImagePath()));
    } else {
      EXPECT_TRUE(cancelled);
      EXPECT_FALSE(t.lastEndWriteSuccess);
      EXPECT_EQ(t.setLayoutCalls, 0);
      EXPECT_FALSE(FileExists(rig.ImagePath()));
    }
    for (const std::string& e : log.Errors()) EXPECT_NE(e.find("Error(1223)"), std::string::npos) << e;
    (void)paths;
  }
}

}  // namespace
}  // namespace korv::test
