// SPDX-License-Identifier: GPL-3.0-or-later
// TclListBox: the owner-drawn list of the combo box and of the language window. Items keep their
// order; each has a text, an attached object and its own font (character set, face, height).
// Rows are `ItemHeight()` apart; a scroll strip at the right scrolls when not all rows fit.
#pragma once
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace korv::ui {

struct TclListItem {
  QString text;
  void* object = nullptr;  // not owned
  int charset = 1;
  QString face;            // font family; empty: the list's font
  int height = 12;         // pixels
};

class TclListBox : public QWidget {
 public:
  static constexpr int kDefaultItemHeight = 23;

  explicit TclListBox(QWidget* owner = nullptr);

  int AddItem(const TclListItem& item);
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  const TclListItem& Item(int i) const { return items_[i]; }
  QFont ItemFont(int i) const;

  int ItemIndex() const { return selected_; }
  void SetItemIndex(int i);
  int HotIndex() const { return hot_; }
  int TopIndex() const { return top_; }
  void ScrollTo(int i);  // makes row i visible
  int VisibleRows() const;
  int ItemHeight() const { return itemHeight_; }
  void SetItemHeight(int h) { itemHeight_ = h; update(); }
  void SetTextIndent(int indent) { indent_ = indent; update(); }
  void SetItemPictures(int normal, int hot, int selected, int selectedDisabled);
  void SetTextColors(const QColor& normal, const QColor& selected, const QColor& disabled);
  void SetNoHighlight(bool on) { noHighlight_ = on; update(); }
  void SetScrollStrip(int width, const int pictures[3], const int disabledPictures[3]);
  void SetBorder(bool on, const QColor& c = QColor(90, 90, 90)) { border_ = on; borderColor_ = c; update(); }
  bool HasBorder() const { return border_; }
  int ItemsWidth() const;
  // Picture and text colour row i is drawn with.
  int PictureOf(int i) const;
  QColor TextColorOf(int i) const;
  // Row under a point of the list, or -1.
  int RowAt(QPoint p) const;
  QRect RowRect(int i) const;

  // Called when the user picks an item (click or Enter).
  std::function<void(int)> onSelect;
  // Called on Escape.
  std::function<void()> onCancel;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

  std::vector<TclListItem> items_;
  int selected_ = -1, hot_ = -1, top_ = 0;
  int itemHeight_ = kDefaultItemHeight;
  int indent_ = 12;
  int pictures_[4] = {-1, -1, -1, -1};  // normal, hot, selected, selected disabled
  QColor textNormal_{210, 210, 210}, textSelected_{255, 255, 255}, textDisabled_{100, 100, 100};
  bool noHighlight_ = false;
  int stripWidth_ = 0;
  int strip_[3] = {-1, -1, -1}, stripDisabled_[3] = {-1, -1, -1};
  bool border_ = false;
  QColor borderColor_;
};

}  // namespace korv::ui
