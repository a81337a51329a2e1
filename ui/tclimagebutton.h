// SPDX-License-Identifier: GPL-3.0-or-later
// TclImageButton: a button drawn from four pictures (normal, disabled, hot, pressed). Its caption
// is the tooltip. With stretch (the default) it takes the normal picture's height and stretches
// the pictures to whatever size it is given; without, it takes the picture's size.
#pragma once
#include "ui/tclcustombutton.h"

namespace korv::ui {

class TclImageButton : public TclCustomButton {
 public:
  explicit TclImageButton(QWidget* owner = nullptr);

  virtual void MouseDown();
  virtual void MouseUp();
  virtual void DrawPressed() { face_ = ButtonFace::kPressed; update(); }
  virtual void Redraw();

  void UpdateState() override { Redraw(); }  // picture buttons redraw; no hot-change event
  void DrawNormal() override { face_ = ButtonFace::kNormal; update(); }
  bool CreateParts() override;
  void SetCaption(const QString& text) override;
  ButtonFace WantedFace() const override;

  void SetPictures(int normal, int disabled, int hot, int pressed);
  void SetStretch(bool stretch);
  int PictureOf(ButtonFace face) const;
  int ShownPicture() const { return PictureOf(face_); }

 protected:
  void PressChanged() override;
  void paintEvent(QPaintEvent* e) override;
  void FitToPicture();

  int pictures_[4] = {-1, -1, -1, -1};  // indexed by ButtonFace
  bool stretch_ = true;
};

}  // namespace korv::ui
