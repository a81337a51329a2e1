// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/tcllistbox.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "ui/uistyle.h"

namespace korv::ui {

// Paints a window of rows that starts at top_ and turns mouse, wheel and key input into a hot row,
// a selection and a scroll position. RowRect and RowAt convert between rows and pixels from the
// same border, row height and top_, so they must be changed together. SetItemIndex and the arrow
// keys move the selection without a callback; a left press on a row or Enter calls onSelect. An
// index of -1 means no row.
TclListBox::TclListBox(QWidget* owner) : QWidget(owner) {
  // Without tracking, Qt sends move events only while a button is held, and hot_ would not follow
  // the pointer.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
}

int TclListBox::AddItem(const TclListItem& item) {
  items_.push_back(item);
  update();
  return Count() - 1;
}

void TclListBox::Clear() {
  items_.clear();
  selected_ = hot_ = -1;
  top_ = 0;
  update();
}

// The index is not checked, so it must be a valid row. The item's own face comes second in the
// family list, as a fallback behind the first; a height of 0 or less becomes 12 pixels.
QFont TclListBox::ItemFont(int i) const {
  const TclListItem& it = items_[i];
  QFont f = font();
  QStringList families{QStringLiteral("Liberation Sans")};
  if (!it.face.isEmpty() && it.face != families.front()) families << it.face;
  f.setFamilies(families);
  f.setPixelSize(it.height > 0 ? it.height : 12);
  return f;
}

void TclListBox::SetItemIndex(int i) {
  // An index out of range clears the selection. The list does not scroll here; callers that need
  // the row in view call ScrollTo.
  selected_ = (i >= 0 && i < Count()) ? i : -1;
  update();
}

int TclListBox::VisibleRows() const {
  int inner = height() - (border_ ? 2 : 0);
  // Counts whole rows only: height 71 with a border leaves 69, which is 3 rows of 23. The row
  // height is a divisor and must not be 0.
  return qMax(1, inner / itemHeight_);
}

void TclListBox::ScrollTo(int i) {
  if (i < 0 || i >= Count()) return;
  if (i < top_) top_ = i;
  // With 10 items, 3 visible rows and top_ 0, row 5 sets top_ to 3, so rows 3 to 5 show. The bound
  // below then keeps top_ at 7 or less, so that the last page is full.
  if (i >= top_ + VisibleRows()) top_ = i - VisibleRows() + 1;
  top_ = qBound(0, top_, qMax(0, Count() - VisibleRows()));
  update();
}

void TclListBox::SetItemPictures(int normal, int hot, int selected, int selectedDisabled) {
  pictures_[0] = normal;
  pictures_[1] = hot;
  pictures_[2] = selected;
  pictures_[3] = selectedDisabled;
  update();
}

void TclListBox::SetTextColors(const QColor& normal, const QColor& selected, const QColor& disabled) {
  textNormal_ = normal;
  textSelected_ = selected;
  textDisabled_ = disabled;
  update();
}

// Both arrays must hold three entries, in the order paintEvent reads them: upper thumb piece,
// track, lower thumb piece.
void TclListBox::SetScrollStrip(int width, const int pictures[3], const int disabledPictures[3]) {
  stripWidth_ = width;
  std::copy(pictures, pictures + 3, strip_);
  std::copy(disabledPictures, disabledPictures + 3, stripDisabled_);
  update();
}

// The strip's width is taken off even when all rows fit and no strip is drawn.
int TclListBox::ItemsWidth() const { return width() - (border_ ? 2 : 0) - stripWidth_; }

QRect TclListBox::RowRect(int i) const {
  int b = border_ ? 1 : 0;
  return QRect(b, b + (i - top_) * itemHeight_, ItemsWidth(), itemHeight_);
}

int TclListBox::RowAt(QPoint p) const {
  int b = border_ ? 1 : 0;
  // Points above the first row must be rejected before the division, which rounds toward zero and
  // would count them as row top_.
  if (p.x() < b || p.x() >= b + ItemsWidth() || p.y() < b) return -1;
  // With a border, top_ 2 and rows of 23, y 50 gives 49 / 23 = 2, so row 4.
  int i = top_ + (p.y() - b) / itemHeight_;
  return (i < Count() && i < top_ + VisibleRows()) ? i : -1;
}

// Selected wins over hot. Turning highlighting off affects only an enabled list; a disabled one
// still marks its selected row.
int TclListBox::PictureOf(int i) const {
  if (!isEnabled()) return i == selected_ ? pictures_[3] : pictures_[0];
  if (noHighlight_) return pictures_[0];
  if (i == selected_) return pictures_[2];
  if (i == hot_) return pictures_[1];
  return pictures_[0];
}

QColor TclListBox::TextColorOf(int i) const {
  if (!isEnabled()) return textDisabled_;
  if (!noHighlight_ && i == selected_) return textSelected_;
  return textNormal_;
}

void TclListBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const qreal dpr = devicePixelRatioF();
  p.fillRect(rect(), QColor(22, 22, 22));
  for (int i = top_; i < Count() && i < top_ + VisibleRows(); ++i) {
    QRect r = RowRect(i);
    QPixmap pm = Picture(PictureOf(i), dpr);
    if (!pm.isNull()) p.drawPixmap(r, pm);
    p.setFont(ItemFont(i));
    p.setPen(TextColorOf(i));
    p.drawText(r.adjusted(indent_, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter, items_[i].text);
  }
  if (stripWidth_ > 0 && Count() > VisibleRows()) {
    const int* pics = isEnabled() ? strip_ : stripDisabled_;
    int b = border_ ? 1 : 0;
    QRect strip(width() - b - stripWidth_, b, stripWidth_, height() - 2 * b);
    QPixmap track = Picture(pics[1], dpr);
    if (!track.isNull()) p.drawPixmap(strip, track);
    // The thumb's share of the strip is that of the visible rows: 69 pixels with 3 of 10 rows
    // gives 20. The minimum of twice the strip's width leaves room for the square lower piece and
    // an upper piece at least as tall.
    int thumbH = qMax(stripWidth_ * 2, strip.height() * VisibleRows() / Count());
    // At the last scroll position, top_ 7 in that example, the offset is the full 49 pixels and
    // the thumb ends at the strip's bottom.
    int thumbY = strip.top() + (strip.height() - thumbH) * top_ / qMax(1, Count() - VisibleRows());
    QPixmap top = Picture(pics[0], dpr), bottom = Picture(pics[2], dpr);
    int cap = stripWidth_;
    if (!top.isNull()) p.drawPixmap(QRect(strip.left(), thumbY, stripWidth_, thumbH - cap), top);
    if (!bottom.isNull()) p.drawPixmap(QRect(strip.left(), thumbY + thumbH - cap, stripWidth_, cap), bottom);
  }
  if (border_) {
    p.setPen(borderColor_);
    // A one-pixel outline covers one pixel more than the rectangle's width and height, so it is
    // shrunk to stay inside the widget.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

void TclListBox::mouseMoveEvent(QMouseEvent* e) {
  int i = RowAt(e->position().toPoint());
  if (i != hot_) {
    hot_ = i;
    update();
  }
}

void TclListBox::leaveEvent(QEvent*) {
  hot_ = -1;
  update();
}

void TclListBox::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  int i = RowAt(e->position().toPoint());
  if (i < 0) return;
  // The selection is stored first, so the handler already finds it in ItemIndex.
  SetItemIndex(i);
  if (onSelect) onSelect(i);
}

void TclListBox::wheelEvent(QWheelEvent* e) {
  int steps = e->angleDelta().y() / 120;
  // Turning the wheel up gives a positive delta, so top_ falls: one notch of 120 moves one row,
  // held between the first row and the last full page.
  top_ = qBound(0, top_ - steps, qMax(0, Count() - VisibleRows()));
  update();
}

void TclListBox::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Up:
      if (selected_ > 0) SetItemIndex(selected_ - 1);
      ScrollTo(selected_);
      break;
    case Qt::Key_Down:
      // With nothing selected, Down picks row 0, while Up does nothing because ScrollTo ignores
      // -1.
      if (selected_ + 1 < Count()) SetItemIndex(selected_ + 1);
      ScrollTo(selected_);
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (selected_ >= 0 && onSelect) onSelect(selected_);
      break;
    case Qt::Key_Escape:
      if (onCancel) onCancel();
      break;
    default:
      // The base class ignores keys it does not use, which lets them travel on to the parent
      // widget.
      QWidget::keyPressEvent(e);
  }
}

}  // namespace korv::ui
