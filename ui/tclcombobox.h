// SPDX-License-Identifier: GPL-3.0-or-later
// TclComboBox: a picture drop-down selector (pictures normal, hot, open, disabled) that shows the
// selected item's text in that item's own font. A click opens its TclListBox directly above it
// (or below) and closes it again; picking an item closes the list and calls the change event.
#pragma once
#include <QPointer>

#include <functional>

#include "ui/tclcustomcontrol.h"
#include "ui/tcllistbox.h"

namespace korv::ui {

class TclComboBox : public TclCustomControl {
 public:
  explicit TclComboBox(QWidget* owner = nullptr);
  ~TclComboBox() override;

  // Makes the list (a sibling on the same window, so it may reach beyond the combo box).
  bool CreateParts();
  void SetParent(QWidget* parent) override;
  void SetPictures(int normal, int hot, int open, int disabled);
  void SetTextColor(const QColor& c) { textColor_ = c; update(); }
  void SetTextIndent(int indent) { indent_ = indent; update(); }
  void SetVisibleRows(int rows) { rows_ = rows; }
  void SetOpenAbove(bool above) { above_ = above; }
  void SetOnChange(TclNotify h) { onChange_ = std::move(h); }
  TclListBox* List() const { return list_; }

  int ItemIndex() const { return list_ ? list_->ItemIndex() : -1; }
  void SetItemIndex(int i);
  QString Text() const;
  QFont TextFont() const;
  bool IsOpen() const { return list_ && list_->isVisible(); }
  void Open();
  void Close();
  bool Hot() const { return hot_; }
  int ShownPicture() const;

 protected:
  void Choose(int i);
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void changeEvent(QEvent* e) override;

  QPointer<TclListBox> list_;  // a sibling: deleted with the combo box or with the window
  int pictures_[4] = {-1, -1, -1, -1};  // normal, hot, open, disabled
  QColor textColor_{136, 136, 136};
  int indent_ = 12;
  int rows_ = 3;
  bool above_ = true;
  bool hot_ = false;
  TclNotify onChange_;
};

}  // namespace korv::ui
