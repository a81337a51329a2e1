// SPDX-License-Identifier: GPL-3.0-or-later
// TclCustomControl: base of the custom-drawn controls. Each control is one QWidget that paints
// its own pictures and text; the accessors are virtual so that a control can react to them.
#pragma once
#include <QWidget>

#include <functional>

namespace korv::ui {

class TclCustomControl;
using TclNotify = std::function<void(TclCustomControl*)>;

enum TclAnchor { kAnchorLeft = 1, kAnchorTop = 2, kAnchorRight = 4, kAnchorBottom = 8 };

class TclCustomControl : public QWidget {
 public:
  explicit TclCustomControl(QWidget* owner = nullptr);

  virtual void SetParent(QWidget* parent);
  virtual void SetAnchors(int anchors);
  virtual void SetAlign(int align) { align_ = align; }
  virtual bool GetVisible() const { return isVisibleTo(parentWidget()) && !isHidden(); }
  virtual void SetVisible(bool v) { setVisible(v); }
  virtual int GetTop() const { return y(); }
  virtual void SetTop(int v) { move(x(), v); }
  virtual int GetLeft() const { return x(); }
  virtual void SetLeft(int v) { move(v, y()); }
  virtual int GetHeight() const { return height(); }
  virtual void SetHeight(int v) { resize(width(), v); }
  virtual int GetWidth() const { return width(); }
  virtual void SetWidth(int v) { resize(v, height()); }
  virtual bool GetEnabled() const { return isEnabled(); }
  virtual void SetEnabled(bool v) { setEnabled(v); }
  virtual Qt::CursorShape GetCursor() const { return cursor().shape(); }
  virtual void SetCursor(Qt::CursorShape c) { setCursor(c); }
  virtual const TclNotify& GetOnClick() const { return onClick_; }
  virtual void SetOnClick(TclNotify handler) { onClick_ = std::move(handler); }
  virtual void BringPartsToFront() { raise(); }

  int Anchors() const { return anchors_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void Click() {
    if (onClick_) onClick_(this);
  }

  TclNotify onClick_;
  int anchors_ = kAnchorLeft | kAnchorTop;
  int align_ = 0;
  int rightGap_ = -1;  // distance to the parent's right edge kept by a right anchor
};

}  // namespace korv::ui
