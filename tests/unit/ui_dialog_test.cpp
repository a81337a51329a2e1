// SPDX-License-Identifier: GPL-3.0-or-later
// The message dialog: buttons, captions, places and answer per kind; keys and the window
// manager's close; the end-of-run kind; the system message box when the dialog cannot be built.
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "ui/tclimagecaptionbutton.h"
#include "ui/uistyle.h"
#include "ui/winmsgdialogfun.h"

namespace korv::ui {
namespace {

// Drives the message dialog through its free functions, such as Ask, ShowError and
// ShowRunEndMessage, and checks what it shows and answers. Those calls block in a modal event
// loop, so a test first queues a callback with WhenShown or AnswerBox and then makes the call; the
// callback inspects the open window and has to end it, or the call would not return. The dialog,
// the language tables and the forced-failure flag are shared by the process, so SetUp prepares
// them anew and TearDown clears the dialog and the flag. The last test builds its own dialog
// objects without the fixture.
class DialogTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MsgTables().CreateLanguageTables(LanguageResources("korvanthel"), "ENG"));
    // Cleared before the build: with the flag set CreateMessageDialog returns false, and the
    // assert below would end the test before its body.
    ForceMessageDialogFailure(false);
    ASSERT_TRUE(CreateMessageDialog(nullptr, DialogProgram::kMain));
  }
  void TearDown() override {
    DestroyMessageDialog();
    ForceMessageDialogFailure(false);
  }
  // Runs `act` once the modal dialog is up.
  static void WhenShown(std::function<void(tclMsgDialog*)> act) {
    // The zero timer fires once an event loop runs, which is the dialog's own loop, so WhenShown
    // has to come before the blocking call. A fatal assert in the lambda leaves the lambda, not
    // the test.
    QTimer::singleShot(0, [act] {
      tclMsgDialog* d = MessageDialog();
      ASSERT_TRUE(d && d->Window()->isVisible());
      act(d);
    });
  }
};

// One row per kind and way of closing. With two buttons the first stands at x 54 and the second at
// 169; with one, the first moves to 169 and the second is hidden. Escape, the cross and the window
// close refuse, even where OK is the sole button.
TEST_F(DialogTest, KindsTable) {
  enum Action { kFirst, kSecond, kCross, kEscape, kEnter, kWmClose };
  struct Case {
    MsgKind kind;
    const char *first, *second;  // second none: hidden
    int firstLeft;
    Action action;
    bool answer;
  };
  const Case cases[] = {
      {MsgKind::kAsk, "Yes", "No", 54, kFirst, true},
      {MsgKind::kAsk, "Yes", "No", 54, kSecond, false},
      {MsgKind::kAsk, "Yes", "No", 54, kCross, false},
      {MsgKind::kAsk, "Yes", "No", 54, kEscape, false},
      {MsgKind::kAsk, "Yes", "No", 54, kWmClose, false},
      {MsgKind::kAskOkCancel, "OK", "Cancel", 54, kFirst, true},
      {MsgKind::kAskOkCancel, "OK", "Cancel", 54, kSecond, false},
      {MsgKind::kError, "OK", nullptr, 169, kFirst, true},
      {MsgKind::kError, "OK", nullptr, 169, kEnter, true},
      {MsgKind::kInfo, "OK", nullptr, 169, kEscape, false},
      {MsgKind::kWarning, "OK", nullptr, 169, kCross, false},
      {MsgKind::kWarning, "OK", nullptr, 169, kEnter, true},
  };
  for (const Case& c : cases) {
    tclMsgDialog* d = MessageDialog();
    // Stale on purpose: the callback expects 0, so a call that showed the dialog without resetting
    // the result would be caught.
    d->result = 7;
    WhenShown([&c](tclMsgDialog* d) {
      EXPECT_EQ(d->Window()->size(), QSize(287, 173));
      EXPECT_TRUE(d->Window()->windowFlags() & Qt::FramelessWindowHint);
      EXPECT_TRUE(d->Window()->windowFlags() & Qt::WindowStaysOnTopHint);
      EXPECT_EQ(d->First()->Caption(), QString::fromLatin1(c.first));
      EXPECT_EQ(d->First()->pos(), QPoint(c.firstLeft, 140));
      EXPECT_EQ(d->Second()->isVisible(), c.second != nullptr);
      if (c.second) {
        EXPECT_EQ(d->Second()->Caption(), QString::fromLatin1(c.second));
        EXPECT_EQ(d->Second()->pos(), QPoint(169, 140));
      }
      EXPECT_EQ(d->Cross()->geometry(), QRect(260, 3, 22, 22));
      EXPECT_EQ(d->MessageLabel()->geometry(), QRect(28, 43, 231, 89));
      // Msg has already turned the stored two characters backslash and n into a real line feed,
      // and the label must hold that.
      EXPECT_EQ(d->MessageLabel()->text(), QStringLiteral("All data on the target disk will be overwritten, \nDo you want start clone ?"));
      EXPECT_EQ(d->CaptionLabel()->pos(), QPoint(11, 5));
      EXPECT_EQ(d->CaptionLabel()->text(), QString());  // the cloning program has no text 20056
      EXPECT_EQ(d->result, 0);
      // The action comes after the checks because it ends the modal loop and hides the window.
      switch (c.action) {
        case kFirst: QTest::mouseClick(d->First(), Qt::LeftButton); break;
        case kSecond: QTest::mouseClick(d->Second(), Qt::LeftButton); break;
        case kCross: QTest::mouseClick(d->Cross(), Qt::LeftButton); break;
        case kEscape: QTest::keyClick(d->Window(), Qt::Key_Escape); break;
        case kEnter: QTest::keyClick(d->Window(), Qt::Key_Return); break;
        case kWmClose: d->Window()->close(); break;
      }
    });
    bool answer = false;
    // Ask and AskOkCancel return their answer. The other calls return nothing, so the outcome is
    // read from the dialog's result field, where nonzero becomes true.
    switch (c.kind) {
      case MsgKind::kAsk: answer = Ask(Msg(20042)); break;
      case MsgKind::kAskOkCancel: answer = AskOkCancel(Msg(20042)); break;
      case MsgKind::kError: ShowError(Msg(20042)); answer = d->result; break;
      case MsgKind::kInfo: ShowInfo(Msg(20042)); answer = d->result; break;
      default: ShowWarning(Msg(20042)); answer = d->result; break;
    }
    EXPECT_EQ(answer, c.answer) << int(c.kind) << " action " << c.action;
    EXPECT_FALSE(d->Window()->isVisible());
  }
}

TEST_F(DialogTest, EnterDoesNothingWhenTwoButtonsAreShown) {
  WhenShown([](tclMsgDialog* d) {
    QTest::keyClick(d->Window(), Qt::Key_Return);
    // Still visible means Enter was ignored; the click that follows ends the loop and makes Ask
    // return true.
    EXPECT_TRUE(d->Window()->isVisible());
    QTest::mouseClick(d->First(), Qt::LeftButton);
  });
  EXPECT_TRUE(Ask(QStringLiteral("Are you sure you want to quit?")));
}

// Uses the same dialog for two kinds in a row to show that the layout is set anew per call: after
// Ask the first button stood at 54 reading Yes beside a visible second one, and ShowError has to
// undo all three.
TEST_F(DialogTest, ErrorAfterAskShowsOnlyOkAtTheRight) {
  WhenShown([](tclMsgDialog* d) { QTest::mouseClick(d->Second(), Qt::LeftButton); });
  EXPECT_FALSE(Ask(Msg(20040)));
  WhenShown([](tclMsgDialog* d) {
    EXPECT_FALSE(d->Second()->isVisible());
    EXPECT_EQ(d->First()->x(), 169);
    EXPECT_EQ(d->First()->Caption(), QStringLiteral("OK"));
    d->Accept();
  });
  ShowError(Msg(20071));
}

TEST_F(DialogTest, RunEndViewDetailKeepsTheDialogOpen) {
  int views = 0;
  const QString text = MsgFormat(20045, {std::u16string(u"/home/u/Desktop/Result")});
  EXPECT_EQ(text, QStringLiteral("Clone finished, there are error(s) during clone.\nThe details have been saved in the desktop folder \"/home/u/Desktop/Result\"."));
  WhenShown([&views](tclMsgDialog* d) {
    EXPECT_EQ(d->First()->Caption(), QStringLiteral("View detail"));
    EXPECT_EQ(d->Second()->Caption(), QStringLiteral("Close"));
    EXPECT_EQ(d->First()->x(), 54);
    // In this kind the first button calls the given function and leaves the window open, so two
    // clicks count two views; the second button then ends the loop.
    QTest::mouseClick(d->First(), Qt::LeftButton);
    QTest::mouseClick(d->First(), Qt::LeftButton);
    EXPECT_EQ(views, 2);
    EXPECT_TRUE(d->Window()->isVisible());
    QTest::mouseClick(d->Second(), Qt::LeftButton);
  });
  ShowRunEndMessage(text, false, [&views] { ++views; });
  EXPECT_EQ(views, 2);
  // Afterwards the first button accepts again.
  WhenShown([](tclMsgDialog* d) { QTest::mouseClick(d->First(), Qt::LeftButton); });
  // Ask has to drop the callback of the run-end message. If it were kept, this click would count a
  // third view and leave the window open.
  EXPECT_TRUE(Ask(Msg(20043)));
  EXPECT_EQ(views, 2);
}

TEST_F(DialogTest, NoTextNoDialog) {
  bool shown = false;
  QTimer guard;
  // If a call did open a modal window, its loop would run this timer, which notes the window and
  // closes it, so the test fails instead of hanging.
  guard.setInterval(50);
  QObject::connect(&guard, &QTimer::timeout, [&shown] {
    if (QWidget* m = QApplication::activeModalWidget()) shown = true, m->close();
  });
  guard.start();
  EXPECT_FALSE(Ask(QString()));
  ShowError(QString());
  ShowInfo(QString());
  ShowWarning(QString());
  ShowRunEndMessage(QString(), true, [] {});
  // Calls that return at once give the timer no loop to fire in. Waiting 60 ms, longer than its 50
  // ms interval, lets it look once for a window left open.
  QTest::qWait(60);
  EXPECT_FALSE(shown);
  EXPECT_FALSE(MessageDialog()->Window()->isVisible());
}

TEST_F(DialogTest, MaskIsShownWhileTheDialogIsOpen) {
  QWidget main;
  QWidget* mask = new QWidget(&main);
  // An explicit hide keeps the mask hidden when main.show() shows the other children. Main itself
  // must be visible, because isVisible() is false for a child of a hidden parent.
  mask->hide();
  main.show();
  SetDialogMask(mask);
  WhenShown([mask](tclMsgDialog* d) {
    EXPECT_TRUE(mask->isVisible());
    d->Refuse();
  });
  ShowInfo(Msg(20044));
  EXPECT_FALSE(mask->isVisible());
  // The mask belongs to main and is deleted with it when the test ends, so the shared pointer is
  // cleared first.
  SetDialogMask(nullptr);
}

TEST_F(DialogTest, SetupDialogCaptionReadsWarningInTheCurrentLanguage) {
  ASSERT_TRUE(MsgTables().CreateLanguageTables(LanguageResources("setup"), "CHT"));
  ASSERT_TRUE(CreateMessageDialog(nullptr, DialogProgram::kSetup));
  // Prepare fills the dialog without showing it, so no callback is needed. One two-button and one
  // single-button kind must both read the same caption.
  for (MsgKind kind : {MsgKind::kAsk, MsgKind::kError}) {
    MessageDialog()->Prepare(kind, Msg(20011));
    EXPECT_EQ(MessageDialog()->CaptionLabel()->text(), QStringLiteral("警告"));
    EXPECT_EQ(MessageDialog()->First()->size(), QSize(103, 20));
  }
  EXPECT_EQ(MessageDialog()->First()->CaptionColorOf(ButtonFace::kNormal), QColor(255, 51, 38));
}

// Plain copies of what the box showed, since the box is gone when the checks run. The defaults
// NoIcon and NoButton match no expected row, so a callback that did not run shows up as a failure.
struct BoxSeen {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString text, title;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Answers the next system message box with `answer` and records what it showed.
void AnswerBox(BoxSeen* seen, QMessageBox::StandardButton answer) {
  QTimer::singleShot(0, [seen, answer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    seen->icon = box->icon();
    seen->text = box->text();
    seen->title = box->windowTitle();
    seen->buttons = box->standardButtons();
    // defaultButton() gives the button widget; standardButton() maps it back to the enum value
    // that the table compares.
    seen->defaultButton = box->standardButton(box->defaultButton());
    // Clicking comes last, since it ends the box and no member of it should be read afterwards.
    box->button(answer)->click();
  });
}

// SetUp has already built a working dialog, so the null check also shows that a failed create does
// not leave the earlier one in use.
TEST_F(DialogTest, FallsBackToTheSystemMessageBox) {
  ForceMessageDialogFailure(true);
  EXPECT_FALSE(CreateMessageDialog(nullptr, DialogProgram::kMain));
  ASSERT_EQ(MessageDialog(), nullptr);
  struct Case {
    const char* what;
    std::function<bool()> call;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton, answer;
    bool result;
  };
  const QString q = Msg(20040);
  // Ask offers No as the default button. A finished run gives the warning icon and an aborted one
  // the critical icon, and their callbacks fail the test because a box with OK alone has no way to
  // view details. The false returned by the void calls is filler.
  const Case cases[] = {
      {"ask yes", [&] { return Ask(q); }, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::Yes, true},
      {"ask no", [&] { return Ask(q); }, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::No, false},
      {"error", [&] { ShowError(q); return false; }, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok, false},
      {"info", [&] { ShowInfo(q); return false; }, QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok, false},
      {"warning", [&] { ShowWarning(q); return false; }, QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok, false},
      {"run end", [&] { ShowRunEndMessage(q, false, [] { ADD_FAILURE(); }); return false; }, QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok, false},
      {"run aborted", [&] { ShowRunEndMessage(q, true, [] { ADD_FAILURE(); }); return false; }, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok, false},
  };
  for (const Case& c : cases) {
    BoxSeen seen;
    AnswerBox(&seen, c.answer);
    EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(seen.icon, c.icon) << c.what;
    EXPECT_EQ(seen.buttons, c.buttons) << c.what;
    EXPECT_EQ(seen.defaultButton, c.defaultButton) << c.what;
    EXPECT_EQ(seen.text, q) << c.what;
    EXPECT_EQ(seen.title, QStringLiteral("Korvanthel")) << c.what;
  }
  BoxSeen seen;
  AnswerBox(&seen, QMessageBox::Ok);
  ShowSystemError(2);
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  EXPECT_FALSE(seen.text.isEmpty());
  EXPECT_FALSE(seen.text.endsWith(QLatin1Char('\n')));
}

// Each attempt uses a fresh dialog, so nothing left by a failed Build can affect the next. The
// first lacks its background, the second a button picture.
TEST(MsgDialogBuild, FailsWithoutItsPictures) {
  tclMsgDialog d;
  MsgDialogStyle style = MainDialogStyle();
  style.background = 99999;
  EXPECT_FALSE(d.Build(style, QStringLiteral("Korvanthel"), nullptr));
  SetMissingPictureForTest(MainDialogStyle().button[0]);
  tclMsgDialog e;
  EXPECT_FALSE(e.Build(MainDialogStyle(), QStringLiteral("Korvanthel"), nullptr));
  // The missing picture is a shared setting, so it is reset before the last Build, whose success
  // shows that the earlier failures came from the pictures.
  SetMissingPictureForTest(0);
  tclMsgDialog f;
  EXPECT_TRUE(f.Build(MainDialogStyle(), QStringLiteral("Korvanthel"), nullptr));
}

}  // namespace
}  // namespace korv::ui
