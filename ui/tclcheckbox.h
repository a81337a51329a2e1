// SPDX-License-Identifier: GPL-3.0-or-later
// TclCheckBox: a three-state picture check box (0 clear, 1 ticked, 2 third state) with one
// picture per state and enabled flag. A click makes 0 -> 1 and 1 or 2 -> 0, calls the
// state-change event with the old state, then the click event, then redraws.
#pragma once
#include <functional>

#include "ui/tclresimage.h"

namespace korv::ui {

class TclCheckBox;
using TclStateChange = std::function<void(TclCheckBox*, int oldState)>;
using TclCheckClick = std::function<void(TclCheckBox*)>;

class TclCheckBox : public TclResImage {
 public:
  explicit TclCheckBox(QWidget* owner = nullptr);

  void SetPictures(int clear, int clearDisabled, int ticked, int tickedDisabled, int third,
                   int thirdDisabled);
  // Ignores values above 2 and the current value; otherwise sets it, calls the state-change
  // event with the old state and redraws.
  void SetState(int state);
  int State() const { return state_; }
  bool IsChecked() const { return state_ == 1 || state_ == 2; }
  void SetOnStateChange(TclStateChange h) { onStateChange_ = std::move(h); }
  void SetOnClick(TclCheckClick h);
  // The picture the current state and enabled flag ask for.
  virtual int WantedPicture() const;
  // A click as the mouse gives it (also used by the hot box's text).
  void ClickBox();

 protected:
  void Redraw() { SetPicture(WantedPicture()); update(); }
  void UpdateCursor();
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void changeEvent(QEvent* e) override;

  int state_ = 0;
  bool pressed_ = false;
  // clear, clear disabled, ticked, ticked disabled, third, third disabled
  int pictures_[6] = {-1, -1, -1, -1, -1, -1};
  TclStateChange onStateChange_;
  TclCheckClick onClick_;
};

}  // namespace korv::ui
