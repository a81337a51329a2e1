// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/tclcombobox.h"

#include <QMouseEvent>
#include <QPainter>

#include "ui/uistyle.h"

namespace korv::ui {

// Shows and changes a selection that is stored in a separate list widget: index, text and font are
// read back from list_, so until CreateParts has run the index is -1 and the text is empty. A left
// release toggles the list. A pick there comes back through onSelect to Choose, which closes the
// list and reports the change, while SetItemIndex alone calls no handler.
TclComboBox::TclComboBox(QWidget* owner) : TclCustomControl(owner) {
  setCursor(Qt::PointingHandCursor);
}

// The parent widget owns the list as a child, so this control must delete it itself. If the window
// has already done so, the QPointer reads null and the delete does nothing.
TclComboBox::~TclComboBox() { delete list_.data(); }

bool TclComboBox::CreateParts() {
  if (!list_) {
    list_ = new TclListBox(parentWidget());
    list_->hide();
    list_->onSelect = [this](int i) { Choose(i); };
    list_->onCancel = [this] { Close(); };
  }
  return list_ != nullptr;
}

void TclComboBox::SetParent(QWidget* parent) {
  TclCustomControl::SetParent(parent);
  // Open places the list with this control's own x() and y(), which holds only while both have the
  // same parent.
  if (list_) list_->setParent(parent), list_->hide();
}

void TclComboBox::SetPictures(int normal, int hot, int open, int disabled) {
  int p[4] = {normal, hot, open, disabled};
  std::copy(p, p + 4, pictures_);
  QPixmap pm = Picture(normal);
  // An explicit size wins over the picture's. resize() sets WA_Resized itself, so the first
  // picture found also fixes the size for later calls.
  if (!pm.isNull() && !testAttribute(Qt::WA_Resized)) resize(pm.deviceIndependentSize().toSize());
  update();
}

void TclComboBox::SetItemIndex(int i) {
  if (!list_) return;
  list_->SetItemIndex(i);
  update();
}

QString TclComboBox::Text() const {
  int i = ItemIndex();
  return i >= 0 ? list_->Item(i).text : QString();
}

QFont TclComboBox::TextFont() const {
  int i = ItemIndex();
  return i >= 0 ? list_->ItemFont(i) : font();
}

int TclComboBox::ShownPicture() const {
  if (!isEnabled()) return pictures_[3];
  if (IsOpen()) return pictures_[2];
  if (hot_) return pictures_[1];
  return pictures_[0];
}

void TclComboBox::Open() {
  if (!list_ || IsOpen() || list_->Count() == 0) return;
  const int rows = qMin(rows_, list_->Count());
  const int h = rows * list_->ItemHeight() + (list_->HasBorder() ? 2 : 0);
  // With 3 rows of 23 and a border, h is 71; a combo box at y 100 then puts the list at y 29 when
  // opening above.
  list_->setGeometry(x(), above_ ? y() - h : y() + height(), width(), h);
  list_->show();
  list_->raise();
  // Must follow setGeometry, because the number of visible rows is taken from the list's height.
  list_->ScrollTo(list_->ItemIndex());
  list_->setFocus();
  update();
}

void TclComboBox::Close() {
  if (!IsOpen()) return;
  list_->hide();
  update();
}

void TclComboBox::Choose(int i) {
  // The handler comes last, so it sees a closed list and the new index.
  Close();
  SetItemIndex(i);
  if (onChange_) onChange_(this);
}

void TclComboBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QPixmap pm = Picture(ShownPicture(), devicePixelRatioF());
  if (!pm.isNull()) p.drawPixmap(rect(), pm);
  p.setFont(TextFont());
  p.setPen(isEnabled() ? textColor_ : QColor(80, 80, 80));
  p.drawText(rect().adjusted(indent_, 0, -22, 0), Qt::AlignLeft | Qt::AlignVCenter, Text());
}

void TclComboBox::enterEvent(QEnterEvent*) { hot_ = true; update(); }
void TclComboBox::leaveEvent(QEvent*) { hot_ = false; update(); }

void TclComboBox::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  if (IsOpen())
    Close();
  else
    Open();
  if (onClick_) onClick_(this);
}

void TclComboBox::hideEvent(QHideEvent* e) {
  // A sibling does not hide along with this control, so an open list would stay on screen.
  Close();
  TclCustomControl::hideEvent(e);
}

void TclComboBox::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) {
    if (!isEnabled()) Close();
    update();
  }
  TclCustomControl::changeEvent(e);
}

}  // namespace korv::ui
