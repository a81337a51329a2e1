// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/tclformmove.h"

#include <QMouseEvent>
#include <QWindow>

namespace korv::ui {

// Moves the top-level window, handing the drag to the window system first and tracking the mouse
// itself only if that is refused.
TclFormMove::TclFormMove(QWidget* owner) : TclCustomControl(owner) {
  setCursor(Qt::SizeAllCursor);
  // Only sets the flags; the gap is measured when SetParent or SetAnchors runs.
  anchors_ = kAnchorLeft | kAnchorTop | kAnchorRight;
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void TclFormMove::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  QWidget* w = window();
  // Once the system has taken the drag, dragging_ stays false and the handlers below do nothing.
  if (useSystemMove_ && w->windowHandle() && w->windowHandle()->startSystemMove()) return;
  dragging_ = true;
  pressGlobal_ = e->globalPosition().toPoint();
  windowStart_ = w->pos();
}

void TclFormMove::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_ || !(e->buttons() & Qt::LeftButton)) return;
  // Global positions are used because the strip moves with its window. A window at 100 pressed at
  // 150 goes to 120 when the pointer reaches 170.
  window()->move(windowStart_ + (e->globalPosition().toPoint() - pressGlobal_));
}

void TclFormMove::mouseReleaseEvent(QMouseEvent* e) {
  if (!dragging_ || e->button() != Qt::LeftButton) return;
  window()->move(windowStart_ + (e->globalPosition().toPoint() - pressGlobal_));
  dragging_ = false;
}

}  // namespace korv::ui
