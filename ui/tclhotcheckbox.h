// SPDX-License-Identifier: GPL-3.0-or-later
// TclHotCheckBox: a check box with hot pictures for the clear and ticked states (the third state
// uses the ticked ones) and a text that follows the box's place and enabled state. Box and text
// are painted by this one control; the text sits at the text offset from the box's corner.
#pragma once
#include <QColor>
#include <QPoint>
#include <QString>

#include "ui/tclcheckbox.h"

namespace korv::ui {

class TclHotCheckBox : public TclCheckBox {
 public:
  explicit TclHotCheckBox(QWidget* owner = nullptr);

  void SetHotPictures(int clearHot, int tickedHot);
  void SetText(const QString& text);
  const QString& Text() const { return text_; }
  void SetTextOffset(QPoint offset);
  void SetTextColors(const QColor& normal, const QColor& disabled);
  QColor TextColor() const { return isEnabled() ? textColor_ : disabledColor_; }
  bool Hot() const { return hot_; }
  int WantedPicture() const override;
  QRect TextRect() const;

 protected:
  void FitSize(QSize size) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;

  bool hot_ = false;
  int clearHot_ = -1, tickedHot_ = -1;
  QString text_;
  QPoint textOffset_{24, 0};
  QSize box_;
  QColor textColor_{210, 210, 210};
  QColor disabledColor_{100, 100, 100};
};

}  // namespace korv::ui
