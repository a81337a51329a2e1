// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/tclprogressbar.h"

#include <QCoreApplication>
#include <QLinearGradient>
#include <QPainter>

#include <cmath>

#include "ui/uistyle.h"

namespace korv::ui {

// Two bar widgets share one stored position and one label. The first turns each new position into
// a pixel width that painting then uses for both the gradient and the head; the second derives its
// filled width anew at every paint. Both SetPosition overrides request a repaint and then run
// pending events, so events can re-enter the caller. Pictures should be set before the position,
// because the head's width enters the gradient's calculation.
QString TclCustomProgressBar::Label() const {
  return QString::number(static_cast<int>(std::lround(position_))) + QLatin1Char('%');
}

TclOrukProgressBar::TclOrukProgressBar(QWidget* owner) : TclCustomProgressBar(owner) {
  // As 0x00BBGGRR these are RGB (111, 35, 38) at the left end and (160, 52, 46) at the right.
  SetGradientColors(2499439, 3028128);
  setFont(LanguageFont("ENG", 11));
}

bool TclOrukProgressBar::CreateParts() {
  QPixmap t = Picture(track_);
  // Without a track picture the bar still gets a usable height of 16; the false result tells of
  // the missing picture.
  int h = t.isNull() ? 16 : t.deviceIndependentSize().toSize().height();
  resize(kLabelLeft + kLabelWidth, h);
  return !t.isNull() && !Picture(head_).isNull();
}

void TclOrukProgressBar::SetGradientColors(uint32_t startTColor, uint32_t endTColor) {
  start_ = FromTColor(startTColor);
  end_ = FromTColor(endTColor);
  update();
}

int TclOrukProgressBar::HeadWidth() const {
  QPixmap h = Picture(head_);
  return h.isNull() ? 0 : h.deviceIndependentSize().toSize().width();
}

void TclOrukProgressBar::SetPosition(double x) {
  position_ = x;
  // The head follows the gradient, so its width is kept free at the end. With a 16 pixel head,
  // full is 640 and 50 % gives 320. Only the width is limited: position_ and the label keep a
  // value such as 120.
  const int full = kTrackWidth - HeadWidth();
  if (x <= 0)
    gradientWidth_ = 0;
  else if (x >= 100)
    gradientWidth_ = full;
  else
    gradientWidth_ = static_cast<int>(std::lround(x / 100.0 * full));
  update();
  QCoreApplication::processEvents();
}

void TclOrukProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const qreal dpr = devicePixelRatioF();
  QPixmap track = Picture(track_, dpr);
  if (!track.isNull()) p.drawPixmap(QRect(0, 0, kTrackWidth, height()), track);
  if (gradientWidth_ > 0) {
    QLinearGradient g(0, 0, gradientWidth_, 0);
    g.setColorAt(0, start_);
    g.setColorAt(1, end_);
    p.fillRect(QRect(0, 2, gradientWidth_, height() - 4), g);
  }
  QPixmap head = Picture(head_, dpr);
  if (!head.isNull())
    p.drawPixmap(QRect(QPoint(gradientWidth_, 0), head.deviceIndependentSize().toSize()), head);
  p.setPen(labelColor_);
  p.drawText(QRect(kLabelLeft, 0, kLabelWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, Label());
}

TclXpProgressBar::TclXpProgressBar(QWidget* owner) : TclCustomProgressBar(owner) {
  SetColors(2499439, 3028128, 197386, 13816530);
  setFont(LanguageFont("ENG", 12));
}

void TclXpProgressBar::SetColors(uint32_t barStart, uint32_t barEnd, uint32_t background,
                                 uint32_t frame) {
  barStart_ = FromTColor(barStart);
  barEnd_ = FromTColor(barEnd);
  background_ = FromTColor(background);
  frame_ = FromTColor(frame);
  update();
}

void TclXpProgressBar::SetPosition(double percent) {
  position_ = percent;
  update();
  QCoreApplication::processEvents();
}

void TclXpProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres the 1 pixel pen on a pixel row, which keeps the antialiased frame
  // sharp.
  QRectF frame(0.5, 0.5, width() - 1, height() - 1);
  p.setPen(QPen(frame_, 1));
  p.setBrush(background_);
  p.drawRoundedRect(frame, 3, 3);
  const double x = std::clamp(position_, 0.0, 100.0);
  const int inner = width() - 6;
  const int filled = static_cast<int>(std::lround(inner * x / 100.0));
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, barEnd_);
  g.setColorAt(1, barStart_);
  p.setPen(Qt::NoPen);
  constexpr int kSegment = 8, kGap = 2;
  // Segments start every 10 pixels and the last is cut to fit. At width 206 and 53 %, filled is
  // 106: ten whole segments, then one of 6 pixels at offset 100.
  for (int left = 0; left < filled; left += kSegment + kGap)
    p.fillRect(QRect(3 + left, 3, qMin(kSegment, filled - left), height() - 6), g);
  p.setPen(frame_);
  p.drawText(rect(), Qt::AlignCenter, Label());
}

}  // namespace korv::ui
