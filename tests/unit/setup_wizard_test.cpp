// SPDX-License-Identifier: GPL-3.0-or-later
// The installer's and the uninstaller's wizards on the offscreen platform: the licence tick and
// the Install button, the installed-version question, the language combo, the licence fallback,
// and where a run's end leads.
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/registryfile.h"
#include "setup/installwizard.h"
#include "setup/uninstallwizard.h"
#include "ui/orukmsgdialogutil.h"
#include "ui/uistyle.h"
#include "ui/winmsgdialogfun.h"
#include "ui/winmsglistutil.h"

namespace korv::setup {
namespace {

using Button = WizardWindow::Button;

// Drives the installer's pages on a real window without installing anything. SetUp loads the
// English texts, builds the pages and the message dialog, and puts a recording stub in place of
// runInstall. A test then ticks the licence box, calls the same handlers the buttons and labels
// use, and reads back which page is current and what the stub saw. A question blocks inside
// Install, so its answer has to be queued beforehand.
class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables are reached through a free function and outlive a test. Rebuilding them here
    // undoes what an earlier test left, such as a set holding English alone.
    ui::MsgTables().CreateLanguageTables(ui::LanguageResources("setup"), "ENG");
    ASSERT_TRUE(pages.Initialize());
    ASSERT_TRUE(ui::CreateMessageDialog(&window, ui::DialogProgram::kSetup));
    // The stub reads `result` when it is called, not when it is set, so a test can choose the
    // outcome after SetUp. It notes the current page in the middle of the run, which is how the
    // progress page is caught.
    pages.runInstall = [this](const InstallOptions& o, SetupHooks& hooks) {
      ++runs;
      lastOptions = o;
      hooks.progress(45);
      seenPage = pages.Current();
      return result;
    };
    ASSERT_TRUE(pages.ShowPage(pages.start));
  }
  void TearDown() override {
    // The dialog was created on `window` and goes while that window still lives.
    ui::DestroyMessageDialog();
    window.onCloseRequest = nullptr;
  }
  // Answers the next question with Yes or No and remembers its text.
  void AnswerNextQuestion(bool yes) {
    // A zero timer fires once an event loop turns, which is inside the question's own loop while
    // Install waits. Queue it before calling Install; afterwards would be too late.
    QTimer::singleShot(0, [this, yes] {
      asked = ui::MessageDialog() && ui::MessageDialog()->Window()->isVisible();
      if (asked) question = ui::MessageDialog()->MessageLabel()->text();
      if (yes) ui::MessageDialog()->Accept();
      else ui::MessageDialog()->Refuse();
    });
  }
  bool InstallEnabled() const { return window.ButtonOf(Button::kMiddle)->isEnabled(); }

  WizardWindow window;
  // Declared after `window`, whose address it takes, so it is also destroyed before it.
  clInstallPageList pages{&window};
  int runs = 0;
  // What the stub returns: 0 leads to the final page, kCancelled back to the start page.
  int result = 0;
  bool asked = false;
  QString question;
  InstallOptions lastOptions;
  ui::clCustomPage* seenPage = nullptr;
};

TEST_F(WizardTest, InstallIsEnabledOnlyWhileTheLicenceIsTicked) {
  EXPECT_FALSE(InstallEnabled());
  pages.start->Install();  // refused while not ticked
  EXPECT_EQ(runs, 0);
  // Three clicks from an unticked box give 1, 0, 1. The last one leaves it ticked, which the page
  // change below relies on.
  for (int state : {1, 0, 1}) {
    pages.start->licenceBox->ClickBox();
    EXPECT_EQ(pages.start->licenceBox->State(), state);
    EXPECT_EQ(InstallEnabled(), state == 1);
  }
  // Leaving for the options page and back keeps the tick and the enabled button.
  ASSERT_TRUE(pages.ShowPage(pages.options));
  // isHidden reads the button's own state, whether or not the window itself is on screen.
  EXPECT_TRUE(window.ButtonOf(Button::kMiddle)->isHidden());
  ASSERT_TRUE(pages.ShowPage(pages.start));
  EXPECT_TRUE(InstallEnabled());
}

TEST_F(WizardTest, LicenceLabelShowsTheLicencePage) {
  // The handler is called directly, so no mouse event or event loop is needed.
  pages.start->licenceLabel->onClick();
  EXPECT_EQ(pages.Current(), pages.licence);
  EXPECT_EQ(window.ShownStep(), 0);
  EXPECT_EQ(window.TitleLabel()->text(), QStringLiteral("Licensing Agreement of Korvanthel"));
}

// One row of the table below. answerYes counts only in rows that expect a question, and result
// only in rows where the run starts.
struct RunCase {
  // Two decimal digits each for the lower parts: 10008 reads as 1.00.08 and 20103 as 2.01.03.
  int installedVersion;
  bool answerYes;
  int result;
  bool expectQuestion;
  int expectRuns;
  const char* expectPage;  // "start" or "final"
};

TEST_F(WizardTest, ProgressPageLeadsWhereTheRunEnds) {
  const RunCase cases[] = {
      {0, true, 0, false, 1, "final"},
      {10007, true, 0, false, 1, "final"},
      {10008, false, 0, true, 0, "start"},
      {10008, true, 0, true, 1, "final"},
      {0, true, kCancelled, false, 1, "start"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE("installed " + std::to_string(c.installedVersion) + " result " + std::to_string(c.result));
    // The rows share one fixture, so the counters are reset. seenPage and lastOptions are not, and
    // are checked only where a run is expected.
    runs = 0;
    asked = false;
    result = c.result;
    pages.installedVersion = [&c] { return c.installedVersion; };
    ASSERT_TRUE(pages.ShowPage(pages.start));
    // SetState gives a tick whatever the previous row left; a click would toggle it.
    pages.start->licenceBox->SetState(1);
    if (c.expectQuestion) AnswerNextQuestion(c.answerYes);
    pages.start->Install();
    EXPECT_EQ(asked, c.expectQuestion);
    EXPECT_EQ(runs, c.expectRuns);
    EXPECT_FALSE(pages.Busy());
    // The two pages have different types, so both branches are cast to their common base.
    EXPECT_EQ(pages.Current(), std::string(c.expectPage) == "final" ? static_cast<ui::clCustomPage*>(pages.final)
                                                                    : static_cast<ui::clCustomPage*>(pages.start));
    if (c.expectRuns) {
      EXPECT_EQ(seenPage, pages.progress);
      // The options nobody touched: the shortcut is on and the automatic launch off.
      EXPECT_TRUE(lastOptions.desktopShortcut);
      EXPECT_FALSE(lastOptions.autoLaunch);
    }
  }
}

// The installed version as the registry file holds it (read by the real ReadInstalledVersion):
// only a DWORD of 10008 or more asks; No leaves the start page without running.
TEST_F(WizardTest, VersionQuestionFollowsTheRegisteredValue) {
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/korv_wizard_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ::setenv("KORVANTHEL_ROOT", root.c_str(), 1);
  pages.installedVersion = ReadInstalledVersion;
  struct Case {
    const char* what;
    bool write;
    RegValue value;
    bool expectQuestion;
  };
  const Case cases[] = {
      {"absent", false, RegValue::Dword(0), false},
      {"10006", true, RegValue::Dword(10006), false},
      {"10007", true, RegValue::Dword(10007), false},
      {"10008", true, RegValue::Dword(10008), true},
      {"wrong type", true, RegValue::Sz("10008"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the value of the row before, so that "absent" really finds nothing and each row sees
    // only its own write.
    std::filesystem::remove_all(root + "/etc");
    if (c.write) {
      // The "wrong type" row stores the same digits as a string. It counts as no installed
      // version, so the install runs without asking.
      ASSERT_EQ(RegWriteValue(kProductKey, "Version", c.value), 0);
    }
    runs = 0;
    asked = false;
    question.clear();
    ASSERT_TRUE(pages.ShowPage(pages.start));
    pages.start->licenceBox->SetState(1);
    if (c.expectQuestion) AnswerNextQuestion(false);
    pages.start->Install();
    EXPECT_EQ(asked, c.expectQuestion);
    EXPECT_EQ(runs, c.expectQuestion ? 0 : 1);
    EXPECT_EQ(pages.Current(), c.expectQuestion ? static_cast<ui::clCustomPage*>(pages.start)
                                                : static_cast<ui::clCustomPage*>(pages.final));
    if (c.expectQuestion) {
      EXPECT_EQ(question, QStringLiteral("Korvanthel Version 1.00.08 is already installed. Do you want to replace Version 1.00.07 ?"));
    }
  }
  std::filesystem::remove_all(root);
  ::unsetenv("KORVANTHEL_ROOT");
}

// French passes the installed version first, then the product name, then this version.
TEST_F(WizardTest, FrenchVersionQuestionTakesItsOwnArgumentOrder) {
  ASSERT_TRUE(ui::SelectLanguage("FRA"));
  // Brings the pages that are already built over to the newly selected language.
  pages.ApplyTexts();
  pages.installedVersion = [] { return 20103; };
  pages.start->licenceBox->SetState(1);
  AnswerNextQuestion(false);
  pages.start->Install();
  ASSERT_TRUE(asked);
  EXPECT_EQ(runs, 0);
  const int have = question.indexOf(QStringLiteral("2.01.03"));
  const int product = question.indexOf(QStringLiteral("Korvanthel"));
  const int mine = question.indexOf(QStringLiteral("1.00.07"));
  // indexOf gives -1 for a missing text. With `have` at 0 or more and each later position greater,
  // the check proves both presence and order.
  EXPECT_TRUE(have >= 0 && product > have && mine > product) << question.toStdString();
  ASSERT_TRUE(ui::SelectLanguage("ENG"));
}

TEST_F(WizardTest, LanguageComboShowsOnlyWithSeveralLanguages) {
  EXPECT_FALSE(pages.start->languages->isHidden());
  EXPECT_FALSE(pages.start->languageLabel->isHidden());
  EXPECT_GT(pages.start->languages->List()->Count(), 1);
  // Only the English table carried.
  const auto all = ui::LanguageResources("setup");
  const int english = ui::FindLanguage("ENG")->resource;
  // The loader passes on the English resource and answers nullopt for other ids, which leaves
  // exactly one table.
  ui::MsgTables().CreateLanguageTables([&](int id) { return id == english ? all(id) : std::nullopt; }, "ENG");
  ASSERT_EQ(ui::MsgTables().Tables().size(), 1u);
  // The start page is left and shown again so that it decides about the combo from the reduced
  // tables.
  ASSERT_TRUE(pages.ShowPage(pages.options));
  ASSERT_TRUE(pages.ShowPage(pages.start));
  EXPECT_TRUE(pages.start->languages->isHidden());
  EXPECT_TRUE(pages.start->languageLabel->isHidden());
  EXPECT_FALSE(pages.start->licenceBox->isHidden());
}

QString ReadText(const char* path) {
  QFile f(QString::fromUtf8(path));
  // EXPECT, because ASSERT cannot be used in a function that returns a value. A file that fails to
  // open yields an empty text.
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
  return QString::fromUtf8(f.readAll());
}

// A language carrying its own licence shows it; every other language shows the English one.
TEST_F(WizardTest, LicenceFallsBackToEnglish) {
  const QString english = ReadText(SETUP_TEST_LICENCE);
  const QString chinese = ReadText(SETUP_TEST_LICENCE_CHT);
  // Without this, an unreadable licence file could compare equal to an empty fallback.
  ASSERT_TRUE(english.contains(QStringLiteral("GNU GENERAL PUBLIC LICENSE")));
  EXPECT_EQ(LicenceText("ENG"), english);
  EXPECT_EQ(LicenceText("CHT"), chinese);
  // An unknown code and the empty code fall back just as a language without its own licence does.
  for (const char* code : {"CHS", "JPN", "FRA", "SVE", "XYZ", ""}) EXPECT_EQ(LicenceText(code), english) << code;
  for (const auto& [code, text] : {std::pair{"CHT", chinese}, std::pair{"CHS", english}, std::pair{"DEU", english}}) {
    ASSERT_TRUE(ui::SelectLanguage(code));
    ASSERT_TRUE(pages.ShowPage(pages.licence));
    EXPECT_EQ(pages.licence->memo->toPlainText(), text) << code;
    ASSERT_TRUE(pages.ShowPage(pages.start));
  }
  ASSERT_TRUE(ui::SelectLanguage("ENG"));
}

// The stub presses Cancel from inside the run: the button's handler sets the flag, the stub reads
// it back through hooks.cancel and returns kCancelled, and the wizard goes back to the start page.
TEST_F(WizardTest, CancelButtonSetsTheFlagTheRunTests) {
  pages.runInstall = [this](const InstallOptions&, SetupHooks& hooks) {
    EXPECT_FALSE(window.ButtonOf(Button::kRight)->isHidden());
    EXPECT_EQ(window.ButtonOf(Button::kRight)->Caption(), ui::Msg(20005));
    window.ButtonOf(Button::kRight)->GetOnClick()(window.ButtonOf(Button::kRight));
    return hooks.cancel->load() ? kCancelled : 0;
  };
  // With 0 installed no question comes up, so no answer has to be queued.
  pages.installedVersion = [] { return 0; };
  pages.start->licenceBox->SetState(1);
  pages.options->desktopBox->SetState(0);
  pages.start->Install();
  EXPECT_EQ(pages.Current(), pages.start);
}

TEST(UninstallWizard, NoClosesAndYesRunsTheSteps) {
  ui::MsgTables().CreateLanguageTables(ui::LanguageResources("setup"), "CHT");
  WizardWindow window;
  clUninstallPageList pages(&window);
  ASSERT_TRUE(pages.Initialize());
  int runs = 0;
  pages.runUninstall = [&](SetupHooks& hooks) {
    ++runs;
    hooks.progress(63);
    return 0;
  };
  ASSERT_TRUE(pages.ShowPage(pages.start));
  // Shown for real, so that isVisible turning false at the end proves that the last button closed
  // the window.
  window.show();
  EXPECT_EQ(window.TitleLabel()->text(), ui::MsgFormat(20040, {std::u16string(u"Korvanthel")}));
  EXPECT_EQ(pages.start->question->text(), QString::fromUtf16(u"確定要解除安裝 Korvanthel 嗎？"));
  auto* yes = window.ButtonOf(Button::kMiddle);
  yes->GetOnClick()(yes);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(pages.finished);
  EXPECT_EQ(pages.Current(), pages.final);
  // On the final page the right button is the one that closes the wizard.
  auto* done = window.ButtonOf(Button::kRight);
  done->GetOnClick()(done);
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace korv::setup
