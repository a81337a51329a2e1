// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/tclimagebutton.h"

#include <QPainter>

#include "ui/uistyle.h"

namespace korv::ui {

// Picks one of four pictures by face and scales it to the button. The base class's mouse handlers
// set pressed_ and call PressChanged, which leads through MouseDown or MouseUp to Redraw; that
// stores face_, and paintEvent looks up the picture from it.
TclImageButton::TclImageButton(QWidget* owner) : TclCustomButton(owner) {}

bool TclImageButton::CreateParts() {
  FitToPicture();
  return true;
}

void TclImageButton::SetPictures(int normal, int disabled, int hot, int pressed) {
  pictures_[int(ButtonFace::kNormal)] = normal;
  pictures_[int(ButtonFace::kDisabled)] = disabled;
  pictures_[int(ButtonFace::kHot)] = hot;
  pictures_[int(ButtonFace::kPressed)] = pressed;
  FitToPicture();
  update();
}

void TclImageButton::SetStretch(bool stretch) {
  stretch_ = stretch;
  FitToPicture();
}

void TclImageButton::FitToPicture() {
  QPixmap pm = Picture(pictures_[int(ButtonFace::kNormal)]);
  // Without a normal picture the current size stays.
  if (pm.isNull()) return;
  QSize s = pm.deviceIndependentSize().toSize();
  // Stretching keeps a width that was set: a 60 by 20 picture on a button 100 wide gives 100 by
  // 20. The resize itself marks the width as set, so later pictures change only the height.
  if (stretch_)
    resize(width() > 0 && testAttribute(Qt::WA_Resized) ? width() : s.width(), s.height());
  else
    resize(s);
}

int TclImageButton::PictureOf(ButtonFace face) const { return pictures_[int(face)]; }

void TclImageButton::SetCaption(const QString& text) {
  caption_ = text;
  setToolTip(text);
}

ButtonFace TclImageButton::WantedFace() const {
  if (!isEnabled()) return ButtonFace::kDisabled;
  if (pressed_) return ButtonFace::kPressed;
  if (hot_) return ButtonFace::kHot;
  return ButtonFace::kNormal;
}

// Hides the base class's non-virtual Redraw instead of overriding it. The base's changeEvent still
// runs its own version, which reaches this class through WantedFace and the virtual Draw methods.
void TclImageButton::Redraw() {
  switch (WantedFace()) {
    case ButtonFace::kDisabled: DrawDisabled(); break;
    case ButtonFace::kPressed: DrawPressed(); break;
    case ButtonFace::kHot: DrawHot(); break;
    case ButtonFace::kNormal: DrawNormal(); break;
  }
}

void TclImageButton::MouseDown() {
  pressed_ = true;
  Redraw();
}

void TclImageButton::MouseUp() {
  pressed_ = false;
  Redraw();
}

void TclImageButton::PressChanged() {
  if (pressed_)
    MouseDown();
  else
    MouseUp();
}

void TclImageButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPixmap pm = Picture(PictureOf(face_), devicePixelRatioF());
  // A face whose picture cannot be had falls back to the normal one.
  if (pm.isNull()) pm = Picture(PictureOf(ButtonFace::kNormal), devicePixelRatioF());
  if (!pm.isNull()) p.drawPixmap(rect(), pm);
}

}  // namespace korv::ui
