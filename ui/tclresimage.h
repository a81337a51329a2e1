// SPDX-License-Identifier: GPL-3.0-or-later
// TclImage: an auto-sizing image. TclResImage: shows a picture by resource id and kind (1 bitmap,
// 2 PNG: both come from the embedded PNGs here) and reloads only when the id changes.
#pragma once
#include <QPixmap>
#include <QWidget>

#include <functional>

namespace korv::ui {

class TclImage : public QWidget {
 public:
  explicit TclImage(QWidget* owner = nullptr) : QWidget(owner) {}
  void SetPixmap(const QPixmap& pm);
  const QPixmap& Pixmap() const { return pixmap_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  QPixmap pixmap_;
};

class TclResImage : public TclImage {
 public:
  explicit TclResImage(QWidget* owner = nullptr) : TclImage(owner) {}
  // Shows picture `id` (-1: none). Returns false when the program does not carry it.
  bool SetPicture(int id, int kind = 2);
  int PictureId() const { return id_; }
  int Loads() const { return loads_; }  // how often a picture was loaded

 protected:
  void paintEvent(QPaintEvent* e) override;
  // Sizes the control for a newly shown picture of `size`.
  virtual void FitSize(QSize size) { resize(size); }
  int id_ = -1;
  int kind_ = 2;
  int loads_ = 0;
};

}  // namespace korv::ui
