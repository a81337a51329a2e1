// SPDX-License-Identifier: GPL-3.0-or-later
// The source window (754 x 580) and the target window (600 x 460): borderless, stay-on-top,
// modal windows over the main window with a one-pixel gradient frame, a header picture and a
// title. Every choice is applied to the SelectionController at once. Window thread only.
#pragma once
#include <QDialog>
#include <QLabel>

#include <functional>
#include <string>

#include "app/clonegrouputil.h"
#include "app/filefilter.h"
#include "ui/tclcombobox.h"
#include "ui/tclhotcheckbox.h"
#include "ui/tclimagebutton.h"
#include "ui/tclimagecaptionbutton.h"
#include "ui/tclresimage.h"

namespace korv::app {

// How the windows ask for file names; tests replace them. An empty result means cancelled.
struct FileDialogs {
  std::function<QString(QWidget* owner)> open;
  std::function<QString(QWidget* owner)> save;
};
// The non-native dialogs: opening in the invoking user's desktop, one filter "Disk Image File
// (NDM)" matching the extension in any case, default suffix NDM; save asks before overwriting.
FileDialogs StandardFileDialogs();
// The filter entry of the dialogs ("Disk Image File (NDM) (*.[nN][dD][mM])").
QString ImageFileFilter();

// True when the file is a disk image of the program's own format.
using ImageCheck = std::function<bool(const std::string& path)>;
ImageCheck StandardImageCheck();

// The frame shared by both windows.
class SelectorFrame : public QDialog {
 public:
  SelectorFrame(QWidget* parent, QSize size, int headerPicture, const char* name);
  QLabel* Title() const { return title_; }
  ui::TclImageButton* CloseButton() const { return close_; }
  // Centres the window over `over` (or leaves it where it is).
  void PlaceOver(QWidget* over);

 protected:
  void paintEvent(QPaintEvent* e) override;
  ui::TclImageCaptionButton* MakeButton(const char* name, QRect r);
  QLabel* title_;
  ui::TclResImage* header_;
  ui::TclImageButton* close_;
};

class FormSourceSelector : public SelectorFrame {
 public:
  FormSourceSelector(SelectionController& sel, FileDialogs dialogs, ImageCheck check, QWidget* parent = nullptr);
  // Fills the list (image item first, then the source disks) and selects the current source.
  void Fill();
  void ApplyTexts();
  ui::TclComboBox* Combo() const { return combo_; }
  QLabel* TargetSizeValue() const { return targetValue_; }
  QLabel* SourceSizeValue() const { return sourceValue_; }
  // What choosing list item `index` does (the list's change handler).
  void Choose(int index);
  int LastIndex() const { return last_; }
  // The file filter in the tree area; the Cancel button that replaces OK while it is busy.
  FileFilter* Filter() const { return filter_; }
  ui::TclImageCaptionButton* CancelButton() const { return cancel_; }
  ui::TclImageCaptionButton* OkButton() const { return ok_; }
  // The host path of the current source the filter opens (default: FilterSourcePath).
  std::function<std::string(const CloneGroup&)> sourcePath;
  // Closing stops a running scan or listing (as Cancel does) and empties the tree.
  void done(int r) override;

 private:
  void UpdateValues();
  void RebuildFilter();
  SelectionController& sel_;
  FileDialogs dialogs_;
  ImageCheck check_;
  ui::TclComboBox* combo_;
  QLabel* targetCaption_;
  QLabel* sourceCaption_;
  QLabel* targetValue_;
  QLabel* sourceValue_;
  ui::TclImageCaptionButton* ok_;
  ui::TclImageCaptionButton* cancel_;
  FileFilter* filter_;
  std::vector<clFunDisk*> disks_;
  int last_ = -1;
};

class FormTargetSelector : public SelectorFrame {
 public:
  FormTargetSelector(SelectionController& sel, FileDialogs dialogs, QWidget* parent = nullptr);
  // Fills the disk boxes and enters the Clone mode (what showing the window does).
  void Fill();
  void ApplyTexts();
  void EnterCloneMode();
  void EnterImageMode();
  bool ImageMode() const { return image_->State() == 1; }
  // OK: in Clone mode adds the ticked disk; then closes.
  void Accept();
  // Browse: asks for a target image; a name sets it and closes the window.
  void Browse();
  ui::TclHotCheckBox* ImageBox() const { return image_; }
  ui::TclHotCheckBox* CloneBox() const { return clone_; }
  ui::TclHotCheckBox* DiskBox(int i) const { return boxes_[i]; }
  ui::TclImageCaptionButton* BrowseButton() const { return browse_; }
  ui::TclImageCaptionButton* OkButton() const { return ok_; }
  const std::vector<clFunDisk*>& Offered() const { return offered_; }

 private:
  SelectionController& sel_;
  FileDialogs dialogs_;
  ui::TclResImage* decoration_;
  ui::TclHotCheckBox* image_;
  ui::TclHotCheckBox* clone_;
  ui::TclHotCheckBox* boxes_[kTargetWindowDisks];
  ui::TclImageCaptionButton* browse_;
  ui::TclImageCaptionButton* ok_;
  ui::TclImageCaptionButton* cancel_;
  std::vector<clFunDisk*> offered_;
};

}  // namespace korv::app
