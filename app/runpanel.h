// SPDX-License-Identifier: GPL-3.0-or-later
// The run part of the main window: the cover over the configuration area, the progress bar, the
// step and path line with its hidden measuring label, the four time rows and Cancel, all children
// of the main window at their fixed places. They exist for the program's life and are only shown
// and hidden. Window thread only.
#pragma once
#include <QLabel>
#include <QString>

#include <functional>

#include "ui/tclimagecaptionbutton.h"
#include "ui/tclprogressbar.h"
#include "ui/tclresimage.h"

namespace korv::app {

class RunPanel {
 public:
  static constexpr int kPathWidth = 721;

  explicit RunPanel(QWidget* form);

  // Captions, fonts and the value columns for the current language.
  void ApplyTexts();
  // Cover and panel shown: bar at 0, both lines and the four values empty, Cancel enabled.
  void Begin();
  // Everything hidden again.
  void End();

  void SetStep(const QString& text);
  // Shows the path so that it fits the path label (FitPathToWidth, measured with its font).
  void SetPath(const QString& path);
  void ClearLines();
  void SetPercent(double percent);
  void SetStartTime(const QString& t) { startValue_->setText(t); }
  void SetElapsed(const QString& t) { elapsedValue_->setText(t); }
  void SetCompletion(const QString& t) { completionValue_->setText(t); }
  void SetRemaining(const QString& t) { remainingValue_->setText(t); }
  // The width of `text` in the path label's font, through the hidden measuring label.
  int Measure(const QString& text);

  std::function<void()> onCancel;

  ui::TclImage* Cover() const { return cover_; }
  ui::TclOrukProgressBar* Bar() const { return bar_; }
  QLabel* StepLabel() const { return step_; }
  QLabel* PathLabel() const { return path_; }
  QLabel* StartValue() const { return startValue_; }
  QLabel* ElapsedValue() const { return elapsedValue_; }
  QLabel* CompletionValue() const { return completionValue_; }
  QLabel* RemainingValue() const { return remainingValue_; }
  QLabel* Caption(int row) const { return captions_[row]; }
  ui::TclImageCaptionButton* CancelButton() const { return cancel_; }

 private:
  QWidget* form_;
  ui::TclImage* cover_;
  ui::TclOrukProgressBar* bar_;
  QLabel* step_;
  QLabel* path_;
  QLabel* measure_;
  QLabel* captions_[4];
  QLabel* startValue_;
  QLabel* elapsedValue_;
  QLabel* completionValue_;
  QLabel* remainingValue_;
  ui::TclImageCaptionButton* cancel_;
};

}  // namespace korv::app
