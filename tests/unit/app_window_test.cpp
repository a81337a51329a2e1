// SPDX-License-Identifier: GPL-3.0-or-later
// The cloning program's windows on the offscreen platform: every element of the main window at
// its place, the status line, the close query, the source and target windows and the language
// window.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

#include "app/appscale.h"
#include "app/clmainpagelist.h"
#include "app/formselectors.h"
#include "app/formsettingsutil.h"
#include "app/frmkorvanthel.h"
#include "devices/cldevice.h"
#include "ui/orukmsgdialogutil.h"
#include "ui/uistyle.h"
#include "ui/winmsgdialogfun.h"
#include "ui/winmsglistutil.h"

using namespace korv;
using namespace korv::app;

namespace {

// Drives the main, source, target and language windows through their real widgets, over fake disks
// whose device paths do not exist. The AppWindow fixture joins a SelectionController to the main
// form with three callbacks, so a change in the selection repaints the form. Tests change the
// selection and read the widgets, or use the widgets and read the selection. Calls that block in a
// dialog are answered by a timer queued beforehand. Language, interface scale and message dialog
// are shared by the whole process, so tests put them back or destroy them.
std::unique_ptr<clDisk> FakeDisk(int number, uint64_t bytes, bool system = false) {
  DiskFacts f;
  f.name = "sd" + std::string(1, char('a' + number));
  f.devPath = "/nonexistent/" + f.name;
  f.kind = "disk";
  f.bus = kBusSata;
  f.transport = "sata";
  f.sizeBytes = bytes;
  f.model = "Model " + std::to_string(number);
  f.identity = "id-" + f.name;
  (void)system;
  auto d = std::make_unique<clDisk>(f);
  d->SetNumber(number);
  return d;
}

class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables and the language have to be in place before ApplyTexts fills the form's captions.
    ui::MsgTables().CreateLanguageTables(ui::LanguageResources("korvanthel"), "ENG");
    ui::SelectLanguage("ENG");
    SetUiScale(1.0);
    for (int n = 0; n < 4; ++n) {
      // The list takes ownership and hands back a base pointer; the cast holds because FakeDisk
      // makes nothing but clDisk. Disk n has 100 + 10n MiB, so disk 2 has 120 MiB.
      auto* d = static_cast<clDisk*>(disks_.Append(FakeDisk(n, uint64_t(100 + 10 * n) << 20)));
      offered_.OnDiskAdded(*d, n == 0);
    }
    SelectionEnvironment env;
    // Every folder reports 1 TiB free, far more than any of the fake disks holds.
    env.freeBytes = [](const std::string&) { return uint64_t(1) << 40; };
    sel_ = std::make_unique<SelectionController>(offered_, env);
    form_ = std::make_unique<FormKorvanthel>(*sel_);
    sel_->onStatusChanged = [this] { form_->UpdateStatus(); };
    sel_->onTargetsChanged = [this] { form_->RefreshTargets(); };
    sel_->onSourceChanged = [this] { form_->RefreshSource(); };
    form_->ApplyTexts();
  }
  void ShowAndWait() {
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
    // Nothing in these tests calls SetInitialised; showing the form leads to it. The macro keeps
    // events running until it has happened, and before that the status line stays empty.
    QTRY_VERIFY(sel_->Initialised());
  }
  // The order of these four members matters. They are destroyed from the bottom up, so the form
  // goes before the selection it refers to, and the selection before the lists of disks.
  clDeviceList disks_{DeviceKind::Disk};
  clFunDiskList offered_;
  std::unique_ptr<SelectionController> sel_;
  std::unique_ptr<FormKorvanthel> form_;
};

QRect Geo(QWidget* top, const char* name) {
  QWidget* w = top->findChild<QWidget*>(QString::fromLatin1(name));
  // A missing widget gives a rectangle that matches no expected place, so the test reports the
  // name instead of crashing.
  if (!w) return QRect(-1, -1, -1, -1);
  return QRect(w->mapTo(top, QPoint(0, 0)), w->size());
}

TEST_F(AppWindow, EveryElementAtItsPlace) {
  EXPECT_TRUE(form_->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(QSize(800, 800), form_->size());
  EXPECT_EQ(QColor(Qt::black), form_->palette().color(QPalette::Window));
  // Places are in form coordinates at scale 1.0, which SetUp sets. The three target rows are 48
  // high and follow without gaps at 272, 320 and 368.
  const std::map<std::string, QRect> places = {
      {"header", {0, 0, 800, 800}},
      {"dragArea", {0, 0, 800, 56}},
      {"exitButton", {770, 3, 22, 22}},
      {"settingsButton", {740, 3, 22, 22}},
      {"sourceIcon", {62, 118, 48, 48}},
      {"selectButton", {634, 130, 100, 26}},
      {"statusSquare", {120, 140, 8, 8}},
      {"addButton", {634, 236, 100, 26}},
      {"targetItem0", {62, 272, 680, 48}},
      {"targetItem1", {62, 320, 680, 48}},
      {"targetItem2", {62, 368, 680, 48}},
      {"targetItem1Icon", {62, 320, 48, 48}},
      {"targetItem1Remove", {62 + 654, 320 + 3, 26, 26}},
      {"startButton", {660, 700, 100, 26}},
      {"mask", {0, 0, 800, 800}},
  };
  for (const auto& [name, rect] : places) EXPECT_EQ(rect, Geo(form_.get(), name.c_str())) << name;
  // Labels size themselves; their corners are fixed.
  const std::map<std::string, QPoint> corners = {
      {"versionLabel", {660, 782}}, {"sourceCaption", {40, 80}}, {"sourceText", {120, 120}},
      {"statusText", {136, 136}},   {"targetCaption", {40, 196}}, {"targetItem2Text", {62 + 48, 368 + 8}},
  };
  for (const auto& [name, corner] : corners) EXPECT_EQ(corner, Geo(form_.get(), name.c_str()).topLeft()) << name;
  EXPECT_EQ(QStringLiteral("Exit"), form_->findChild<ui::TclImageButton*>("exitButton")->Caption());
  EXPECT_EQ(QStringLiteral("Settings"), form_->findChild<ui::TclImageButton*>("settingsButton")->Caption());
  EXPECT_EQ(QStringLiteral("Ver 1.00.07"), form_->findChild<QLabel*>("versionLabel")->text());
}

TEST(AppScale, OneFactorForSmallWorkAreas) {
  EXPECT_DOUBLE_EQ(1.0, ScaleForWorkArea(QSize(1920, 1040)));
  // The height decides: 600 / 800 is 0.75, while the width would allow 1024 / 800 = 1.28. The
  // larger area above stays at 1.0, so windows are never enlarged there.
  EXPECT_DOUBLE_EQ(0.75, ScaleForWorkArea(QSize(1024, 600)));
  EXPECT_EQ(QPoint(560, 120), CentreOn(QRect(0, 0, 1920, 1040), QSize(800, 800)));
  // Across, (1024 - 800) / 2 is 112. Down, 30 + (570 - 800) / 2 would be -85, above the work area,
  // so the top edge 30 is used.
  EXPECT_EQ(QPoint(112, 30), CentreOn(QRect(0, 30, 1024, 570), QSize(800, 800))) << "top clamped into the work area";
  SetUiScale(0.75);
  // All four values are scaled: 660 becomes 495, 700 becomes 525, 100 becomes 75, and 26 gives
  // 19.5, which is rounded up to 20.
  EXPECT_EQ(QRect(495, 525, 75, 20), Sc(QRect(660, 700, 100, 26)));
  // The scale is global, so later tests would get smaller windows without this.
  SetUiScale(1.0);
}

TEST_F(AppWindow, StatusLineFollowsTheSelection) {
  sel_->SelectSourceDisk(offered_.ByNumber(0));
  EXPECT_TRUE(form_->StatusText()->text().isEmpty()) << "nothing before the first show";
  ShowAndWait();
  EXPECT_EQ(ui::Msg(kMsgNoTarget), form_->StatusText()->text());
  EXPECT_FALSE(form_->StatusIsGreen());
  EXPECT_FALSE(form_->StartButton()->isEnabled());
  sel_->AddTarget(offered_.ByNumber(2));
  sel_->CompactTargets();
  // 50 MiB fits on disk 2 with its 120 MiB, so the last condition for the ready state is met.
  sel_->SetDataSize(uint64_t(50) << 20);
  EXPECT_EQ(ui::Msg(kMsgReady), form_->StatusText()->text());
  EXPECT_TRUE(form_->StatusIsGreen());
  EXPECT_TRUE(form_->StartButton()->isEnabled());
  EXPECT_EQ(QColor(40, 200, 70), form_->StatusSquare()->palette().color(QPalette::Window));
  // Row 0 of the form belongs to the target image, so row 1 shows slot 0 of the selection.
  EXPECT_TRUE(form_->TargetItem(1)->Text().startsWith(QStringLiteral("Disk 2 - ")));
  // The remove button of the disk item empties the slot.
  QTest::mouseClick(form_->TargetItem(1)->RemoveButton(), Qt::LeftButton);
  EXPECT_EQ(nullptr, sel_->Group().targets[0]);
  EXPECT_TRUE(form_->TargetItem(1)->Text().isEmpty());
  EXPECT_EQ(ui::Msg(kMsgNoTarget), form_->StatusText()->text());
  form_->isRunning = [] { return false; };
}

TEST_F(AppWindow, CloseQuery) {
  ShowAndWait();
  ASSERT_TRUE(ui::CreateMessageDialog(form_.get(), ui::DialogProgram::kMain));
  ui::tclMsgDialog* dlg = ui::MessageDialog();
  // During a run: a warning and the window stays.
  form_->isRunning = [] { return true; };
  QString shown;
  // Queued before close(), which does not return until the dialog is answered. The timer fires
  // inside the dialog's own event loop, notes the text and refuses.
  QTimer::singleShot(50, [&] {
    shown = dlg->MessageLabel()->text();
    dlg->Refuse();
  });
  EXPECT_FALSE(form_->close());
  EXPECT_EQ(ui::Msg(20041), shown);
  EXPECT_TRUE(form_->isVisible());
  // Otherwise the question; "No" keeps the window.
  form_->isRunning = [] { return false; };
  QTimer::singleShot(50, [&] {
    shown = dlg->MessageLabel()->text();
    dlg->Refuse();
  });
  EXPECT_FALSE(form_->close());
  EXPECT_EQ(ui::Msg(20040), shown);
  // The dialog was created with the form as parent and is shared, so it is taken down while the
  // form still exists.
  ui::DestroyMessageDialog();
}

TEST_F(AppWindow, TargetWindowModesAndOk) {
  sel_->SelectSourceDisk(offered_.ByNumber(0));
  ShowAndWait();
  FormTargetSelector w(*sel_, {}, form_.get());
  w.ApplyTexts();
  w.Fill();
  EXPECT_EQ(QSize(600, 460), w.size());
  // Box i stands for the i-th offered disk, so with the source left out box 0 is disk 1 and box 1
  // is disk 2.
  EXPECT_EQ(3u, w.Offered().size()) << "disks 1..3; the source is never a candidate";
  EXPECT_FALSE(w.ImageMode());
  // The window itself is never shown, so isVisible would be false for each child; isVisibleTo asks
  // whether it would appear if w were shown.
  EXPECT_TRUE(w.OkButton()->isVisibleTo(&w));
  EXPECT_FALSE(w.BrowseButton()->isVisibleTo(&w));
  EXPECT_FALSE(w.DiskBox(3)->isVisibleTo(&w)) << "boxes without a disk are hidden";
  w.ImageBox()->ClickBox();
  EXPECT_TRUE(w.ImageMode());
  EXPECT_FALSE(w.DiskBox(0)->isEnabled());
  EXPECT_TRUE(w.BrowseButton()->isVisibleTo(&w));
  EXPECT_FALSE(w.OkButton()->isVisibleTo(&w));
  w.CloneBox()->ClickBox();
  EXPECT_FALSE(w.ImageMode());
  // Box 2 is ticked first and box 1 second. The second tick clears the first, so Accept puts disk
  // 2 into slot 0 and leaves slot 1 empty.
  w.DiskBox(2)->ClickBox();
  w.DiskBox(1)->ClickBox();
  EXPECT_EQ(0, w.DiskBox(2)->State()) << "one tick at a time";
  w.Accept();
  ASSERT_NE(nullptr, sel_->Group().targets[0]);
  EXPECT_EQ(2, sel_->Group().targets[0]->number);
  EXPECT_EQ(nullptr, sel_->Group().targets[1]);
}

TEST_F(AppWindow, BrowseSetsTheImageAndCancelChangesNothing) {
  sel_->SelectSourceImage("/images/src.NDM");
  ShowAndWait();
  QString answer;
  // The callback holds answer by reference, so changing the string decides what the next Browse
  // receives. A null string plays the part of a cancelled file dialog.
  FileDialogs dialogs{nullptr, [&](QWidget*) { return answer; }};
  FormTargetSelector w(*sel_, dialogs, form_.get());
  w.Fill();
  w.EnterImageMode();
  w.Browse();
  EXPECT_TRUE(sel_->Group().targetImage.empty()) << "cancelled";
  answer = QStringLiteral("/images/src.NDM");
  w.Browse();
  EXPECT_FALSE(sel_->Group().HasSource()) << "the source image as target clears the source";
  // The main form has followed through the callbacks, with no refresh called by the test.
  EXPECT_EQ(QStringLiteral("/images/src.NDM"), form_->TargetItem(0)->Text());
}

TEST_F(AppWindow, SourceWindowListAndImageChoice) {
  sel_->SelectSourceDisk(offered_.ByNumber(1));
  ShowAndWait();
  QString answer;
  bool valid = false;
  FileDialogs dialogs{[&](QWidget*) { return answer; }, nullptr};
  FormSourceSelector w(*sel_, dialogs, [&](const std::string&) { return valid; }, form_.get());
  w.ApplyTexts();
  w.Fill();
  EXPECT_EQ(QSize(754, 580), w.size());
  ui::TclListBox* list = w.Combo()->List();
  // One image row and four disks make five rows, so disk n is at index n + 1: disk 1 at 2, disk 2
  // at 3.
  ASSERT_EQ(5, list->Count());
  EXPECT_EQ(ui::Msg(20070), list->Item(0).text);
  EXPECT_TRUE(list->Item(2).text.startsWith(QStringLiteral("Disk 1 - ")));
  EXPECT_EQ(2, w.Combo()->ItemIndex()) << "the current source is pre-selected";
  // Cancelled, then a file that is not an image (20071 shown, answered by closing it).
  w.Choose(0);
  // The image row was picked, but without a file the box returns to the row of the current source.
  EXPECT_EQ(2, w.Combo()->ItemIndex());
  answer = QStringLiteral("/images/not-an-image.NDM");
  ASSERT_TRUE(ui::CreateMessageDialog(form_.get(), ui::DialogProgram::kMain));
  QString shown;
  // Choose blocks while the message is open, so the answer has to be queued before the call.
  QTimer::singleShot(50, [&] {
    shown = ui::MessageDialog()->MessageLabel()->text();
    ui::MessageDialog()->Refuse();
  });
  w.Choose(0);
  EXPECT_EQ(ui::Msg(20071), shown);
  EXPECT_EQ(2, w.Combo()->ItemIndex());
  // A refused file leaves the selection as it was, not only the box.
  EXPECT_EQ(offered_.ByNumber(1), sel_->Group().sourceDisk);
  // A valid image becomes the source.
  valid = true;
  w.Choose(0);
  EXPECT_EQ("/images/not-an-image.NDM", sel_->Group().sourceImage);
  EXPECT_EQ(0, w.LastIndex());
  w.Choose(3);
  EXPECT_EQ(offered_.ByNumber(2), sel_->Group().sourceDisk);
  ui::DestroyMessageDialog();
}

TEST(AppLanguageWindow, PickingAppliesAtOnceAndWritesOnClose) {
  ui::MsgTables().CreateLanguageTables(ui::LanguageResources("korvanthel"), "ENG");
  ui::SelectLanguage("ENG");
  FormSettings w;
  std::vector<std::string> written;
  int applied = 0;
  // Stands in for the settings file: each code is recorded and the write is reported as
  // successful.
  w.writeLanguage = [&](const std::string& code) {
    written.push_back(code);
    return true;
  };
  w.onLanguageChanged = [&] { ++applied; };
  w.FillLanguages();
  ASSERT_EQ(3, w.List()->Count());
  EXPECT_EQ(QStringLiteral("English"), w.List()->Item(0).text);
  EXPECT_EQ(0, w.List()->ItemIndex());
  EXPECT_TRUE(w.List()->Item(1).face.contains(QStringLiteral("CJK TC")));
  // Closing without a choice writes nothing.
  QTimer::singleShot(50, [&] { w.accept(); });
  w.Open(nullptr);
  EXPECT_TRUE(written.empty());
  QTimer::singleShot(50, [&] {
    w.Choose(2);
    w.accept();
  });
  w.Open(nullptr);
  EXPECT_EQ(1, applied);
  EXPECT_EQ("CHS", ui::GetLanguageCode());
  // One choice gives a single write, made by the time Open returns.
  EXPECT_EQ(std::vector<std::string>{"CHS"}, written);
  // The current language is shared by the process and is now CHS, so it is set back for the tests
  // that follow.
  ui::SelectLanguage("ENG");
}

}  // namespace
