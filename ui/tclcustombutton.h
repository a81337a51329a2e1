// SPDX-License-Identifier: GPL-3.0-or-later
// TclCustomButton: a button with a transparent, centred, word-wrapped caption; it tracks the
// mouse itself (hot while over it, pressed while the left button is held on it) and shows the
// hand cursor while enabled and a click handler is set.
#pragma once
#include <QColor>
#include <QString>

#include "ui/tclcustomcontrol.h"

namespace korv::ui {

enum class ButtonFace { kNormal, kDisabled, kHot, kPressed };

class TclCustomButton : public TclCustomControl {
 public:
  explicit TclCustomButton(QWidget* owner = nullptr);

  // Redraws for the current state, then calls the hot-change event.
  virtual void UpdateState();
  virtual void MouseEnter();
  virtual void MouseLeave();
  virtual void SetUpParts();
  virtual void UpdateCursor();
  virtual void DrawNormal() { face_ = ButtonFace::kNormal; update(); }
  virtual void DrawDisabled() { face_ = ButtonFace::kDisabled; update(); }
  virtual void DrawHot() { face_ = ButtonFace::kHot; update(); }
  // Must be called once after construction; false when a part cannot be made.
  virtual bool CreateParts() { return true; }
  virtual void SetFontCharset(int charset) { charset_ = charset; }
  virtual void SetFontName(const QString& face);
  virtual void SetFontHeight(int height);  // VCL height: -n is n pixels
  virtual void SetFontStyle(bool bold, bool italic = false);
  virtual void SetCaption(const QString& text);

  void SetParent(QWidget* parent) override;
  void SetEnabled(bool v) override;
  void SetOnClick(TclNotify handler) override;
  void SetOnHotChange(TclNotify handler) { onHotChange_ = std::move(handler); }

  bool Hot() const { return hot_; }
  bool Pressed() const { return pressed_; }
  ButtonFace Face() const { return face_; }
  const QString& Caption() const { return caption_; }
  // The face the state asks for: disabled > pressed > hot > normal.
  virtual ButtonFace WantedFace() const;
  void SetTextColor(const QColor& c) { textColor_ = c; update(); }

 protected:
  void Redraw();
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void changeEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  virtual void PressChanged() {}

  bool hot_ = false;
  bool pressed_ = false;
  ButtonFace face_ = ButtonFace::kNormal;
  QString caption_;
  int charset_ = 1;
  QColor textColor_{210, 210, 210};
  TclNotify onHotChange_;
};

}  // namespace korv::ui
