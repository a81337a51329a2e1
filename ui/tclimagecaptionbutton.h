// SPDX-License-Identifier: GPL-3.0-or-later
// TclImageCaptionButton: an image button with a caption drawn in one colour per state
// (defaults black, grey, white, grey). Centred mode (the default) centres and word-wraps the
// caption over the whole button; otherwise it sits at the caption offset.
#pragma once
#include <QPoint>

#include "ui/tclimagebutton.h"

namespace korv::ui {

class TclImageCaptionButton : public TclImageButton {
 public:
  explicit TclImageCaptionButton(QWidget* owner = nullptr);

  void SetCaption(const QString& text) override;
  void SetCaptionColors(const QColor& normal, const QColor& disabled, const QColor& hot,
                        const QColor& pressed);
  void SetCaptionOffset(QPoint offset) { offset_ = offset; update(); }
  void SetCentred(bool centred) { centred_ = centred; update(); }
  QColor CaptionColor() const { return colors_[int(face_)]; }
  QColor CaptionColorOf(ButtonFace f) const { return colors_[int(f)]; }
  // The caption's rectangle inside the button.
  QRect CaptionRect() const;

 protected:
  void paintEvent(QPaintEvent* e) override;

  QColor colors_[4] = {Qt::black, Qt::gray, Qt::white, Qt::gray};  // by ButtonFace
  QPoint offset_;
  bool centred_ = true;
};

}  // namespace korv::ui
