// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/pictures/picturewriter.h"

#include <QGuiApplication>
#include <QImage>

#include <cstdio>

namespace korv::ui::picgen {

// Draws every picture in the same 1x coordinates for both scales and lets the painter's scale fill
// the larger image, so a 40x20 picture at 2x is redrawn at 80x40 rather than enlarged. OUTDIR must
// already exist. The first failed save ends the run and leaves earlier files in place.
int RunGenerator(int argc, char** argv, const char* program, const std::vector<Picture>& pictures) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", program);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  for (const Picture& pic : pictures) {
    for (int scale : {1, 2}) {
      QImage img(pic.size * scale, QImage::Format_ARGB32_Premultiplied);
      img.fill(Qt::transparent);
      {
        // The inner scope ends the painter before the image is converted and saved.
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        pic.draw(p, QSizeF(pic.size));
      }
      QString name = QStringLiteral("%1/%2%3.png").arg(out).arg(pic.id).arg(scale == 2 ? "@2x" : "");
      if (!img.convertToFormat(QImage::Format_ARGB32).save(name, "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", program, qPrintable(name));
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace korv::ui::picgen
