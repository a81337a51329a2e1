// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/tclresimage.h"

#include <QPainter>

#include "ui/uistyle.h"

namespace korv::ui {

// Two image widgets size themselves to their picture in device-independent pixels. The first keeps
// the pixmap; the second keeps only an id and fetches the picture again at each paint, so it
// follows the screen's pixel ratio.
void TclImage::SetPixmap(const QPixmap& pm) {
  pixmap_ = pm;
  if (!pm.isNull()) resize(pm.deviceIndependentSize().toSize());
  update();
}

void TclImage::paintEvent(QPaintEvent*) {
  if (pixmap_.isNull()) return;
  QPainter p(this);
  p.drawPixmap(QPoint(0, 0), pixmap_);
}

bool TclResImage::SetPicture(int id, int kind) {
  if (id == id_ && kind == kind_) return true;
  id_ = id;
  kind_ = kind;
  // Counts each change of id or kind, even to -1.
  ++loads_;
  QPixmap pm = Picture(id);
  if (!pm.isNull()) FitSize(pm.deviceIndependentSize().toSize());
  update();
  return id < 0 || !pm.isNull();
}

void TclResImage::paintEvent(QPaintEvent*) {
  QPixmap pm = Picture(id_, devicePixelRatioF());
  if (pm.isNull()) return;
  QPainter p(this);
  p.drawPixmap(QRect(QPoint(0, 0), pm.deviceIndependentSize().toSize()), pm);
}

}  // namespace korv::ui
