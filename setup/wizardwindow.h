// SPDX-License-Identifier: GPL-3.0-or-later
// The window shared by the installer and the uninstaller: a borderless 500 x 400 window with the
// background, logo and header pictures, the version label, the page title, the three-step
// indicator, three shared caption buttons at the bottom, a dragging strip, two bands and the
// shaded mask shown under message dialogs. Pages wire the shared buttons in their Enter.
#pragma once
#include <QLabel>
#include <QWidget>

#include <functional>

#include "ui/custompage.h"
#include "ui/tclimagecaptionbutton.h"
#include "ui/tclresimage.h"

namespace korv::setup {

class WizardWindow : public QWidget {
 public:
  static constexpr int kWidth = 500;
  static constexpr int kHeight = 400;
  static constexpr int kContentLeft = 140;  // right of the logo

  WizardWindow();
  ~WizardWindow() override;

  // Builds the pictures, labels, buttons, strip, bands and mask (BuildWindow). False when a
  // part cannot be made.
  bool Build();
  // Lights the step indicator: 0 hides it, 1..3 lights that number.
  void ShowStep(int step);
  int ShownStep() const { return step_; }
  // Fonts of the current language on the window, the title and the buttons; then places the
  // buttons, the version label, the header and the indicator.
  void ApplyLanguage();

  enum class Button { kLeft, kMiddle, kRight };
  // Sets a shared button's caption (message id; 0 hides it), enabled flag and click handler.
  void SetButton(Button b, int msgId, std::function<void()> click, bool enabled = true);
  ui::TclImageCaptionButton* ButtonOf(Button b) const;
  QLabel* TitleLabel() const { return title_; }
  QLabel* VersionLabel() const { return version_; }
  QWidget* Mask() const { return mask_; }
  QWidget* StepPart(int i) const;  // circle of number i (1..3)

  // Called on a close request from the window system; return false to keep the window open.
  std::function<bool()> onCloseRequest;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  ui::TclImageCaptionButton* MakeButton();
  ui::TclResImage* background_ = nullptr;
  ui::TclResImage* logo_ = nullptr;
  ui::TclResImage* header_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* version_ = nullptr;
  ui::TclImageCaptionButton* buttons_[3] = {};
  int buttonIds_[3] = {0, 0, 0};
  ui::TclResImage* circles_[3] = {};
  QLabel* numbers_[3] = {};
  ui::TclResImage* connectors_[2] = {};
  ui::TclResImage* mask_ = nullptr;
  int step_ = 0;
};

// A QLabel that calls a handler when clicked (hand cursor).
class ClickLabel : public QLabel {
 public:
  explicit ClickLabel(QWidget* parent) : QLabel(parent) { setCursor(Qt::PointingHandCursor); }
  std::function<void()> onClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
};

// Colours of the window (TColor values).
inline constexpr uint32_t kWindowColor = 197385;
inline constexpr uint32_t kFontColor = 13816530;
inline constexpr uint32_t kTitleColor = 13158600;
inline constexpr uint32_t kStepNumberColor = 11908533;

// A label in the window's font colour, word-wrapped to `width`.
QLabel* MakeTextLabel(QWidget* parent, int left, int top, int width);

}  // namespace korv::setup
