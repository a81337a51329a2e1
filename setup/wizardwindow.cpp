// SPDX-License-Identifier: GPL-3.0-or-later
#include "setup/wizardwindow.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QPainter>

#include "setup/setupplaces.h"
#include "ui/orukmsgdialogutil.h"
#include "ui/pictureids.h"
#include "ui/tclformmove.h"
#include "ui/uistyle.h"
#include "ui/winmsglistutil.h"

namespace korv::setup {

using namespace korv::ui;

namespace {

// Provides the fixed-size window that the wizard pages share, with its step indicator and three
// bottom buttons. Build creates the child widgets once and finishes with ShowStep and
// ApplyLanguage; after that, pages change the window through SetButton, ShowStep and the title
// label. The message ids kept by SetButton let ApplyLanguage caption the buttons again after a
// language change, and the same method computes all positions that depend on widget sizes.
// ShowStep, SetButton and ApplyLanguage check for widgets that do not exist yet, so they can be
// called before Build.
constexpr int kButtonTop = 368;
constexpr int kStepTop = 100;
constexpr int kStepLeft = 32;
constexpr int kStepGap = 16;

void SetTextColor(QWidget* w, const QColor& c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::Text, c);
  w->setPalette(p);
}

}  // namespace

void ClickLabel::mouseReleaseEvent(QMouseEvent* e) {
  // A release outside the label does not count, so the user can back out of a click by dragging
  // away before letting go.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onClick) onClick();
  QLabel::mouseReleaseEvent(e);
}

QLabel* MakeTextLabel(QWidget* parent, int left, int top, int width) {
  auto* l = new QLabel(parent);
  l->setWordWrap(true);
  l->setFixedWidth(width);
  l->move(left, top);
  SetTextColor(l, FromTColor(kFontColor));
  l->setFont(CurrentFont(14));
  // Labels start hidden; the page that owns one shows it when entered.
  l->hide();
  return l;
}

WizardWindow::WizardWindow() : QWidget(nullptr, Qt::FramelessWindowHint) {
  setFixedSize(kWidth, kHeight);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, FromTColor(kWindowColor));
  p.setColor(QPalette::WindowText, FromTColor(kFontColor));
  setPalette(p);
  setFont(CurrentFont(14));
}

WizardWindow::~WizardWindow() = default;

TclImageCaptionButton* WizardWindow::MakeButton() {
  auto* b = new TclImageCaptionButton(this);
  MsgDialogStyle s = SetupDialogStyle();
  b->SetPictures(s.button[0], s.button[1], s.button[2], s.button[3]);
  b->resize(s.buttonSize);
  b->SetCaptionColors(s.caption[0], s.caption[1], s.caption[2], s.caption[3]);
  b->CreateParts();
  b->SetParent(this);
  b->hide();
  return b;
}

bool WizardWindow::Build() {
  background_ = new TclResImage(this);
  if (!background_->SetPicture(pic::kSetupBackground)) return false;
  background_->move(0, 0);
  // Puts the picture beneath its sibling widgets, which would otherwise depend on creation order.
  background_->lower();

  auto* strip = new TclFormMove(this);
  strip->setGeometry(0, 0, kWidth, 30);

  logo_ = new TclResImage(this);
  logo_->SetPicture(pic::kSetupLogo);
  logo_->move(29, 153);
  header_ = new TclResImage(this);
  header_->SetPicture(pic::kSetupHeader);
  header_->move(17, 32);

  version_ = new QLabel(this);
  version_->setText(QStringLiteral("Ver %1").arg(QString::fromStdString(VersionText(kInstallerVersion))));
  // The version and the step numbers use the ENG font whatever the current language, and
  // ApplyLanguage leaves their fonts alone.
  QFont vf = LanguageFont("ENG", 12, true);
  version_->setFont(vf);
  SetTextColor(version_, Qt::white);
  version_->adjustSize();
  version_->move(200, 4);

  title_ = new QLabel(this);
  title_->setWordWrap(true);
  title_->setGeometry(82, 46, kWidth - 82 - 12, 40);
  title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  SetTextColor(title_, FromTColor(kTitleColor));

  for (int i = 0; i < 3; ++i) {
    circles_[i] = new TclResImage(this);
    circles_[i]->SetPicture(pic::kStepCircle);
    // The number is a child of its circle, so it moves, shows and hides with it and needs no
    // placing of its own.
    numbers_[i] = new QLabel(QString::number(i + 1), circles_[i]);
    numbers_[i]->setGeometry(0, 0, 23, 23);
    numbers_[i]->setAlignment(Qt::AlignCenter);
    numbers_[i]->setFont(LanguageFont("ENG", 13, true));
    if (i > 0) {
      connectors_[i - 1] = new TclResImage(this);
      connectors_[i - 1]->SetPicture(pic::kStepConnector);
    }
  }
  for (auto& b : buttons_) b = MakeButton();

  // Created after the other parts, so that it lies above them when shown.
  mask_ = new TclResImage(this);
  mask_->SetPicture(pic::kSetupMask);
  mask_->move(0, 0);
  mask_->hide();
  ShowStep(0);
  ApplyLanguage();
  return true;
}

void WizardWindow::paintEvent(QPaintEvent* e) {
  QWidget::paintEvent(e);
  QPainter p(this);
  // The two bands in the window colour: under the header and behind the buttons.
  const QColor c = FromTColor(kWindowColor);
  p.fillRect(0, 30, kWidth, 55, c);
  // This band covers rows 355 to 399, behind the buttons, whose top is at 368.
  p.fillRect(0, kHeight - 45, kWidth, 45, c);
}

void WizardWindow::ShowStep(int step) {
  step_ = step;
  for (int i = 0; i < 3; ++i) {
    // Circles are null until Build has run; the step is still remembered in step_.
    if (!circles_[i]) continue;
    circles_[i]->setVisible(step != 0);
    circles_[i]->SetPicture(i + 1 == step ? pic::kStepCircleLit : pic::kStepCircle);
    SetTextColor(numbers_[i], i + 1 == step ? QColor(Qt::white) : FromTColor(kStepNumberColor));
    // There is one connector fewer than circles: connector i - 1 sits to the left of circle i.
    if (i > 0) connectors_[i - 1]->setVisible(step != 0);
  }
}

QWidget* WizardWindow::StepPart(int i) const { return i >= 1 && i <= 3 ? circles_[i - 1] : nullptr; }

void WizardWindow::ApplyLanguage() {
  setLayoutDirection(Qt::LeftToRight);
  setFont(CurrentFont(14));
  if (title_) title_->setFont(CurrentFont(16, true));
  for (int i = 0; i < 3; ++i) {
    if (!buttons_[i]) continue;
    buttons_[i]->setFont(CurrentFont(13));
    // Id 0 marks a button that is not in use, which keeps its old caption while hidden.
    if (buttonIds_[i]) buttons_[i]->SetCaption(Msg(buttonIds_[i]));
  }
  // Places: right button 10 from the right edge, middle 10 left of it, left 10 from the left.
  if (buttons_[0]) {
    // The three buttons come from MakeButton with the same size, so one width serves for all. With
    // a width of 80 the right button would start at 410 and the middle one at 320.
    const int w = buttons_[0]->width();
    buttons_[2]->move(kWidth - 10 - w, kButtonTop);
    buttons_[1]->move(kWidth - 10 - w - 10 - w, kButtonTop);
    buttons_[0]->move(10, kButtonTop);
  }
  if (version_) version_->move(200, 4);
  if (header_) header_->move(17, 32);
  // x runs from left to right over circles 23 wide and connectors 13 wide, with gaps of 16:
  // circles at 32, 100 and 168, connectors at 71 and 139. A connector is 9 high and is centred on
  // the circle at 100 + 7 = 107.
  int x = kStepLeft;
  for (int i = 0; i < 3 && circles_[0]; ++i) {
    if (i > 0) {
      connectors_[i - 1]->move(x, kStepTop + (23 - 9) / 2);
      x += 13 + kStepGap;
    }
    circles_[i]->move(x, kStepTop);
    x += 23 + kStepGap;
  }
}

void WizardWindow::SetButton(Button b, int msgId, std::function<void()> click, bool enabled) {
  const int i = static_cast<int>(b);
  TclImageCaptionButton* button = buttons_[i];
  if (!button) return;
  buttonIds_[i] = msgId;
  // Dropping the handler as well keeps nothing of the previous page's captures alive in a hidden
  // button.
  if (msgId == 0) {
    button->SetOnClick({});
    button->hide();
    return;
  }
  button->SetCaption(Msg(msgId));
  button->SetOnClick([click = std::move(click)](TclCustomControl*) {
    if (click) click();
  });
  button->SetEnabled(enabled);
  button->show();
  button->raise();
}

TclImageCaptionButton* WizardWindow::ButtonOf(Button b) const { return buttons_[static_cast<int>(b)]; }

void WizardWindow::closeEvent(QCloseEvent* e) {
  // With no handler set, the close is accepted.
  if (onCloseRequest && !onCloseRequest()) {
    e->ignore();
    return;
  }
  e->accept();
}

}  // namespace korv::setup
