// SPDX-License-Identifier: GPL-3.0-or-later
// The progress bars: TclCustomProgressBar holds the position (a percentage 0-100);
// TclOrukProgressBar is the cloning program's bar (track picture, horizontal two-colour gradient,
// head picture at the gradient's end, "%i%%" label); TclXpProgressBar the installer's bar
// (segmented bar in four colours with a percentage label).
#pragma once
#include <QColor>
#include <QString>

#include "ui/tclcustomcontrol.h"

namespace korv::ui {

class TclCustomProgressBar : public TclCustomControl {
 public:
  explicit TclCustomProgressBar(QWidget* owner = nullptr) : TclCustomControl(owner) {}
  virtual void SetPosition(double percent) { position_ = percent; update(); }
  double Position() const { return position_; }
  // "%i%%" of the rounded position.
  QString Label() const;

 protected:
  double position_ = 0;
};

class TclOrukProgressBar : public TclCustomProgressBar {
 public:
  static constexpr int kTrackWidth = 656;  // gradient plus head at 100 %
  static constexpr int kLabelLeft = 668;
  static constexpr int kLabelWidth = 50;

  explicit TclOrukProgressBar(QWidget* owner = nullptr);
  bool CreateParts();
  // Stores the position, sizes the gradient and places the head, then handles pending window
  // messages so the bar repaints during long work (callers must expect re-entrant events).
  void SetPosition(double percent) override;
  void SetPictures(int track, int head) { track_ = track; head_ = head; CreateParts(); }
  void SetGradientColors(uint32_t startTColor, uint32_t endTColor);
  void SetLabelColor(const QColor& c) { labelColor_ = c; update(); }
  int GradientWidth() const { return gradientWidth_; }
  int HeadLeft() const { return gradientWidth_; }
  int HeadWidth() const;
  QColor StartColor() const { return start_; }
  QColor EndColor() const { return end_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

  int track_ = -1, head_ = -1;
  int gradientWidth_ = 0;
  QColor start_, end_;
  QColor labelColor_{200, 200, 200};
};

class TclXpProgressBar : public TclCustomProgressBar {
 public:
  explicit TclXpProgressBar(QWidget* owner = nullptr);
  void SetPosition(double percent) override;
  // Bar start and end, background and frame/label colours, as TColor values.
  void SetColors(uint32_t barStart, uint32_t barEnd, uint32_t background, uint32_t frame);

 protected:
  void paintEvent(QPaintEvent* e) override;
  QColor barStart_, barEnd_, background_, frame_;
};

}  // namespace korv::ui
