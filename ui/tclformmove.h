// SPDX-License-Identifier: GPL-3.0-or-later
// TclFormMove: an invisible strip that moves its window while dragged with the left button:
// through the window system (QWindow::startSystemMove) where it can, else by the mouse's
// distance from the pressed point. Anchored left, top and right, so it keeps the window's width.
#pragma once
#include <QPoint>

#include "ui/tclcustomcontrol.h"

namespace korv::ui {

class TclFormMove : public TclCustomControl {
 public:
  explicit TclFormMove(QWidget* owner = nullptr);
  // Off for the tests of the fall-back (offscreen has no system move anyway).
  void SetUseSystemMove(bool on) { useSystemMove_ = on; }
  bool Dragging() const { return dragging_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

  bool useSystemMove_ = true;
  bool dragging_ = false;
  QPoint pressGlobal_;
  QPoint windowStart_;
};

}  // namespace korv::ui
