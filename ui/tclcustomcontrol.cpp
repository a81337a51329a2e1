// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/tclcustomcontrol.h"

#include <QEvent>

namespace korv::ui {

// Keeps a right-anchored control at a fixed gap from its parent's right edge by filtering the
// parent's resize events. The gap is measured in SetAnchors from the current geometry, so after
// moving or resizing the control by other means, call it again.
TclCustomControl::TclCustomControl(QWidget* owner) : QWidget(owner) {}

void TclCustomControl::SetParent(QWidget* parent) {
  if (parentWidget()) parentWidget()->removeEventFilter(this);
  if (parent != parentWidget()) setParent(parent);
  if (parent) parent->installEventFilter(this);
  SetAnchors(anchors_);
  BringPartsToFront();
}

void TclCustomControl::SetAnchors(int anchors) {
  anchors_ = anchors;
  // -1 marks that there is no gap to keep.
  rightGap_ = parentWidget() && (anchors & kAnchorRight) ? parentWidget()->width() - x() - width() : -1;
}

bool TclCustomControl::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize && rightGap_ >= 0 &&
      (anchors_ & kAnchorRight)) {
    // With x 10, width 350 and a parent growing from 400 to 500, the gap is 40: left and right
    // anchors give width 450, right alone moves x to 110.
    int w = parentWidget()->width() - rightGap_ - x();
    if (anchors_ & kAnchorLeft)
      resize(qMax(0, w), height());
    else
      move(parentWidget()->width() - rightGap_ - width(), y());
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace korv::ui
