// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/tclhotcheckbox.h"

#include <QEvent>
#include <QPainter>

#include "ui/uistyle.h"

namespace korv::ui {

// Adds hover pictures and a text to the check box, all painted in one widget. box_ remembers the
// last picture size given to FitSize, so a change of text, offset or font can work out the
// widget's size again without the picture.
TclHotCheckBox::TclHotCheckBox(QWidget* owner) : TclCheckBox(owner) {}

void TclHotCheckBox::SetHotPictures(int clearHot, int tickedHot) {
  clearHot_ = clearHot;
  tickedHot_ = tickedHot;
  Redraw();
}

int TclHotCheckBox::WantedPicture() const {
  if (hot_ && isEnabled()) {
    int hot = state_ == 0 ? clearHot_ : tickedHot_;
    // A negative hot picture means none is set, and the base class's choice is used.
    if (hot >= 0) return hot;
  }
  return TclCheckBox::WantedPicture();
}

void TclHotCheckBox::SetText(const QString& text) {
  text_ = text;
  FitSize(box_);
  update();
}

void TclHotCheckBox::SetTextOffset(QPoint offset) {
  textOffset_ = offset;
  FitSize(box_);
}

void TclHotCheckBox::SetTextColors(const QColor& normal, const QColor& disabled) {
  textColor_ = normal;
  disabledColor_ = disabled;
  update();
}

QRect TclHotCheckBox::TextRect() const {
  if (text_.isEmpty()) return QRect();
  QFontMetrics fm(font());
  return QRect(textOffset_, QSize(fm.horizontalAdvance(text_) + 2, fm.height()));
}

void TclHotCheckBox::FitSize(QSize size) {
  box_ = size;
  // A 20 by 20 box with a text rectangle 52 wide and 14 high at (24, 0) gives 76 by 20. An empty
  // text yields a null rectangle, which leaves the box size as it is.
  resize(QRect(QPoint(0, 0), size).united(TextRect()).size());
}

void TclHotCheckBox::enterEvent(QEnterEvent*) {
  hot_ = true;
  Redraw();
}

void TclHotCheckBox::leaveEvent(QEvent*) {
  hot_ = false;
  Redraw();
}

void TclHotCheckBox::changeEvent(QEvent* e) {
  // The text rectangle is measured with the current font, so the widget has to be sized again.
  if (e->type() == QEvent::FontChange) FitSize(box_);
  TclCheckBox::changeEvent(e);
}

void TclHotCheckBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QPixmap pm = Picture(id_, devicePixelRatioF());
  // Drawn into box_ and not rect(), otherwise the text's width would stretch the picture.
  if (!pm.isNull()) p.drawPixmap(QRect(QPoint(0, 0), box_), pm);
  if (!text_.isEmpty()) {
    p.setPen(TextColor());
    p.drawText(TextRect(), Qt::AlignLeft | Qt::AlignVCenter, text_);
  }
}

}  // namespace korv::ui
