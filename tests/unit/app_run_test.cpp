// SPDX-License-Identifier: GPL-3.0-or-later
// The clone run control of the window program with a fake engine in place of the run sequence:
// phases in order on the run panel, the refresh cadence, cancel answered No and Yes with the log
// line, the end-of-run messages, a worker that cannot start, and the time and path rules with an
// injected clock and the path label's own font; the change notices queued by the event loop.
#include <QApplication>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "app/appscale.h"
#include "app/frmkorvanthel.h"
#include "app/runcontrol.h"
#include "app/runpanel.h"
#include "devices/changequeue.h"
#include "devices/cldevice.h"
#include "engine/clclonesourcedisk.h"
#include "engine/currentpath.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"
#include "tests/support/memdisk.h"
#include "ui/orukmsgdialogutil.h"
#include "ui/uistyle.h"
#include "ui/winmsgdialogfun.h"
#include "ui/winmsglistutil.h"

using namespace korv;
using namespace korv::app;

namespace {

std::unique_ptr<clDisk> FakeDisk(int number, uint64_t bytes) {
  DiskFacts f;
  f.name = "sd" + std::string(1, char('a' + number));
  f.devPath = "/nonexistent/" + f.name;
  f.kind = "disk";
  f.bus = kBusSata;
  f.transport = "sata";
  f.sizeBytes = bytes;
  f.model = "Model " + std::to_string(number);
  f.identity = "id-" + f.name;
  auto d = std::make_unique<clDisk>(f);
  d->SetNumber(number);
  return d;
}

std::string ReadLog(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::u16string text;
  for (size_t i = 2; i + 1 < raw.size(); i += 2)
    text.push_back(char16_t(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8)));
  return Utf16ToUtf8(text);
}

// Answers the message dialog each time it is shown, in order, and records each text.
class Answerer {
 public:
  explicit Answerer(std::deque<bool> answers) : answers_(std::move(answers)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      ui::tclMsgDialog* d = ui::MessageDialog();
      if (!d || !d->Window() || !d->Window()->isVisible() || answers_.empty()) return;
      texts.push_back(d->MessageLabel()->text());
      bool yes = answers_.front();
      answers_.pop_front();
      // The first button as a click: on the end-of-run message it is "View detail".
      if (yes)
        QTest::mouseClick(d->First(), Qt::LeftButton);
      else
        QTest::mouseClick(d->Second(), Qt::LeftButton);
    });
    timer_.start();
  }
  std::vector<QString> texts;

 private:
  std::deque<bool> answers_;
  QTimer timer_;
};

class AppRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::MsgTables().CreateLanguageTables(ui::LanguageResources("korvanthel"), "ENG");
    ui::SelectLanguage("ENG");
    SetUiScale(1.0);
    for (int n = 0; n < 3; ++n) {
      auto* d = static_cast<clDisk*>(disks_.Append(FakeDisk(n, uint64_t(100 + 10 * n) << 20)));
      offered_.OnDiskAdded(*d, false);
    }
    SelectionEnvironment env;
    env.freeBytes = [](const std::string&) { return uint64_t(1) << 40; };
    sel_ = std::make_unique<SelectionController>(offered_, env);
    form_ = std::make_unique<FormKorvanthel>(*sel_);
    form_->ApplyTexts();
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
    QTRY_VERIFY(sel_->Initialised());
    ASSERT_TRUE(ui::CreateMessageDialog(form_.get(), ui::DialogProgram::kMain));
    sel_->SelectSourceDisk(offered_.ByNumber(0));
    sel_->AddTarget(offered_.ByNumber(1));
    sel_->SetDataSize(uint64_t(10) << 20);
    ASSERT_EQ(0, sel_->Ready());
    dir_ = std::filesystem::temp_directory_path() / ("korv_app_run_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    SetResultBaseFolder(dir_.string());
    runner_ = std::make_unique<CloneRunner>(*form_, *sel_);
    // Ticks come from a fast timer here; the run panel reacts to their count, not their period.
    tickTimer_.setInterval(5);
    QObject::connect(&tickTimer_, &QTimer::timeout, [this] {
      if (!runner_->Running()) return;
      runner_->Tick();
      ++ticks_;
      cadenceOk_ = cadenceOk_ && runner_->refreshes == ticks_ / 8;
      onTick();
    });
    tickTimer_.start();
  }
  void TearDown() override {
    tickTimer_.stop();
    runner_.reset();
    ui::DestroyMessageDialog();
    form_.reset();
    SetResultBaseFolder("");
    std::filesystem::remove_all(dir_);
  }

  clDeviceList disks_{DeviceKind::Disk};
  clFunDiskList offered_;
  std::unique_ptr<SelectionController> sel_;
  std::unique_ptr<FormKorvanthel> form_;
  std::unique_ptr<CloneRunner> runner_;
  std::filesystem::path dir_;
  QTimer tickTimer_;
  int ticks_ = 0;
  bool cadenceOk_ = true;
  std::function<void()> onTick = [] {};
};

// A fake engine: the sequence's frame (log, root step, phases, job end, report, log closed) with
// waits that the test releases.
struct FakeEngine {
  std::atomic<int> release{0};  // the phase the window has shown
  std::function<void(clStep&)> copy = [](clStep&) {};
  bool logError = false;
  std::atomic<bool> reported{false};
  RunResult operator()(RunControl& c) {
    RunResult r;
    c.OnPhase(kPhasePrepare);
    if (!OpenCloneLog()) return r;
    r.logOpened = true;
    LogText("Clone Prepare");
    c.OnLogOpened();
    clStep root;
    root.StartStep();
    SetRunRootStep(&root);
    c.OnRootStep(&root);
    auto waitShown = [this](int phase) {
      for (int i = 0; i < 2000 && release.load() < phase; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    waitShown(kPhasePrepare);
    c.OnPhase(kPhaseSnapshot);
    waitShown(kPhaseSnapshot);
    c.OnPhase(kPhaseCopy);
    copy(root);
    if (logError) LogError("Read sector fail");
    if (!IsCancelled()) {
      // The details image receives what the source proxy reads: 8 sectors before the panel shows
      // the phase.
      test::MemDisk disk(64);
      clCloneSourceDisk proxy(&disk);
      proxy.AttachMirror(std::make_unique<test::MemDisk>(64));
      std::vector<uint8_t> sectors(8 * 512);
      proxy.ReadSectors(sectors.data(), 0, 8);
      c.OnPhase(kPhaseDetails);
      waitShown(kPhaseDetails);
    }
    c.OnJobEnd();
    if (ErrorCount.load() > 0) {
      reported = true;
      c.OnReport();
    }
    c.OnRootStep(nullptr);
    SetRunRootStep(nullptr);
    r.cancelled = Aborted.load();
    r.errors = ErrorCount.load();
    CloseCloneLog();
    return r;
  }
};

}  // namespace

TEST_F(AppRun, PhasesInOrderAtTheRefreshCadenceThenCompleted) {
  auto engine = std::make_shared<FakeEngine>();
  engine->copy = [&](clStep& root) {
    root.AddReadTotal(1000);
    CurrentPath().SetLength(CurrentPath().Seed('C'));
    CurrentPath().AppendAt(CurrentPath().Length(), u"Windows\\notepad.exe");
    root.AddReadDone(400);
    for (int i = 0; i < 2000 && engine->release.load() < kPhaseCopy; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    root.AddReadDone(600);
  };
  std::vector<std::pair<int, QString>> seen;  // phase, the line the panel showed
  int lastRefresh = 0;
  onTick = [&] {
    if (runner_->refreshes == lastRefresh) return;
    lastRefresh = runner_->refreshes;
    RunPanel& p = *form_->Run();
    const int phase = runner_->Phase();
    seen.emplace_back(phase, phase == kPhaseCopy ? p.PathLabel()->text() : p.StepLabel()->text());
    if (phase == kPhaseCopy) {
      EXPECT_NEAR(40.0, p.Bar()->Position(), 0.01);
    }
    engine->release.store(phase);
  };
  runner_->sequenceOverride = [engine](RunControl& c) { return (*engine)(c); };
  Answerer answers({true, true});  // the overwrite question, then "Clone completed."
  runner_->StartClicked();
  ASSERT_EQ(2u, answers.texts.size());
  EXPECT_EQ(ui::Msg(20042), answers.texts[0]);
  EXPECT_EQ(ui::Msg(20044), answers.texts[1]);
  EXPECT_EQ(kMsgCompleted, runner_->lastMessage);
  EXPECT_TRUE(cadenceOk_) << "a refresh on every 8th tick";
  EXPECT_GE(ticks_, 32);
  // Each phase shown, in order (a phase may be shown on more than one refresh).
  std::vector<std::pair<int, QString>> distinct;
  for (auto& s : seen)
    if (distinct.empty() || distinct.back() != s) distinct.push_back(s);
  ASSERT_EQ(4u, distinct.size());
  EXPECT_EQ(std::make_pair(int(kPhasePrepare), QStringLiteral("Prepare")), distinct[0]);
  EXPECT_EQ(std::make_pair(int(kPhaseSnapshot), QStringLiteral("Create snapshot")), distinct[1]);
  EXPECT_EQ(std::make_pair(int(kPhaseCopy), QStringLiteral("C:\\Windows\\notepad.exe")), distinct[2]);
  EXPECT_EQ(std::make_pair(int(kPhaseDetails), QStringLiteral("Making details file (4,096)")), distinct[3]);
  // A clean run leaves neither log nor folder; the panel is hidden and Start back.
  EXPECT_FALSE(engine->reported);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  EXPECT_FALSE(form_->Run()->Cover()->isVisible());
  EXPECT_FALSE(form_->Run()->CancelButton()->isVisible());
  EXPECT_TRUE(form_->StartButton()->isVisible());
  EXPECT_FALSE(runner_->Running());
  EXPECT_EQ(kPhaseIdle, runner_->Phase());
  EXPECT_FALSE(sel_->Running());
}

TEST_F(AppRun, OverwriteQuestionNoStartsNothing) {
  bool ran = false;
  runner_->sequenceOverride = [&](RunControl&) {
    ran = true;
    return RunResult();
  };
  Answerer answers({false});
  runner_->StartClicked();
  EXPECT_FALSE(ran);
  EXPECT_EQ(0, runner_->lastMessage);
  // A target that is only an image file is not asked about.
  sel_->RemoveTarget(0);
  sel_->SetTargetImage((dir_ / "t.NDM").string());
  Answerer done({true});
  runner_->StartClicked();
  EXPECT_TRUE(ran);
  ASSERT_EQ(1u, done.texts.size());
  EXPECT_EQ(ui::Msg(20044), done.texts[0]);
}

TEST_F(AppRun, CancelNoGoesOnYesAbortsWithTheLogLine) {
  auto engine = std::make_shared<FakeEngine>();
  std::atomic<bool> inCopy{false};
  engine->copy = [&](clStep& root) {
    root.AddReadTotal(1000);
    inCopy = true;
    for (int i = 0; i < 4000 && !IsCancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)root;
  };
  onTick = [&] { engine->release.store(runner_->Phase()); };
  runner_->sequenceOverride = [engine](RunControl& c) { return (*engine)(c); };
  // Yes to the overwrite question; No, then Yes to the cancel question; Close on the end message.
  Answerer answers({true, false, true, false});
  bool enabledAfterNo = false, stillRunningAfterNo = false, disabledAfterYes = false;
  QTimer clicker;
  int clicks = 0;
  clicker.setInterval(20);
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    if (!inCopy || !runner_->Running()) return;
    if (clicks == 0) {
      ++clicks;
      runner_->CancelClicked();  // answered No
      enabledAfterNo = form_->Run()->CancelButton()->isEnabled();
      stillRunningAfterNo = runner_->Running() && !IsCancelled();
    } else if (clicks == 1) {
      ++clicks;
      runner_->CancelClicked();  // answered Yes
      disabledAfterYes = !form_->Run()->CancelButton()->isEnabled();
    }
  });
  clicker.start();
  runner_->StartClicked();
  clicker.stop();
  ASSERT_EQ(4u, answers.texts.size());
  EXPECT_EQ(ui::Msg(20043), answers.texts[1]);
  EXPECT_EQ(ui::Msg(20043), answers.texts[2]);
  EXPECT_TRUE(enabledAfterNo);
  EXPECT_TRUE(stillRunningAfterNo);
  EXPECT_TRUE(disabledAfterYes);
  EXPECT_EQ(kMsgAborted, runner_->lastMessage);
  const QString folder = QString::fromStdString(ResultFolderPath());
  EXPECT_TRUE(answers.texts[3].startsWith(QStringLiteral("Clone aborted!")));
  EXPECT_TRUE(answers.texts[3].contains(folder)) << answers.texts[3].toStdString();
  EXPECT_TRUE(engine->reported);
  const std::string log = ReadLog(LogFilePath());
  EXPECT_NE(std::string::npos, log.find("** Clone Aborted, Error(1223) ")) << log;
  EXPECT_EQ(std::string::npos, log.find("Clone Aborted", log.find("Clone Aborted") + 1)) << "logged once";
  // A cancel after the run has ended does nothing.
  EXPECT_FALSE(runner_->CancelClone());
}

TEST_F(AppRun, ErrorsEndWithTheFolderAndViewDetailOpensTheLog) {
  auto engine = std::make_shared<FakeEngine>();
  engine->logError = true;
  onTick = [&] { engine->release.store(runner_->Phase()); };
  runner_->sequenceOverride = [engine](RunControl& c) { return (*engine)(c); };
  std::vector<std::string> opened;
  runner_->openLog = [&](const std::string& p) { opened.push_back(p); };
  // Yes; then "View detail" (the dialog stays) and Close.
  Answerer answers({true, true, false});
  runner_->StartClicked();
  ASSERT_EQ(3u, answers.texts.size());
  EXPECT_EQ(kMsgFinishedWithErrors, runner_->lastMessage);
  EXPECT_EQ(answers.texts[1], answers.texts[2]) << "the dialog stays open after View detail";
  EXPECT_TRUE(answers.texts[1].startsWith(QStringLiteral("Clone finished, there are error(s)")));
  ASSERT_EQ(1u, opened.size());
  EXPECT_EQ(LogFilePath(), opened[0]);
  EXPECT_TRUE(std::filesystem::exists(LogFilePath()));
  EXPECT_TRUE(std::filesystem::exists(DeviceInfoPath()));
}

TEST_F(AppRun, AWorkerThatCannotStartIsAnErrorLineAnd20045) {
  runner_->sequenceOverride = [](RunControl&) { return RunResult(); };
  runner_->startThread = [](std::function<void()>) { return false; };
  Answerer answers({true, false});
  runner_->StartClicked();
  EXPECT_EQ(kMsgFinishedWithErrors, runner_->lastMessage);
  EXPECT_GT(ErrorCount.load(), 0);
  EXPECT_FALSE(runner_->Running());
  EXPECT_TRUE(form_->StartButton()->isVisible());
}

// The time rules with an injected clock: elapsed from the monotonic clock, the estimates from the
// root step's percent and times.
TEST(AppRunTimes, ElapsedRemainingAndCompletion) {
  EXPECT_EQ(QString(), ElapsedText(0));
  EXPECT_EQ(QStringLiteral("00:00:01"), ElapsedText(1));
  EXPECT_EQ(QStringLiteral("01:01:01"), ElapsedText(3661));
  EXPECT_EQ(QStringLiteral("25:00:00"), ElapsedText(90000));  // a run longer than a day
  struct Row {
    int start, offset;
    float percent;
    uint32_t elapsed, total;
    const char* remaining;
    const char* completion;
  } rows[] = {
      {3600, 10, 0.0f, 0, 0, "", "01:00:10"},                 // nothing known yet: remaining empty
      {3600, 10, 50.0f, 60, 120, "00:01:00", "01:02:10"},     // half way
      {3600, 10, 100.0f, 300, 300, "00:00:00", "01:05:10"},   // done
      {86000, 100, 25.0f, 100, 400, "00:05:00", "00:01:40"},  // completion past midnight wraps
      {86399, 0, 10.0f, 3600, 36000, "09:00:00", "09:59:59"},
  };
  for (const Row& r : rows) {
    QString remaining, completion;
    CopyEstimates(r.start, r.offset, r.percent, r.elapsed, r.total, remaining, completion);
    EXPECT_EQ(QString::fromLatin1(r.remaining), remaining) << r.start << " " << r.percent;
    EXPECT_EQ(QString::fromLatin1(r.completion), completion) << r.start << " " << r.percent;
  }
}

TEST_F(AppRun, ElapsedFollowsTheMonotonicClockAcrossMidnight) {
  // The wall clock says 23:59:58 at the start and then jumps back past midnight; the elapsed time
  // comes from the monotonic clock only.
  std::atomic<int64_t> mono{1000000};
  std::atomic<int> wall{86398};
  runner_->clock.monotonicMs = [&] { return mono.load(); };
  runner_->clock.secondOfDay = [&] { return wall.load(); };
  auto engine = std::make_shared<FakeEngine>();
  std::vector<QString> elapsed;
  QString start;
  onTick = [&] {
    if (runner_->refreshes == 0 || ticks_ % 8 != 0) return;
    elapsed.push_back(form_->Run()->ElapsedValue()->text());
    start = form_->Run()->StartValue()->text();
    mono += 5000;
    wall = (wall + 5) % 86400;
    if (elapsed.size() >= 3) engine->release.store(kPhaseDetails);
  };
  runner_->sequenceOverride = [engine](RunControl& c) { return (*engine)(c); };
  Answerer answers({true, true});
  runner_->StartClicked();
  EXPECT_EQ(QStringLiteral("23:59:58"), start);
  ASSERT_GE(elapsed.size(), 3u);
  EXPECT_EQ(QString(), elapsed[0]);  // 0 seconds: empty
  EXPECT_EQ(QStringLiteral("00:00:05"), elapsed[1]);
  EXPECT_EQ(QStringLiteral("00:00:10"), elapsed[2]);
}

TEST(AppRunPath, ShorteningTable) {
  struct Row {
    const char* path;
    int keep;
    const char* result;  // nullptr: not possible
  } rows[] = {
      {"C:\\Windows\\System32\\drivers\\etc\\hosts", 3, "C:\\Windows\\...\\hosts"},
      {"C:\\Windows\\System32\\drivers\\etc\\hosts", 2, "C:\\...\\hosts"},
      {"C:\\hosts", 2, nullptr},          // the only backslash at position 2
      {"C:\\hosts", 3, nullptr},          // no backslash at or after 3
      {"hosts", 2, nullptr},              // no backslash
      {"C:\\Windows\\hosts", 3, nullptr}, // first after 3 is the last
      {"C:\\Windows\\hosts", 2, "C:\\...\\hosts"},
  };
  for (const Row& r : rows) {
    QString out;
    bool ok = ShortenDisplayPath(QString::fromLatin1(r.path), r.keep, out);
    EXPECT_EQ(r.result != nullptr, ok) << r.path << " " << r.keep;
    if (r.result) {
      EXPECT_EQ(QString::fromLatin1(r.result), out);
    }
  }
}

TEST_F(AppRun, PathFitsTheLabelMeasuredWithItsFont) {
  RunPanel& p = *form_->Run();
  const QString full = QStringLiteral("C:\\Windows\\System32\\drivers\\etc\\hosts");
  const QString keep3 = QStringLiteral("C:\\Windows\\...\\hosts");
  const QString keep2 = QStringLiteral("C:\\...\\hosts");
  auto measure = [&](const QString& t) { return p.Measure(t); };
  const int wFull = p.Measure(full);
  // The measuring label has the path label's font (its size hint rounds up by at most a pixel).
  EXPECT_NEAR(QFontMetrics(p.PathLabel()->font()).horizontalAdvance(full), wFull, 1);
  const int w3 = p.Measure(keep3);
  EXPECT_EQ(full, FitPathToWidth(full, wFull, measure));
  EXPECT_EQ(keep3, FitPathToWidth(full, wFull - 1, measure));
  EXPECT_EQ(keep3, FitPathToWidth(full, w3, measure));
  EXPECT_EQ(keep2, FitPathToWidth(full, w3 - 1, measure));
  EXPECT_EQ(keep2, FitPathToWidth(full, 1, measure));  // keep 2 is shown without measuring
  EXPECT_EQ(QStringLiteral("C:\\hosts"), FitPathToWidth(QStringLiteral("C:\\hosts"), 1, measure));
  // In the 721-pixel label a long path is shortened.
  QString deep = QStringLiteral("C:\\Users");
  for (int i = 0; i < 40; ++i) deep += QStringLiteral("\\Folder%1").arg(i);
  deep += QStringLiteral("\\file.txt");
  p.SetPath(deep);
  EXPECT_EQ(RunPanel::kPathWidth, p.PathLabel()->width());
  EXPECT_EQ(QStringLiteral("C:\\Users\\...\\file.txt"), p.PathLabel()->text());
}

// The change notices reach the registry through the event loop: a readable descriptor only queues
// the events, the next tick acts on them.
namespace {
class PipeSource : public clDeviceEventSource {
 public:
  PipeSource() { EXPECT_EQ(0, ::pipe(fds_)); }
  ~PipeSource() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Drain(std::vector<DeviceEvent>& out, bool& lost) override {
    lost = false;
    char c;
    while (pending_ > 0 && ::read(fds_[0], &c, 1) == 1) {
      --pending_;
      DeviceEvent e;
      e.action = DeviceEvent::Action::Add;
      e.subsystem = "block";
      e.kernelName = "sdz";
      e.devType = "disk";
      out.push_back(e);
    }
  }
  int Fd() const override { return fds_[0]; }
  void Arrive() {
    ++pending_;
    EXPECT_EQ(1, ::write(fds_[1], "x", 1));
  }

 private:
  int fds_[2] = {-1, -1};
  int pending_ = 0;
};
}  // namespace

TEST(AppRunDevices, NotifierQueuesTheTickActs) {
  DeviceRegistry registry;
  clDeviceList list{DeviceKind::Disk};
  int scans = 0;
  registry.RegisterDeviceList(&list, [&](clDeviceList&) { ++scans; });
  auto source = std::make_unique<PipeSource>();
  PipeSource* pipe = source.get();
  registry.SetEventSource(std::move(source));
  ASSERT_GE(registry.EventFd(), 0);
  QSocketNotifier notifier(registry.EventFd(), QSocketNotifier::Read);
  int wakes = 0;
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    ++wakes;
    registry.QueueEvents();
  });
  pipe->Arrive();
  QTRY_COMPARE(wakes, 1);
  EXPECT_EQ(1u, registry.QueuedEvents());
  EXPECT_FALSE(registry.RescanPending()) << "nothing is acted on outside a tick";
  registry.PollDevices([](clDevice&) {});
  EXPECT_EQ(0u, registry.QueuedEvents());
  EXPECT_TRUE(registry.RescanPending());
  EXPECT_EQ(0, scans);
}
