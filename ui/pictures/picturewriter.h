// SPDX-License-Identifier: GPL-3.0-or-later
// The shared part of the picture generators: a picture is an id, a size in pixels at 1x and the
// code that draws it; WritePictures renders each at 1x and 2x into OUTDIR as "<id>.png" and
// "<id>@2x.png" (deterministic: no time stamps, fixed drawing).
#pragma once
#include <QColor>
#include <QPainter>
#include <QSize>
#include <QString>

#include <functional>
#include <vector>

namespace korv::ui::picgen {

using Draw = std::function<void(QPainter&, QSizeF)>;

struct Picture {
  int id;
  QSize size;
  Draw draw;
};

inline QColor Rgb(int r, int g, int b, int a = 255) { return QColor(r, g, b, a); }

// The generator's main: "program OUTDIR". Returns the process exit status (2 for bad arguments,
// 1 when a file cannot be written).
int RunGenerator(int argc, char** argv, const char* program, const std::vector<Picture>& pictures);

}  // namespace korv::ui::picgen
