// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/tclimagecaptionbutton.h"

#include <QPainter>

namespace korv::ui {

// Draws a caption over the picture button. The text colour is looked up by face_, the same value
// that selects the picture, so both change together.
TclImageCaptionButton::TclImageCaptionButton(QWidget* owner) : TclImageButton(owner) {}

void TclImageCaptionButton::SetCaption(const QString& text) {
  caption_ = text;  // shown on the button, so no tooltip
  update();
}

void TclImageCaptionButton::SetCaptionColors(const QColor& normal, const QColor& disabled,
                                             const QColor& hot, const QColor& pressed) {
  colors_[int(ButtonFace::kNormal)] = normal;
  colors_[int(ButtonFace::kDisabled)] = disabled;
  colors_[int(ButtonFace::kHot)] = hot;
  colors_[int(ButtonFace::kPressed)] = pressed;
  update();
}

QRect TclImageCaptionButton::CaptionRect() const {
  if (centred_) return rect();
  // Only the size is used; the bounding rectangle's own origin is relative to the text's baseline,
  // and offset_ takes its place.
  QRect r = fontMetrics().boundingRect(caption_);
  return QRect(offset_, r.size());
}

void TclImageCaptionButton::paintEvent(QPaintEvent* e) {
  // The picture goes first so that the text lies on top. The base's painter has ended by the time
  // this returns, as a widget allows one active painter at a time.
  TclImageButton::paintEvent(e);
  QPainter p(this);
  p.setPen(CaptionColor());
  if (centred_)
    p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, caption_);
  else
    p.drawText(CaptionRect(), Qt::AlignLeft | Qt::AlignTop, caption_);
}

}  // namespace korv::ui
