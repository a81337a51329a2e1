// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/runpanel.h"

#include "app/appscale.h"
#include "app/runcontrol.h"
#include "ui/pictureids.h"
#include "ui/uistyle.h"

namespace korv::app {

using namespace korv::ui;

namespace {

// Builds the run's widgets once, hidden, as children of the main window, and then only fills,
// shows and hides them. The constructor fixes most places, but the value labels get their geometry
// in ApplyTexts, because it depends on how wide the translated captions are. Begin clears and
// raises everything over the cover, the setters fill it during the run, and End hides it. The step
// and path lines lie in the same rectangle, so setting one empties the other.
const QColor kGrey(140, 140, 140);

QLabel* GreyLabel(QWidget* parent, const char* name) {
  // The parent widget owns the label and deletes it, so the panel keeps plain pointers.
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, kGrey);
  l->setPalette(p);
  l->setAttribute(Qt::WA_TranslucentBackground);
  l->hide();
  return l;
}

// Caption places: Start time, Elapsed time, Estimated completion time, Estimated remaining time.
constexpr int kCaptionLeft[4] = {40, 40, 334, 334};
// Entries 0 and 1 form the left column, 2 and 3 the right one. ApplyTexts relies on this order
// when it computes column * 2 + row.
constexpr int kCaptionTop[4] = {700, 720, 700, 720};
constexpr int kCaptionIds[4] = {20030, 20031, 20032, 20033};

}  // namespace

RunPanel::RunPanel(QWidget* form) : form_(form) {
  cover_ = new TclImage(form);
  cover_->setObjectName(QStringLiteral("runCover"));
  cover_->setGeometry(Sc(QRect(0, 80, 800, 720)));
  cover_->hide();

  bar_ = new TclOrukProgressBar(form);
  bar_->setObjectName(QStringLiteral("runProgress"));
  bar_->SetPictures(pic::kMainBarBackground, pic::kMainBarHead);
  bar_->move(Sc(QPoint(40, 628)));
  bar_->hide();

  step_ = GreyLabel(form, "runStep");
  step_->setGeometry(Sc(QRect(40, 651, kPathWidth, 20)));
  path_ = GreyLabel(form, "runPath");
  path_->setGeometry(Sc(QRect(40, 651, kPathWidth, 20)));
  // Never shown; it exists so that a text can be measured without changing the visible path label.
  measure_ = GreyLabel(form, "runMeasure");

  const char* captionNames[4] = {"runStartCaption", "runElapsedCaption", "runCompletionCaption",
                                 "runRemainingCaption"};
  for (int i = 0; i < 4; ++i) {
    captions_[i] = GreyLabel(form, captionNames[i]);
    captions_[i]->move(Sc(QPoint(kCaptionLeft[i], kCaptionTop[i])));
  }
  startValue_ = GreyLabel(form, "runStartValue");
  elapsedValue_ = GreyLabel(form, "runElapsedValue");
  completionValue_ = GreyLabel(form, "runCompletionValue");
  remainingValue_ = GreyLabel(form, "runRemainingValue");

  cancel_ = new TclImageCaptionButton(form);
  cancel_->setObjectName(QStringLiteral("cancelButton"));
  cancel_->SetPictures(pic::kMainButton, pic::kMainButtonDisabled, pic::kMainButtonHot, pic::kMainButtonPressed);
  cancel_->SetCaptionColors(Qt::white, QColor(110, 110, 110), Qt::white, QColor(200, 200, 200));
  cancel_->CreateParts();
  cancel_->setGeometry(Sc(QRect(660, 700, 100, 26)));
  cancel_->SetOnClick([this](TclCustomControl*) {
    // Tested at each click, so the handler can be set after the panel is built, as CloneRunner
    // does.
    if (onCancel) onCancel();
  });
  cancel_->hide();
}

void RunPanel::ApplyTexts() {
  // The cover shows the window's own plate below the header, so the configuration area vanishes.
  QPixmap plate = Picture(pic::kMainBackground, form_->devicePixelRatioF());
  if (!plate.isNull()) {
    // The picture may be larger than the 800 units of the layout. At 1600 pixels wide the factor
    // is 2, and the part is cut from row 160 with a height of 1440.
    const qreal sx = plate.width() / 800.0;
    QPixmap part = plate.copy(QRect(0, qRound(80 * sx), plate.width(), qRound(720 * sx)));
    // Scaled to device pixels, so the cover stays sharp on a screen with a pixel ratio above 1.
    cover_->SetPixmap(part.scaled(Sc(QSize(800, 720)) * form_->devicePixelRatioF(), Qt::IgnoreAspectRatio,
                                  Qt::SmoothTransformation));
    cover_->setGeometry(Sc(QRect(0, 80, 800, 720)));
  }
  QFont lineFont = CurrentFont(Sc(12));
  step_->setFont(lineFont);
  path_->setFont(lineFont);
  // Must be the same font as path_, or FitPathToWidth would decide on wrong widths.
  measure_->setFont(lineFont);
  QFont captionFont = CurrentFont(Sc(12));
  QFont valueFont(QStringLiteral("Arial"));
  valueFont.setPixelSize(Sc(12));
  for (int i = 0; i < 4; ++i) {
    captions_[i]->setFont(captionFont);
    captions_[i]->setText(Msg(kCaptionIds[i]));
    captions_[i]->adjustSize();
  }
  QLabel* values[4] = {startValue_, elapsedValue_, completionValue_, remainingValue_};
  for (int column = 0; column < 2; ++column) {
    QLabel* a = captions_[column * 2];
    QLabel* b = captions_[column * 2 + 1];
    // Both values of a column start after its wider caption, so they line up. At scale 1, with
    // captions at 40 and the wider one 90 wide, left is 138, right is 330 and the width 192.
    const int left = a->x() + std::max(a->width(), b->width()) + Sc(8);
    const int right = column == 0 ? Sc(334) - Sc(4) : Sc(660) - Sc(4);
    for (int row = 0; row < 2; ++row) {
      QLabel* v = values[column * 2 + row];
      v->setFont(valueFont);
      // A long translation can push left past right; the width then stays at 60 scaled units
      // instead of turning negative.
      v->setGeometry(left, captions_[column * 2 + row]->y(), std::max(right - left, Sc(60)), a->height());
    }
  }
  cancel_->SetFontName(CurrentFont(Sc(13)).family());
  cancel_->SetFontHeight(-Sc(13));
  cancel_->SetCaption(Msg(20005));
}

void RunPanel::Begin() {
  cover_->show();
  // Raised first: what is raised after it lies on top, while the rest of the form stays covered.
  cover_->raise();
  // The version stays readable on the plate the cover repeats.
  if (QWidget* version = form_->findChild<QWidget*>(QStringLiteral("versionLabel"))) version->raise();
  bar_->SetPosition(0);
  ClearLines();
  for (QWidget* w : std::initializer_list<QWidget*>{bar_, step_, path_}) {
    w->show();
    w->raise();
  }
  for (QLabel* l : {startValue_, elapsedValue_, completionValue_, remainingValue_}) l->clear();
  for (QLabel* l : captions_) {
    l->show();
    l->raise();
  }
  for (QLabel* l : {startValue_, elapsedValue_, completionValue_, remainingValue_}) {
    l->show();
    l->raise();
  }
  // A cancel in the previous run leaves the button disabled.
  cancel_->SetEnabled(true);
  cancel_->show();
  cancel_->raise();
}

void RunPanel::End() {
  for (QWidget* w : std::initializer_list<QWidget*>{cover_, bar_, step_, path_, cancel_, startValue_, elapsedValue_,
                                                    completionValue_, remainingValue_})
    w->hide();
  for (QLabel* l : captions_) l->hide();
}

void RunPanel::SetStep(const QString& text) {
  step_->setText(text);
  path_->clear();
}

int RunPanel::Measure(const QString& text) {
  measure_->setText(text);
  // The label takes the width of its text only after this call.
  measure_->adjustSize();
  return measure_->width();
}

void RunPanel::SetPath(const QString& path) {
  step_->clear();
  // Measuring goes through measure_, so path_ keeps its fixed width and its old text until the
  // fitted one is ready.
  path_->setText(FitPathToWidth(path, path_->width(), [this](const QString& t) { return Measure(t); }));
}

void RunPanel::ClearLines() {
  step_->clear();
  path_->clear();
}

void RunPanel::SetPercent(double percent) { bar_->SetPosition(percent); }

}  // namespace korv::app
