// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/tclcustombutton.h"

#include <QMouseEvent>
#include <QPainter>

namespace korv::ui {

// Turns mouse and enabled changes into a face and a click. The handlers set hot_ and pressed_,
// Redraw asks WantedFace which face applies, and a Draw method stores it in face_ and schedules a
// repaint. Derived classes change the look through these virtual methods and learn of presses
// through PressChanged.
TclCustomButton::TclCustomButton(QWidget* owner) : TclCustomControl(owner) {
  setAttribute(Qt::WA_Hover, false);
  UpdateCursor();
}

// Leaves pressed_ out, so a held button keeps its hot or normal face unless a derived class
// overrides this.
ButtonFace TclCustomButton::WantedFace() const {
  if (!isEnabled()) return ButtonFace::kDisabled;
  if (hot_) return ButtonFace::kHot;
  return ButtonFace::kNormal;
}

void TclCustomButton::Redraw() {
  // While hidden, the face is only recorded and no Draw method runs.
  if (isHidden()) {
    face_ = WantedFace();
    return;
  }
  switch (WantedFace()) {
    case ButtonFace::kDisabled: DrawDisabled(); break;
    case ButtonFace::kHot: DrawHot(); break;
    // This class has no pressed drawing, so an override that asks for that face gets the hot one
    // here.
    case ButtonFace::kPressed: DrawHot(); break;
    case ButtonFace::kNormal: DrawNormal(); break;
  }
}

void TclCustomButton::UpdateState() {
  Redraw();
  if (onHotChange_) onHotChange_(this);
}

void TclCustomButton::MouseEnter() {
  hot_ = true;
  UpdateState();
}

void TclCustomButton::MouseLeave() {
  hot_ = false;
  UpdateState();
}

void TclCustomButton::SetUpParts() { setMouseTracking(true); }

// The result depends on the enabled state and on onClick_, so code that changes either has to call
// this again, as changeEvent and SetOnClick do.
void TclCustomButton::UpdateCursor() {
  setCursor(isEnabled() && onClick_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void TclCustomButton::SetParent(QWidget* parent) {
  TclCustomControl::SetParent(parent);
  SetUpParts();
}

void TclCustomButton::SetEnabled(bool v) {
  setEnabled(v);  // changeEvent redraws and updates the cursor
}

void TclCustomButton::SetOnClick(TclNotify handler) {
  TclCustomControl::SetOnClick(std::move(handler));
  UpdateCursor();
}

void TclCustomButton::SetFontName(const QString& face) {
  QFont f = font();
  f.setFamilies({face});
  setFont(f);
}

void TclCustomButton::SetFontHeight(int height) {
  QFont f = font();
  // Qt needs a pixel size above zero: -12 and 12 both give 12, and 0 gives 1.
  f.setPixelSize(height < 0 ? -height : qMax(1, height));
  setFont(f);
}

void TclCustomButton::SetFontStyle(bool bold, bool italic) {
  QFont f = font();
  f.setBold(bold);
  f.setItalic(italic);
  setFont(f);
}

void TclCustomButton::SetCaption(const QString& text) {
  caption_ = text;
  update();
}

void TclCustomButton::enterEvent(QEnterEvent*) { MouseEnter(); }
void TclCustomButton::leaveEvent(QEvent*) { MouseLeave(); }

void TclCustomButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !isEnabled()) return;
  pressed_ = true;
  PressChanged();
}

void TclCustomButton::mouseReleaseEvent(QMouseEvent* e) {
  // Only a release whose press began on this button counts.
  if (e->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  // The press ends before Click, so the handler runs with pressed_ already false.
  PressChanged();
  if (isEnabled() && rect().contains(e->position().toPoint())) Click();
}

void TclCustomButton::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) {
    // Disabling in mid-press drops the press, so the release that follows cannot click.
    if (!isEnabled()) pressed_ = false;
    UpdateCursor();
    Redraw();
  }
  TclCustomControl::changeEvent(e);
}

void TclCustomButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(textColor_);
  p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, caption_);
}

}  // namespace korv::ui
