// SPDX-License-Identifier: GPL-3.0-or-later
// The language window (287 x 173): one item per carried language table in its own font; picking
// an item makes it current and re-applies every window's texts at once. The choice is written to
// the settings file when the window closes, and only when it changed. Window thread only.
#pragma once
#include <QDialog>
#include <QLabel>

#include <functional>

#include "ui/tclimagebutton.h"
#include "ui/tclimagecaptionbutton.h"
#include "ui/tcllistbox.h"
#include "ui/tclresimage.h"

namespace korv::app {

class FormSettings : public QDialog {
 public:
  explicit FormSettings(QWidget* parent = nullptr);
  // Fills the list once (called when the window is built).
  void FillLanguages();
  void ApplyTexts();
  // Opens the window modally over `over`; on closing writes the language if it changed.
  void Open(QWidget* over);
  // What choosing item `i` does.
  void Choose(int i);
  bool Changed() const { return changed_; }
  void ResetChanged() { changed_ = false; }
  // Writes the code after a change (called on closing; replaceable in tests).
  std::function<bool(const std::string& code)> writeLanguage;
  // Re-applies the other windows' texts after a change.
  std::function<void()> onLanguageChanged;
  ui::TclListBox* List() const { return list_; }
  // Called on closing when something changed.
  void Closed();

 private:
  ui::TclResImage* background_;
  QLabel* title_;
  ui::TclImageButton* close_;
  ui::TclImageCaptionButton* ok_;
  ui::TclListBox* list_;
  bool changed_ = false;
};

}  // namespace korv::app
