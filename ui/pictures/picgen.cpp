// SPDX-License-Identifier: GPL-3.0-or-later
// Makes every picture of the window programs from code, at 1x and 2x, so the PNGs under
// resources/pictures are reproducible: `korv_picgen OUTDIR`. The output is deterministic (no
// time stamps, fixed drawing); the committed files are its output.
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>
#include <functional>
#include <vector>

#include "ui/pictureids.h"
#include "ui/pictures/picturewriter.h"

namespace {

using namespace korv::ui::pic;
using namespace korv::ui::picgen;

// Holds the drawing code and the table of the program pictures and hands that table to
// RunGenerator. The small controls come from functions that take colours and return a closure, run
// later with a painter and a size, so the variants of a control differ only in arguments. Larger
// pictures have functions of their own. Later shapes cover earlier ones, and the pen and brush set
// for one shape stay in force for the next, so the order of the steps matters.
const QColor kWindow = Rgb(9, 3, 3);
const QColor kRedDark = Rgb(111, 35, 38);
const QColor kRedLight = Rgb(160, 52, 46);

void Face(QPainter& p, QSizeF s, QColor top, QColor bottom, QColor border, qreal radius) {
  // A 1 wide pen is centred on its path, so an inset of half a unit keeps the border inside: at
  // 103 x 20 the path runs from 0.5 to 102.5 and the stroke from 0 to 103.
  QRectF r(0.5, 0.5, s.width() - 1, s.height() - 1);
  QLinearGradient g(0, 0, 0, s.height());
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.setBrush(g);
  p.setPen(QPen(border, 1));
  p.drawRoundedRect(r, radius, radius);
}

Draw Button(QColor top, QColor bottom, QColor border) {
  // Captured by value, because the closure outlives the arguments of this call; Pictures() stores
  // it and it is drawn later.
  return [=](QPainter& p, QSizeF s) { Face(p, s, top, bottom, border, 3); };
}

Draw Cross(QColor bg, QColor line) {
  return [=](QPainter& p, QSizeF s) {
    // A background with alpha 0 means no plate, only the two strokes; the normal cross uses this.
    if (bg.alpha()) {
      p.setPen(Qt::NoPen);
      p.setBrush(bg);
      p.drawRoundedRect(QRectF(1, 1, s.width() - 2, s.height() - 2), 3, 3);
    }
    p.setPen(QPen(line, 2, Qt::SolidLine, Qt::RoundCap));
    qreal m = s.width() * 0.3;
    p.drawLine(QPointF(m, m), QPointF(s.width() - m, s.height() - m));
    p.drawLine(QPointF(s.width() - m, m), QPointF(m, s.height() - m));
  };
}

// state: 0 clear, 1 ticked, 2 third state.
Draw Box(int state, QColor border, QColor fill, QColor mark) {
  // State 0 stops after the box, so the mark colour passed for clear boxes is not used.
  return [=](QPainter& p, QSizeF s) {
    Face(p, s, fill.lighter(115), fill, border, 2);
    if (state == 1) {
      QPainterPath tick;
      tick.moveTo(s.width() * 0.22, s.height() * 0.52);
      tick.lineTo(s.width() * 0.42, s.height() * 0.72);
      tick.lineTo(s.width() * 0.78, s.height() * 0.28);
      // Face left its gradient as the brush; without this drawPath would fill the tick's open
      // shape.
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(mark, s.width() / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPath(tick);
    } else if (state == 2) {
      p.setPen(Qt::NoPen);
      p.setBrush(mark);
      p.drawRect(QRectF(s.width() * 0.28, s.height() * 0.28, s.width() * 0.44, s.height() * 0.44));
    }
  };
}

Draw Combo(QColor fill, QColor border, QColor arrow, bool open) {
  return [=](QPainter& p, QSizeF s) {
    Face(p, s, fill.lighter(120), fill, border, 3);
    // The arrow's centre is 12 from the right edge: (147, 12) at 159 x 24. Open draws the tip at y
    // 9 pointing up, closed at y 15 pointing down.
    qreal cx = s.width() - 12, cy = s.height() / 2;
    QPainterPath a;
    if (open) {
      a.moveTo(cx - 4, cy + 2); a.lineTo(cx + 4, cy + 2); a.lineTo(cx, cy - 3);
    } else {
      a.moveTo(cx - 4, cy - 2); a.lineTo(cx + 4, cy - 2); a.lineTo(cx, cy + 3);
    }
    a.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(arrow);
    p.drawPath(a);
  };
}

// An invalid QColor, the default, means no separator line; the list items pass a valid one.
Draw Fill(QColor c, QColor line = QColor()) {
  return [=](QPainter& p, QSizeF s) {
    p.fillRect(QRectF(QPointF(0, 0), s), c);
    if (line.isValid()) {
      p.setPen(QPen(line, 1));
      // Centred half a unit above the bottom, the line covers just the last row: 22 to 23 at a
      // height of 23.
      p.drawLine(QPointF(0, s.height() - 0.5), QPointF(s.width(), s.height() - 0.5));
    }
  };
}

// Most numbers in here are fixed for the 800 x 800 size given in Pictures(); only the black ground
// and the widths of the header bands follow s, so a new size needs new coordinates.
void MainBackground(QPainter& p, QSizeF s) {
  p.fillRect(QRectF(QPointF(0, 0), s), Qt::black);
  QLinearGradient head(0, 0, 0, 56);
  head.setColorAt(0, Rgb(60, 18, 20));
  head.setColorAt(1, Rgb(18, 5, 6));
  p.fillRect(QRectF(0, 0, s.width(), 56), head);
  p.fillRect(QRectF(0, 55, s.width(), 1), kRedLight);
  p.setPen(Qt::NoPen);
  // Drive motif in the header: a platter with a head arm.
  p.setBrush(Rgb(200, 200, 200));
  p.drawEllipse(QPointF(30, 28), 16, 16);
  // The colour of the top of the band, so the small disc looks like a hole in the platter.
  p.setBrush(Rgb(60, 18, 20));
  p.drawEllipse(QPointF(30, 28), 4, 4);
  p.setPen(QPen(kRedLight, 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(48, 12), QPointF(34, 26));
  // Light plate under the version label (dark text at 660, 782).
  p.setPen(Qt::NoPen);
  QLinearGradient plate(0, 776, 0, 800);
  plate.setColorAt(0, Rgb(214, 214, 214));
  plate.setColorAt(1, Rgb(176, 176, 176));
  p.setBrush(plate);
  p.drawRoundedRect(QRectF(648, 777, 146, 22), 4, 4);
}

// The 28 high band holds the dialog's title row: the caption label starts at y 5, and the 22 high
// cross picture placed at y 3 ends at 25. The message label begins at 43, below the red line.
void DialogBackground(QPainter& p, QSizeF s) {
  p.fillRect(QRectF(QPointF(0, 0), s), kWindow);
  QLinearGradient band(0, 0, 0, 28);
  band.setColorAt(0, Rgb(58, 18, 20));
  band.setColorAt(1, Rgb(26, 8, 9));
  p.fillRect(QRectF(0, 0, s.width(), 28), band);
  p.fillRect(QRectF(0, 28, s.width(), 1), kRedDark);
  p.setPen(QPen(Rgb(70, 24, 26), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(0.5, 0.5, s.width() - 1, s.height() - 1));
}

void SetupBackground(QPainter& p, QSizeF s) {
  p.fillRect(QRectF(QPointF(0, 0), s), kWindow);
  QLinearGradient top(0, 0, 0, 90);
  top.setColorAt(0, Rgb(52, 16, 18));
  // Ends in the window colour, so the fade meets the plain area at y 90 without an edge.
  top.setColorAt(1, kWindow);
  p.fillRect(QRectF(0, 0, s.width(), 90), top);
  p.fillRect(QRectF(0, 356, s.width(), 44), Rgb(20, 8, 8));
  p.fillRect(QRectF(0, 356, s.width(), 1), kRedDark);
  p.setPen(QPen(Rgb(70, 24, 26), 1));
  p.drawRect(QRectF(0.5, 0.5, s.width() - 1, s.height() - 1));
}

void Logo(QPainter& p, QSizeF s) {
  // The gradient's radius is 48 at 96 x 96 and the disc's only 44, so the rim stops at 44/48,
  // about 92 %, of the way to the darker grey.
  QRadialGradient g(s.width() / 2, s.height() / 2, s.width() / 2);
  g.setColorAt(0, Rgb(230, 230, 230));
  g.setColorAt(1, Rgb(150, 150, 150));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawEllipse(QRectF(4, 4, s.width() - 8, s.height() - 8));
  p.setBrush(kRedDark);
  p.drawEllipse(QPointF(s.width() / 2, s.height() / 2), 10, 10);
  p.setPen(QPen(kRedLight, 6, Qt::SolidLine, Qt::RoundCap));
  // At 96 x 96 the arm runs from (86, 10) to (60, 36), ending outside the hub, whose radius is 10
  // around (48, 48).
  p.drawLine(QPointF(s.width() - 10, 10), QPointF(s.width() / 2 + 12, s.height() / 2 - 12));
}

void Header(QPainter& p, QSizeF s) {
  QLinearGradient g(0, 0, s.width(), 0);
  g.setColorAt(0, Rgb(111, 35, 38, 200));
  g.setColorAt(1, Rgb(111, 35, 38, 0));
  // Paints just the bottom 2 rows, 46 to 48 at this size, fading from alpha 200 to 0; the rest of
  // the picture is left as it was.
  p.fillRect(QRectF(0, s.height() - 2, s.width(), 2), g);
}

void Circle(QPainter& p, QSizeF s, QColor fill, QColor ring) {
  p.setPen(QPen(ring, 1.5));
  p.setBrush(fill);
  p.drawEllipse(QRectF(1, 1, s.width() - 2, s.height() - 2));
}

void Folder(QPainter& p, QSizeF) {
  p.setPen(QPen(Rgb(150, 110, 40), 1));
  p.setBrush(Rgb(230, 180, 70));
  p.drawRoundedRect(QRectF(1.5, 3.5, 6, 3), 1, 1);
  // Drawn after the tab and overlapping it from 5.5 to 6.5, so the body hides the tab's lower
  // edge.
  p.drawRoundedRect(QRectF(1.5, 5.5, 13, 9), 1.5, 1.5);
}

// One row per picture: the id, the 1x size and the function that draws it. An id added to
// pictureids.h needs a row here to be drawn, and painters with fixed coordinates, such as Folder,
// depend on the size given.
std::vector<Picture> Pictures() {
  const QColor grey = Rgb(150, 150, 150), dim = Rgb(70, 70, 70);
  // Pressed buttons have the darker colour on top, the reverse of the normal ones, which makes
  // them look pushed in.
  return {
      {kSetupBackground, {500, 400}, SetupBackground},
      {kSetupLogo, {96, 96}, Logo},
      {kClearBox, {16, 16}, Box(0, grey, Rgb(30, 30, 30), Qt::white)},
      {kClearBoxHot, {16, 16}, Box(0, kRedLight, Rgb(80, 40, 40), Qt::white)},
      {kClearBoxDisabled, {16, 16}, Box(0, dim, Rgb(20, 20, 20), dim)},
      {kTickedBox, {16, 16}, Box(1, grey, Rgb(30, 30, 30), Rgb(235, 90, 70))},
      {kTickedBoxHot, {16, 16}, Box(1, kRedLight, Rgb(80, 40, 40), Rgb(255, 120, 100))},
      {kTickedBoxDisabled, {16, 16}, Box(1, dim, Rgb(20, 20, 20), dim)},
      {kSetupHeader, {466, 48}, Header},
      {kStepConnector, {13, 9}, [](QPainter& p, QSizeF s) { p.fillRect(QRectF(0, 3.5, s.width(), 2), Rgb(120, 120, 120)); }},
      {kStepCircle, {23, 23}, [](QPainter& p, QSizeF s) { Circle(p, s, Rgb(30, 30, 30), Rgb(120, 120, 120)); }},
      {kStepCircleLit, {23, 23}, [](QPainter& p, QSizeF s) { Circle(p, s, kRedLight, Rgb(230, 120, 100)); }},
      {kSetupButton, {103, 20}, Button(Rgb(48, 48, 48), Rgb(26, 26, 26), Rgb(90, 90, 90))},
      {kSetupButtonHot, {103, 20}, Button(Rgb(64, 64, 64), Rgb(36, 36, 36), Rgb(190, 80, 60))},
      {kSetupButtonPressed, {103, 20}, Button(Rgb(20, 20, 20), Rgb(40, 40, 40), Rgb(150, 60, 50))},
      {kSetupButtonDisabled, {103, 20}, Button(Rgb(28, 28, 28), Rgb(22, 22, 22), Rgb(50, 50, 50))},
      {kFolderIcon, {16, 16}, Folder},
      {kComboNormal, {159, 24}, Combo(Rgb(26, 26, 26), Rgb(90, 90, 90), grey, false)},
      {kComboHot, {159, 24}, Combo(Rgb(36, 36, 36), kRedLight, Rgb(220, 220, 220), false)},
      {kComboOpen, {159, 24}, Combo(Rgb(36, 36, 36), kRedLight, Rgb(220, 220, 220), true)},
      {kComboDisabled, {159, 24}, Combo(Rgb(18, 18, 18), Rgb(50, 50, 50), dim, false)},
      {kScrollUp, {5, 5}, Fill(Rgb(150, 150, 150))},
      {kScrollTrack, {5, 5}, Fill(Rgb(45, 45, 45))},
      {kScrollDown, {5, 5}, Fill(Rgb(150, 150, 150))},
      {kScrollUpDisabled, {5, 5}, Fill(Rgb(60, 60, 60))},
      {kScrollTrackDisabled, {5, 5}, Fill(Rgb(25, 25, 25))},
      {kScrollDownDisabled, {5, 5}, Fill(Rgb(60, 60, 60))},
      {kListItem, {159, 23}, Fill(Rgb(22, 22, 22), Rgb(34, 34, 34))},
      {kListItemHot, {159, 23}, Fill(Rgb(48, 40, 40), Rgb(34, 34, 34))},
      {kListItemSelectedDisabled, {159, 23}, Fill(Rgb(50, 36, 36), Rgb(34, 34, 34))},
      {kListItemSelected, {159, 23}, Fill(kRedDark, Rgb(34, 34, 34))},
      {kSetupMask, {500, 400}, Fill(Rgb(0, 0, 0, 150))},
      {kRebootButton, {137, 20}, Button(Rgb(48, 48, 48), Rgb(26, 26, 26), Rgb(90, 90, 90))},
      {kRebootButtonHot, {137, 20}, Button(Rgb(64, 64, 64), Rgb(36, 36, 36), Rgb(190, 80, 60))},
      {kRebootButtonPressed, {137, 20}, Button(Rgb(20, 20, 20), Rgb(40, 40, 40), Rgb(150, 60, 50))},
      {kRebootButtonDisabled, {137, 20}, Button(Rgb(28, 28, 28), Rgb(22, 22, 22), Rgb(50, 50, 50))},
      {kCloseCross, {22, 22}, Cross(QColor(0, 0, 0, 0), Rgb(170, 170, 170))},
      {kCloseCrossPressed, {22, 22}, Cross(kRedDark, Rgb(210, 210, 210))},
      {kCloseCrossHot, {22, 22}, Cross(kRedLight, Qt::white)},
      {kMainBackground, {800, 800}, MainBackground},
      {kMainMask, {800, 800}, Fill(Rgb(0, 0, 0, 150))},
      {kMsgDialogBackground, {287, 173}, DialogBackground},
      {kMainButton, {100, 26}, Button(kRedLight, kRedDark, Rgb(190, 80, 70))},
      {kMainButtonHot, {100, 26}, Button(Rgb(196, 70, 60), Rgb(140, 46, 44), Rgb(235, 130, 110))},
      {kMainButtonPressed, {100, 26}, Button(Rgb(80, 24, 26), Rgb(120, 38, 40), Rgb(160, 60, 55))},
      {kMainButtonDisabled, {100, 26}, Button(Rgb(48, 44, 44), Rgb(34, 30, 30), Rgb(64, 60, 60))},
      {kMainCross, {22, 22}, Cross(QColor(0, 0, 0, 0), Rgb(170, 170, 170))},
      {kMainCrossHot, {22, 22}, Cross(kRedLight, Qt::white)},
      {kMainCrossPressed, {22, 22}, Cross(kRedDark, Rgb(210, 210, 210))},
      {kMainBarBackground, {656, 16}, [](QPainter& p, QSizeF s) { Face(p, s, Rgb(22, 22, 22), Rgb(34, 34, 34), Rgb(60, 60, 60), 3); }},
      {kMainBarHead, {10, 16}, [](QPainter& p, QSizeF s) {
         QLinearGradient g(0, 0, s.width(), 0);
         g.setColorAt(0, Rgb(220, 110, 90));
         g.setColorAt(1, Rgb(255, 230, 220));
         p.setPen(Qt::NoPen);
         p.setBrush(g);
         p.drawRoundedRect(QRectF(QPointF(0, 0), s), 3, 3);
       }},
      {kMainClearBox, {20, 20}, Box(0, grey, Rgb(30, 30, 30), Qt::white)},
      {kMainClearBoxHot, {20, 20}, Box(0, kRedLight, Rgb(80, 40, 40), Qt::white)},
      {kMainClearBoxDisabled, {20, 20}, Box(0, dim, Rgb(20, 20, 20), dim)},
      {kMainTickedBox, {20, 20}, Box(1, grey, Rgb(30, 30, 30), Rgb(235, 90, 70))},
      {kMainTickedBoxHot, {20, 20}, Box(1, kRedLight, Rgb(80, 40, 40), Rgb(255, 120, 100))},
      {kMainTickedBoxDisabled, {20, 20}, Box(1, dim, Rgb(20, 20, 20), dim)},
      {kMainThirdBox, {20, 20}, Box(2, grey, Rgb(30, 30, 30), Rgb(235, 90, 70))},
      {kMainThirdBoxDisabled, {20, 20}, Box(2, dim, Rgb(20, 20, 20), dim)},
  };
}

}  // namespace

// Pictures() is called from main, by when the colour constants above, built at start-up, exist.
int main(int argc, char** argv) { return RunGenerator(argc, argv, "korv_picgen", Pictures()); }
