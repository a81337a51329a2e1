// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/tclcheckbox.h"

#include <QEvent>
#include <QMouseEvent>

namespace korv::ui {

// Turns mouse clicks and state changes into the picture that the base class shows. A click counts
// when the left button goes down on the enabled box and comes up inside it. Handlers run before
// the redraw, so they already see the new state, and a state they change themselves is what gets
// drawn.
TclCheckBox::TclCheckBox(QWidget* owner) : TclResImage(owner) { UpdateCursor(); }

void TclCheckBox::SetPictures(int clear, int clearDisabled, int ticked, int tickedDisabled,
                              int third, int thirdDisabled) {
  int p[6] = {clear, clearDisabled, ticked, tickedDisabled, third, thirdDisabled};
  std::copy(p, p + 6, pictures_);
  Redraw();
}

int TclCheckBox::WantedPicture() const {
  // Pictures lie in pairs, enabled then disabled: a disabled ticked box gives row 2 plus 1, index
  // 3.
  int row = state_ == 1 ? 2 : state_ == 2 ? 4 : 0;
  return pictures_[row + (isEnabled() ? 0 : 1)];
}

void TclCheckBox::SetState(int state) {
  if (state < 0 || state > 2 || state == state_) return;
  int old = state_;
  state_ = state;
  if (onStateChange_) onStateChange_(this, old);
  Redraw();
}

void TclCheckBox::SetOnClick(TclCheckClick h) {
  onClick_ = std::move(h);
  UpdateCursor();
}

void TclCheckBox::ClickBox() {
  if (!isEnabled()) return;
  int old = state_;
  state_ = state_ == 0 ? 1 : 0;
  if (onStateChange_) onStateChange_(this, old);
  if (onClick_) onClick_(this);
  Redraw();
}

void TclCheckBox::UpdateCursor() {
  setCursor(isEnabled() && onClick_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void TclCheckBox::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && isEnabled()) pressed_ = true;
}

void TclCheckBox::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  // Letting go outside the box cancels the click.
  if (rect().contains(e->position().toPoint())) ClickBox();
}

void TclCheckBox::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) {
    UpdateCursor();
    Redraw();
  }
  TclResImage::changeEvent(e);
}

}  // namespace korv::ui
