// SPDX-License-Identifier: GPL-3.0-or-later
// The one scale of the cloning program's windows: places, sizes and font pixels are written for
// an 800 x 800 design and pass through Sc() so a work area smaller than 800 pixels shrinks
// everything by one factor. Window thread only.
#pragma once
#include <QRect>
#include <QSize>

namespace korv::app {

// The factor for a work area: 1 when it holds 800 x 800, else the smaller side / 800.
double ScaleForWorkArea(QSize area);
void SetUiScale(double factor);
double UiScale();
int Sc(int v);
inline QPoint Sc(QPoint p) { return QPoint(Sc(p.x()), Sc(p.y())); }
inline QSize Sc(QSize s) { return QSize(Sc(s.width()), Sc(s.height())); }
inline QRect Sc(QRect r) { return QRect(Sc(r.topLeft()), Sc(r.size())); }

// The top-left corner that centres `size` on `area`, its top clamped into the area.
QPoint CentreOn(QRect area, QSize size);

}  // namespace korv::app
