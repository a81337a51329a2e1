// SPDX-License-Identifier: GPL-3.0-or-later
// Makes the cloning program's own pictures at 1x and 2x (`korv_apppicgen app/pictures`); the
// committed PNGs are its output.
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "app/apppictureids.h"
#include "ui/pictures/picturewriter.h"

namespace {

using namespace korv::app::pic;
using namespace korv::ui::picgen;

// A 3.5-inch drive seen from above: case, platter and arm.
void Disk(QPainter& p, QSizeF) {
  // The coordinates are fixed for a 48 x 48 picture, which is why the size argument has no name;
  // another size in Pictures would not scale the drawing.
  QLinearGradient g(0, 4, 0, 44);
  g.setColorAt(0, Rgb(200, 200, 205));
  g.setColorAt(1, Rgb(120, 120, 128));
  p.setPen(QPen(Rgb(70, 70, 76), 1));
  p.setBrush(g);
  // Edges lie on half units so that a pen one unit wide covers whole pixels at 1x: the line at x =
  // 8.5 fills 8 to 9.
  p.drawRoundedRect(QRectF(8.5, 4.5, 31, 39), 3, 3);
  p.setBrush(Rgb(60, 60, 66));
  p.drawEllipse(QPointF(24, 21), 11, 11);
  p.setBrush(Rgb(170, 170, 176));
  p.drawEllipse(QPointF(24, 21), 2.5, 2.5);
  p.setPen(QPen(Rgb(160, 52, 46), 2, Qt::SolidLine, Qt::RoundCap));
  // Drawn last so that the arm lies over the platter: its tip at (28, 26) is about 6.4 from the
  // centre (24, 21), inside the radius of 11, while its other end is outside.
  p.drawLine(QPointF(35, 36), QPointF(28, 26));
}

// A 2.5-inch solid-state disk: flat case with a label.
void Ssd(QPainter& p, QSizeF) {
  QLinearGradient g(0, 8, 0, 40);
  g.setColorAt(0, Rgb(70, 70, 76));
  g.setColorAt(1, Rgb(30, 30, 34));
  p.setPen(QPen(Rgb(130, 130, 136), 1));
  p.setBrush(g);
  p.drawRoundedRect(QRectF(6.5, 8.5, 35, 31), 3, 3);
  // Without a pen the label fills just its 28 x 9 rectangle, the same one in which the text is
  // centred below.
  p.setPen(Qt::NoPen);
  p.setBrush(Rgb(160, 52, 46));
  p.drawRect(QRectF(10, 14, 28, 9));
  p.setPen(QPen(Rgb(230, 230, 230), 1.2));
  p.setFont(QFont(QStringLiteral("Liberation Sans"), 6, QFont::Bold));
  p.drawText(QRectF(10, 14, 28, 9), Qt::AlignCenter, QStringLiteral("SSD"));
  p.setPen(QPen(Rgb(110, 110, 116), 1));
  // Five short strokes at x = 12, 17, 22, 27 and 32.
  for (int i = 0; i < 5; ++i) p.drawLine(QPointF(12 + 5 * i, 30), QPointF(12 + 5 * i, 35));
}

// A document with a disk platter on it: the disk image file.
void ImageFile(QPainter& p, QSizeF) {
  // The outline leaves out the top right corner, running from (30.5, 4.5) down to (38.5, 12.5);
  // the two lines drawn after it complete the triangle of the folded corner.
  QPainterPath page;
  page.moveTo(11.5, 4.5);
  page.lineTo(30.5, 4.5);
  page.lineTo(38.5, 12.5);
  page.lineTo(38.5, 43.5);
  page.lineTo(11.5, 43.5);
  page.closeSubpath();
  QLinearGradient g(0, 4, 0, 44);
  g.setColorAt(0, Rgb(235, 235, 238));
  g.setColorAt(1, Rgb(170, 170, 176));
  p.setPen(QPen(Rgb(80, 80, 86), 1));
  p.setBrush(g);
  p.drawPath(page);
  p.drawLine(QPointF(30.5, 4.5), QPointF(30.5, 12.5));
  p.drawLine(QPointF(30.5, 12.5), QPointF(38.5, 12.5));
  p.setBrush(Rgb(160, 52, 46));
  p.drawEllipse(QPointF(25, 28), 9, 9);
  p.setBrush(Rgb(235, 235, 238));
  p.drawEllipse(QPointF(25, 28), 2, 2);
}

// Returns the drawing function instead of painting. The colours are captured by value because the
// function is called after Gear has returned.
Draw Gear(QColor bg, QColor line) {
  return [=](QPainter& p, QSizeF s) {
    // A fully transparent background is left out, as for the normal gear; the hot and pressed ones
    // get a filled square.
    if (bg.alpha()) {
      p.setPen(Qt::NoPen);
      p.setBrush(bg);
      p.drawRoundedRect(QRectF(1, 1, s.width() - 2, s.height() - 2), 3, 3);
    }
    QPointF c(s.width() / 2, s.height() / 2);
    p.setPen(QPen(line, 2.4, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 8; ++i) {
      // Eight teeth, 45 degrees apart, each from radius 4.5 to 7. In the 22 x 22 picture the
      // centre is (11, 11), so tooth 0 runs from (15.5, 11) to (18, 11).
      double a = i * M_PI / 4;
      p.drawLine(c + QPointF(4.5 * std::cos(a), 4.5 * std::sin(a)), c + QPointF(7 * std::cos(a), 7 * std::sin(a)));
    }
    p.setPen(QPen(line, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, 4.5, 4.5);
    p.drawEllipse(c, 1.6, 1.6);
  };
}

// One shape serves all four button states, which differ only in colours. At 26 x 26 the circle is
// 19 across and the bar runs from x = 9 to 17 at y = 13.
Draw Remove(QColor bg, QColor border, QColor line) {
  return [=](QPainter& p, QSizeF s) {
    p.setPen(QPen(border, 1));
    p.setBrush(bg);
    p.drawEllipse(QRectF(3.5, 3.5, s.width() - 7, s.height() - 7));
    p.setPen(QPen(line, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(9, s.height() / 2), QPointF(s.width() - 9, s.height() / 2));
  };
}

void Header(QPainter& p, QSizeF s) {
  QLinearGradient g(0, 0, 0, s.height());
  g.setColorAt(0, Rgb(66, 18, 20));
  g.setColorAt(1, Rgb(14, 4, 4));
  p.fillRect(QRectF(QPointF(0, 0), s), g);
  p.setPen(QPen(Rgb(120, 40, 36), 1));
  // Half a unit above the bottom edge, so the line fills the last row: at height 28 it lies at
  // 27.5 and covers 27 to 28.
  p.drawLine(QPointF(0, s.height() - 0.5), QPointF(s.width(), s.height() - 0.5));
}

void Decoration(QPainter& p, QSizeF s) {
  p.setPen(QPen(Rgb(46, 22, 22), 1));
  p.setBrush(Rgb(14, 8, 8));
  // Inset by half a unit on each side so that the outline is not cut off at the picture's edge.
  p.drawRoundedRect(QRectF(0.5, 0.5, s.width() - 1, s.height() - 1), 6, 6);
}

void LanguageBackground(QPainter& p, QSizeF s) {
  p.fillRect(QRectF(QPointF(0, 0), s), Qt::black);
  QLinearGradient g(0, 0, 0, 28);
  g.setColorAt(0, Rgb(66, 18, 20));
  g.setColorAt(1, Rgb(14, 4, 4));
  p.fillRect(QRectF(0, 0, s.width(), 28), g);
  p.setPen(QPen(Rgb(165, 50, 38), 1));
  p.setBrush(Qt::NoBrush);
  // Drawn last, so the frame also runs over the title band; the empty brush keeps it from filling
  // the picture.
  p.drawRect(QRectF(0.5, 0.5, s.width() - 1, s.height() - 1));
}

// Each entry joins a picture number, its size at 1x and the function that draws it. Both headers
// share one function, which adapts to the width it is given.
std::vector<Picture> Pictures() {
  return {
      {kDiskIcon, {48, 48}, Disk},
      {kSsdIcon, {48, 48}, Ssd},
      {kImageIcon, {48, 48}, ImageFile},
      {kGear, {22, 22}, Gear(QColor(0, 0, 0, 0), Rgb(190, 190, 190))},
      {kGearHot, {22, 22}, Gear(Rgb(160, 52, 46), Qt::white)},
      {kGearPressed, {22, 22}, Gear(Rgb(111, 35, 38), Rgb(210, 210, 210))},
      {kRemove, {26, 26}, Remove(Rgb(40, 40, 40), Rgb(90, 90, 90), Rgb(200, 200, 200))},
      {kRemoveHot, {26, 26}, Remove(Rgb(160, 52, 46), Rgb(235, 130, 110), Qt::white)},
      {kRemovePressed, {26, 26}, Remove(Rgb(111, 35, 38), Rgb(160, 60, 55), Rgb(210, 210, 210))},
      {kRemoveDisabled, {26, 26}, Remove(Rgb(20, 20, 20), Rgb(40, 40, 40), Rgb(60, 60, 60))},
      {kSourceHeader, {752, 28}, Header},
      {kTargetHeader, {598, 28}, Header},
      {kTargetDecoration, {532, 272}, Decoration},
      {kLanguageBackground, {287, 173}, LanguageBackground},
  };
}

}  // namespace

int main(int argc, char** argv) { return RunGenerator(argc, argv, "korv_apppicgen", Pictures()); }
