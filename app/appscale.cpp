// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/appscale.h"

#include <algorithm>
#include <cmath>

namespace korv::app {

namespace {
// Holds the program-wide scale factor, kept above 0 and at most 1, and the arithmetic that applies
// it: a 1024 x 600 area gives 0.75, so Sc(22) is 16.5, rounded to 17.
double gScale = 1.0;
}

double ScaleForWorkArea(QSize area) {
  int side = std::min(area.width(), area.height());
  if (side <= 0 || side >= 800) return 1.0;
  return side / 800.0;
}

void SetUiScale(double factor) { gScale = factor > 0 && factor <= 1.0 ? factor : 1.0; }
double UiScale() { return gScale; }
int Sc(int v) { return gScale == 1.0 ? v : int(std::lround(v * gScale)); }

QPoint CentreOn(QRect area, QSize size) {
  int x = area.x() + (area.width() - size.width()) / 2;
  int y = area.y() + (area.height() - size.height()) / 2;
  // A height of 700 in an area of 600 gives -50, raised to the area's top.
  return QPoint(x, std::max(y, area.y()));
}

}  // namespace korv::app
