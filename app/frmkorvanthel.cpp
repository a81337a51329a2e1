// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/frmkorvanthel.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "app/apppictureids.h"
#include "app/appscale.h"
#include "ui/pictureids.h"
#include "ui/uistyle.h"
#include "ui/winmsgdialogfun.h"

namespace korv::app {

using namespace korv::ui;

namespace {

// Lays out the main window, shows the selection held by the SelectionController and hands button
// clicks to callbacks. The Refresh methods copy the source and targets from the controller's group
// into the widgets, while UpdateStatus turns the ready check into the square, the text and the
// state of Start. The status stays red and Start disabled until the first show has been processed,
// because only then is the controller marked as initialised. ApplyTexts can run before or after
// that point and has to run again after a language change.
const QColor kCaptionGrey(200, 200, 200);
const QColor kTextGrey(140, 140, 140);
const QColor kVersionColour(14, 1, 0);
const QColor kGreen(40, 200, 70);
const QColor kRed(220, 40, 30);

// Works on a copy of the label's palette, so its other colour roles stay as they are.
void SetTextColour(QLabel* l, QColor c) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, c);
  l->setPalette(p);
}

void MakeMainButton(TclImageCaptionButton* b) {
  b->SetPictures(ui::pic::kMainButton, ui::pic::kMainButtonDisabled, ui::pic::kMainButtonHot,
                 ui::pic::kMainButtonPressed);
  b->SetCaptionColors(Qt::white, QColor(110, 110, 110), Qt::white, QColor(200, 200, 200));
  b->CreateParts();
}

}  // namespace

// Splits the number into pairs of decimal digits from the right: 12345 gives 12345 / 10000 = 1,
// 2345 / 100 = 23 and 45, so "1.23.45".
QString VersionText(int number) {
  return QString::asprintf("%i.%02i.%02i", number / 10000, (number % 10000) / 100, number % 100);
}

// The tag is the row's index in the main window and part of the object names of the row and its
// children. The row starts out empty.
TclTargetItem::TclTargetItem(QWidget* parent, int tag) : QWidget(parent), tag_(tag) {
  setObjectName(QStringLiteral("targetItem%1").arg(tag));
  resize(Sc(QSize(680, 48)));
  icon_ = new TclResImage(this);
  icon_->setObjectName(objectName() + QStringLiteral("Icon"));
  icon_->setGeometry(QRect(QPoint(0, 0), Sc(QSize(48, 48))));
  text_ = new QLabel(this);
  text_->setObjectName(objectName() + QStringLiteral("Text"));
  // The width of 572 ends the text at x = 620, clear of the remove button at 654.
  text_->setGeometry(Sc(QRect(48, 8, 680 - 48 - 60, 18)));
  SetTextColour(text_, kTextGrey);
  remove_ = new TclImageButton(this);
  remove_->setObjectName(objectName() + QStringLiteral("Remove"));
  remove_->SetPictures(app::pic::kRemove, app::pic::kRemoveDisabled, app::pic::kRemoveHot, app::pic::kRemovePressed);
  remove_->CreateParts();
  remove_->setGeometry(Sc(QRect(654, 3, 26, 26)));
  Clear();
}

void TclTargetItem::Show(int picture, const QString& text) {
  icon_->SetPicture(picture);
  // Set again after each picture so that the icon keeps its scaled 48 x 48 box.
  icon_->resize(Sc(QSize(48, 48)));
  text_->setText(text);
  text_->setToolTip(text);
  // Undoes the disabling done by Clear; in Qt a child cannot be enabled while its parent is
  // disabled.
  setEnabled(true);
  remove_->SetEnabled(true);
  remove_->show();
  icon_->show();
}

void TclTargetItem::Clear() {
  icon_->SetPicture(-1);
  icon_->hide();
  text_->clear();
  text_->setToolTip(QString());
  remove_->SetEnabled(false);
  remove_->hide();  // an empty line shows nothing
  setEnabled(false);
}

// Takes the rectangle in unscaled units and scales it here, so callers must not scale it first.
// The form owns the label as its parent.
QLabel* FormKorvanthel::MakeLabel(const char* name, QRect r, QColor colour) {
  auto* l = new QLabel(this);
  l->setObjectName(QString::fromLatin1(name));
  l->setGeometry(Sc(r));
  SetTextColour(l, colour);
  return l;
}

FormKorvanthel::FormKorvanthel(SelectionController& selection, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), sel_(selection) {
  setObjectName(QStringLiteral("FormKorvanthel"));
  setWindowTitle(QStringLiteral("Korvanthel"));
  // Closing only hides the window; whoever created it still has to destroy it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setFixedSize(Sc(QSize(800, 800)));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);

  header_ = new TclResImage(this);
  header_->setObjectName(QStringLiteral("header"));
  header_->SetPicture(ui::pic::kMainBackground);
  header_->setGeometry(QRect(0, 0, Sc(800), Sc(800)));

  // Made before the exit and settings buttons, which lie within its area: later siblings are
  // stacked on top in Qt and so still get their clicks.
  drag_ = new TclFormMove(this);
  drag_->setObjectName(QStringLiteral("dragArea"));
  drag_->setGeometry(Sc(QRect(0, 0, 800, 56)));

  version_ = MakeLabel("versionLabel", QRect(660, 782, 130, 16), kVersionColour);
  version_->setText(QStringLiteral("Ver %1").arg(VersionText()));

  exit_ = new TclImageButton(this);
  exit_->setObjectName(QStringLiteral("exitButton"));
  exit_->SetPictures(ui::pic::kMainCross, ui::pic::kMainCross, ui::pic::kMainCrossHot, ui::pic::kMainCrossPressed);
  exit_->CreateParts();
  exit_->setGeometry(Sc(QRect(770, 3, 22, 22)));
  exit_->SetOnClick([this](TclCustomControl*) { close(); });

  settings_ = new TclImageButton(this);
  settings_->setObjectName(QStringLiteral("settingsButton"));
  settings_->SetPictures(app::pic::kGear, app::pic::kGear, app::pic::kGearHot, app::pic::kGearPressed);
  settings_->CreateParts();
  settings_->setGeometry(Sc(QRect(740, 3, 22, 22)));
  settings_->SetOnClick([this](TclCustomControl*) {
    // The callback is looked up at the click, so it may be set after construction; an empty one
    // makes the button do nothing.
    if (onSettings) onSettings();
  });

  sourceCaption_ = MakeLabel("sourceCaption", QRect(40, 80, 300, 20), kCaptionGrey);
  sourceIcon_ = new TclResImage(this);
  sourceIcon_->setObjectName(QStringLiteral("sourceIcon"));
  sourceIcon_->SetPicture(app::pic::kDiskIcon);
  sourceIcon_->setGeometry(Sc(QRect(62, 118, 48, 48)));
  sourceText_ = MakeLabel("sourceText", QRect(120, 120, 500, 16), kTextGrey);

  select_ = new TclImageCaptionButton(this);
  select_->setObjectName(QStringLiteral("selectButton"));
  MakeMainButton(select_);
  select_->setGeometry(Sc(QRect(634, 130, 100, 26)));
  select_->SetOnClick([this](TclCustomControl*) {
    if (onSelectSource) onSelectSource();
  });

  statusSquare_ = new QWidget(this);
  statusSquare_->setObjectName(QStringLiteral("statusSquare"));
  statusSquare_->setAutoFillBackground(true);
  statusSquare_->setGeometry(Sc(QRect(120, 140, 8, 8)));
  statusText_ = MakeLabel("statusText", QRect(136, 136, 490, 16), kTextGrey);
  // Red until UpdateStatus has a result to show.
  SetSquare(false);

  targetCaption_ = MakeLabel("targetCaption", QRect(40, 196, 300, 20), kCaptionGrey);
  add_ = new TclImageCaptionButton(this);
  add_->setObjectName(QStringLiteral("addButton"));
  MakeMainButton(add_);
  add_->setGeometry(Sc(QRect(634, 236, 100, 26)));
  add_->SetOnClick([this](TclCustomControl*) {
    if (onAddTarget) onAddTarget();
  });

  // The rows stand at y = 272, 320 and 368 before scaling. Row 0 is the target image, and rows 1
  // and 2 are target slots 0 and 1, hence the tag - 1 in the handler.
  for (int tag = 0; tag < 3; ++tag) {
    items_[tag] = new TclTargetItem(this, tag);
    items_[tag]->move(Sc(QPoint(62, 272 + 48 * tag)));
    items_[tag]->RemoveButton()->SetOnClick([this, tag](TclCustomControl*) {
      if (tag == 0)
        sel_.ClearTargetImage();
      else
        sel_.RemoveTarget(tag - 1);
      RefreshTargets();
    });
  }

  start_ = new TclImageCaptionButton(this);
  start_->setObjectName(QStringLiteral("startButton"));
  MakeMainButton(start_);
  start_->setGeometry(Sc(QRect(660, 700, 100, 26)));
  start_->SetEnabled(false);
  start_->SetOnClick([this](TclCustomControl*) {
    if (onStart) onStart();
  });

  run_ = std::make_unique<RunPanel>(this);

  // Covers the whole window and starts hidden; SetMaskShown puts it on top when needed.
  mask_ = new TclResImage(this);
  mask_->setObjectName(QStringLiteral("mask"));
  mask_->SetPicture(ui::pic::kMainMask);
  mask_->setGeometry(QRect(0, 0, Sc(800), Sc(800)));
  mask_->hide();

  RefreshSource();
  RefreshTargets();
}

void FormKorvanthel::SetSquare(bool green) {
  green_ = green;
  QPalette p = statusSquare_->palette();
  p.setColor(QPalette::Window, green ? kGreen : kRed);
  statusSquare_->setPalette(p);
  statusSquare_->update();
}

void FormKorvanthel::ApplyTexts() {
  QFont base = CurrentFont(Sc(16));
  setFont(base);
  // Applies to the whole application and keeps it left to right in every language, in keeping with
  // the fixed positions of the controls.
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
  // The version label keeps the font for "ENG" whatever language is current, and is then resized
  // to fit its text.
  version_->setFont(LanguageFont("ENG", Sc(12), true));
  version_->adjustSize();
  exit_->SetCaption(Msg(20022));
  settings_->SetCaption(Msg(20021));
  sourceCaption_->setFont(CurrentFont(Sc(14)));
  targetCaption_->setFont(CurrentFont(Sc(14)));
  sourceCaption_->setText(Msg(20023));
  targetCaption_->setText(Msg(20024));
  QFont small = CurrentFont(Sc(12));
  sourceText_->setFont(small);
  statusText_->setFont(small);
  for (TclTargetItem* item : items_) item->ApplyFont(small);
  for (TclImageCaptionButton* b : {select_, add_, start_}) {
    b->SetFontName(CurrentFont(Sc(13)).family());
    b->SetFontHeight(-Sc(13));
  }
  select_->SetCaption(Msg(20081));
  add_->SetCaption(Msg(20082));
  start_->SetCaption(Msg(20026));
  run_->ApplyTexts();
  // The status text comes from the message table too, so it has to be fetched again after a
  // language change.
  if (sel_.Initialised()) UpdateStatus();
}

// Ready returns 0 when a run may start, otherwise the number of the message that is shown as the
// reason. Square, text and Start button are set from that one result, so they cannot disagree.
void FormKorvanthel::UpdateStatus() {
  if (!sel_.Initialised()) return;
  int id = sel_.Ready();
  SetSquare(id == 0);
  statusText_->setText(Msg(id == 0 ? kMsgReady : id));
  start_->SetEnabled(id == 0);
}

// A source disk takes precedence over a source image. With neither, the text and hint are empty
// and the plain disk icon stays.
void FormKorvanthel::RefreshSource() {
  const CloneGroup& g = sel_.Group();
  QString text;
  int picture = app::pic::kDiskIcon;
  if (g.sourceDisk) {
    text = QString::fromStdString(DiskDisplayName(*g.sourceDisk));
    if (g.sourceDisk->isSsd) picture = app::pic::kSsdIcon;
  } else if (!g.sourceImage.empty()) {
    text = QString::fromStdString(g.sourceImage);
    picture = app::pic::kImageIcon;
  }
  sourceText_->setText(text);
  sourceText_->setToolTip(text);
  sourceIcon_->SetPicture(picture);
  sourceIcon_->resize(Sc(QSize(48, 48)));
}

void FormKorvanthel::RefreshTargets() {
  const CloneGroup& g = sel_.Group();
  if (g.targetImage.empty())
    items_[0]->Clear();
  else
    items_[0]->Show(app::pic::kImageIcon, QString::fromStdString(g.targetImage));
  // Slot n is drawn in row n + 1, so kTargetSlots must not exceed 2 while items_ has three
  // entries.
  for (int slot = 0; slot < kTargetSlots; ++slot) {
    const clFunDisk* d = g.targets[slot];
    if (d)
      items_[slot + 1]->Show(d->isSsd ? app::pic::kSsdIcon : app::pic::kDiskIcon,
                             QString::fromStdString(DiskDisplayName(*d)));
    else
      items_[slot + 1]->Clear();
  }
}

void FormKorvanthel::PlaceOnWorkArea(QRect workArea) { move(CentreOn(workArea, size())); }

void FormKorvanthel::SetMaskShown(bool on) {
  mask_->setVisible(on);
  // Lifts the mask above its siblings, whatever order they were created or raised in.
  if (on) mask_->raise();
}

void FormKorvanthel::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (shown_) return;
  // Set before the timer fires, so another show event in the meantime, or a later hide and show,
  // does not queue the handler again.
  shown_ = true;
  // The first-show handler runs once the show has been processed.
  QTimer::singleShot(0, this, [this] {
    // Lets pending events, such as the first paint, be handled before the work below.
    QCoreApplication::processEvents();
    // Must come before UpdateStatus, which returns at once while the controller is not
    // initialised.
    sel_.SetInitialised();
    // Comes before the two refreshes so that the rows and the status show the targets as they are
    // after validation.
    sel_.ValidateTargets();
    RefreshTargets();
    UpdateStatus();
    if (onFirstShown) onFirstShown();
  });
}

// Every close() ends up here, from the exit button or from outside. A running clone refuses with a
// warning and no question; otherwise the user has to confirm. An unset isRunning counts as no run.
void FormKorvanthel::closeEvent(QCloseEvent* e) {
  if (isRunning && isRunning()) {
    ShowWarning(Msg(20041));
    e->ignore();
    return;
  }
  if (!Ask(Msg(20040))) {
    // Ignoring the event is what keeps the window open.
    e->ignore();
    return;
  }
  e->accept();
}

}  // namespace korv::app
