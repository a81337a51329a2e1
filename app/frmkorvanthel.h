// SPDX-License-Identifier: GPL-3.0-or-later
// The cloning program's main window: frameless, 800 x 800, black, every control at its fixed
// place (through the one scale of app/appscale.h) and named by objectName. It shows the selection
// of a SelectionController and calls back for everything that opens another window or starts a
// run. Window thread only.
#pragma once
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/clonegrouputil.h"
#include "app/runpanel.h"
#include "ui/tclformmove.h"
#include "ui/tclimagebutton.h"
#include "ui/tclimagecaptionbutton.h"
#include "ui/tclresimage.h"

namespace korv::app {

// The version number 10,007 as "1.00.07".
QString VersionText(int number = 10007);

// A target line of the main window: icon at its place, text at +48, +8 and a remove button at
// +654, +3. The parts are children, so moving or showing the item moves or shows them.
class TclTargetItem : public QWidget {
 public:
  TclTargetItem(QWidget* parent, int tag);
  int Tag() const { return tag_; }
  // Shows a choice (icon picture, text with the full text as hint) or empties the item.
  void Show(int picture, const QString& text);
  void Clear();
  QString Text() const { return text_->text(); }
  ui::TclResImage* Icon() const { return icon_; }
  QLabel* Label() const { return text_; }
  ui::TclImageButton* RemoveButton() const { return remove_; }
  void ApplyFont(const QFont& f) { text_->setFont(f); }

 private:
  int tag_;
  ui::TclResImage* icon_;
  QLabel* text_;
  ui::TclImageButton* remove_;
};

class FormKorvanthel : public QWidget {
 public:
  explicit FormKorvanthel(SelectionController& selection, QWidget* parent = nullptr);

  // Texts and fonts of the current language (also after a language change).
  void ApplyTexts();
  // Status square, text and Start button from the ready check (only once initialised).
  void UpdateStatus();
  // Source text, hint and icon; target items from the slots and the target image.
  void RefreshSource();
  void RefreshTargets();
  // Centres the window on the work area (scaled when the work area is below 800 pixels).
  void PlaceOnWorkArea(QRect workArea);
  // Shows or hides the mask over the window (while the source or target window or a message is open).
  void SetMaskShown(bool on);

  // What the buttons do (set by the start-up).
  std::function<void()> onSettings, onSelectSource, onAddTarget, onStart;
  // Called once, after the first show completed.
  std::function<void()> onFirstShown;
  // Whether a clone runs (the close query refuses then).
  std::function<bool()> isRunning;

  QLabel* StatusText() const { return statusText_; }
  QWidget* StatusSquare() const { return statusSquare_; }
  ui::TclImageCaptionButton* StartButton() const { return start_; }
  TclTargetItem* TargetItem(int tag) const { return items_[tag]; }
  QLabel* SourceText() const { return sourceText_; }
  ui::TclResImage* SourceIcon() const { return sourceIcon_; }
  bool StatusIsGreen() const { return green_; }
  QWidget* Mask() const { return mask_; }
  // The run panel (hidden outside a run).
  RunPanel* Run() const { return run_.get(); }

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  QLabel* MakeLabel(const char* name, QRect r, QColor colour);
  void SetSquare(bool green);

  SelectionController& sel_;
  ui::TclResImage* header_;
  ui::TclFormMove* drag_;
  QLabel* version_;
  ui::TclImageButton* exit_;
  ui::TclImageButton* settings_;
  QLabel* sourceCaption_;
  ui::TclResImage* sourceIcon_;
  QLabel* sourceText_;
  ui::TclImageCaptionButton* select_;
  QWidget* statusSquare_;
  QLabel* statusText_;
  QLabel* targetCaption_;
  ui::TclImageCaptionButton* add_;
  TclTargetItem* items_[3];
  ui::TclImageCaptionButton* start_;
  ui::TclResImage* mask_;
  std::unique_ptr<RunPanel> run_;
  bool green_ = false;
  bool shown_ = false;
};

}  // namespace korv::app
