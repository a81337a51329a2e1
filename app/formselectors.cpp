// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/formselectors.h"

#include <QFileDialog>
#include <QLinearGradient>
#include <QPainter>

#include "app/apppictureids.h"
#include "app/appscale.h"
#include "devices/diskpolicy.h"
#include "devices/sourcedisk.h"
#include "platform/logfileutil.h"
#include "ui/pictureids.h"
#include "ui/uistyle.h"
#include "ui/winmsgdialogfun.h"

namespace korv::app {

using namespace korv::ui;

namespace {

const QColor kCaptionGrey(200, 200, 200);
const QColor kTextGrey(140, 140, 140);

// Changes one role in a copy of the widget's own palette, so its other colours stay as they are.
void SetTextColour(QWidget* w, QColor c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, c);
  w->setPalette(p);
}

// Both dialogs differ only in accept and file mode: saving takes a name that need not exist yet,
// opening takes an existing file only. An empty string means the user cancelled, and callers test
// for exactly that.
QString RunFileDialog(QWidget* owner, bool save) {
  QFileDialog dlg(owner, QString(), QString::fromStdString(DesktopFolder()), ImageFileFilter());
  dlg.setOption(QFileDialog::DontUseNativeDialog, true);
  // Added only when the typed name has no suffix: "backup" becomes "backup.NDM", "backup.img"
  // stays.
  dlg.setDefaultSuffix(QStringLiteral("NDM"));
  if (save) {
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
  } else {
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::ExistingFile);
  }
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return QString();
  return dlg.selectedFiles().front();
}

// Position and text offset come in unscaled design units and pass through Sc here, so callers must
// not scale them first.
void MakeBox(TclHotCheckBox* b, QPoint at, QPoint textOffset) {
  b->SetPictures(ui::pic::kMainClearBox, ui::pic::kMainClearBoxDisabled, ui::pic::kMainTickedBox,
                 ui::pic::kMainTickedBoxDisabled, ui::pic::kMainThirdBox, ui::pic::kMainThirdBoxDisabled);
  b->SetHotPictures(ui::pic::kMainClearBoxHot, ui::pic::kMainTickedBoxHot);
  b->SetTextColors(kTextGrey, QColor(70, 70, 70));
  b->SetTextOffset(Sc(textOffset));
  b->move(Sc(at));
}

}  // namespace

QString ImageFileFilter() {
  // The character classes match the suffix in either case, also where file names are
  // case-sensitive. Passing both texts to one arg call fills the places together, so a percent
  // sign in the translated message is not taken for a place marker.
  return QStringLiteral("%1 (%2) (*.[nN][dD][mM])").arg(Msg(20070), QStringLiteral("NDM"));
}

FileDialogs StandardFileDialogs() {
  return {[](QWidget* o) { return RunFileDialog(o, false); }, [](QWidget* o) { return RunFileDialog(o, true); }};
}

// A file passes only if it opens as a source disk (result 0) and is recognised as an image;
// something that opens as a plain disk is refused.
ImageCheck StandardImageCheck() {
  return [](const std::string& path) {
    SourceDisk sd;
    return OpenSourceDisk(path, sd) == 0 && sd.isImage;
  };
}

// The window has no system frame, so header, title, close button and border are all made here or
// in paintEvent. `size` is in design units; the children are laid out from it unscaled and go
// through Sc one by one.
SelectorFrame::SelectorFrame(QWidget* parent, QSize size, int headerPicture, const char* name)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QString::fromLatin1(name));
  setModal(true);
  setFixedSize(Sc(size));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  pal.setColor(QPalette::WindowText, kTextGrey);
  setPalette(pal);
  header_ = new TclResImage(this);
  header_->setObjectName(objectName() + QStringLiteral("Header"));
  header_->SetPicture(headerPicture);
  // Inset by one unit on the left, top and right (752 wide in the 754 window), which leaves the
  // border drawn by paintEvent visible around it.
  header_->setGeometry(QRect(Sc(QPoint(1, 1)), Sc(QSize(size.width() - 2, 28))));
  title_ = new QLabel(this);
  title_->setObjectName(objectName() + QStringLiteral("Title"));
  title_->setGeometry(Sc(QRect(11, 5, size.width() - 60, 20)));
  SetTextColour(title_, kCaptionGrey);
  close_ = new TclImageButton(this);
  close_->setObjectName(objectName() + QStringLiteral("Close"));
  close_->SetPictures(ui::pic::kMainCross, ui::pic::kMainCross, ui::pic::kMainCrossHot, ui::pic::kMainCrossPressed);
  close_->CreateParts();
  close_->setGeometry(Sc(QRect(size.width() - 30, 3, 22, 22)));
  close_->SetOnClick([this](TclCustomControl*) { reject(); });
}

// Centres on the other window's frame: with that at x 100 and 1000 wide, a 754 wide dialog goes to
// 100 + 246 / 2 = 223. A dialog larger than the window sticks out evenly on both sides. Without a
// window the position stays as it is.
void SelectorFrame::PlaceOver(QWidget* over) {
  if (!over) return;
  QRect r = over->frameGeometry();
  move(r.x() + (r.width() - width()) / 2, r.y() + (r.height() - height()) / 2);
}

// The border is what remains of the gradient after the black fill, which leaves out one pixel on
// each side; the order of the two fills matters.
void SelectorFrame::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QLinearGradient g(0, 0, width(), 0);
  g.setColorAt(0, QColor(82, 10, 16));
  g.setColorAt(1, QColor(165, 50, 38));
  p.fillRect(rect(), g);
  p.fillRect(rect().adjusted(1, 1, -1, -1), Qt::black);
}

// Takes design units and returns a button owned by this window through Qt's parent link; the
// caller sets caption, font and click handler.
TclImageCaptionButton* SelectorFrame::MakeButton(const char* name, QRect r) {
  auto* b = new TclImageCaptionButton(this);
  b->setObjectName(QString::fromLatin1(name));
  b->SetPictures(ui::pic::kMainButton, ui::pic::kMainButtonDisabled, ui::pic::kMainButtonHot, ui::pic::kMainButtonPressed);
  b->SetCaptionColors(Qt::white, QColor(110, 110, 110), Qt::white, QColor(200, 200, 200));
  b->CreateParts();
  b->setGeometry(Sc(r));
  return b;
}

// ---- source window

FormSourceSelector::FormSourceSelector(SelectionController& sel, FileDialogs dialogs, ImageCheck check, QWidget* parent)
    : SelectorFrame(parent, QSize(754, 580), app::pic::kSourceHeader, "sourceWindow"),
      sel_(sel), dialogs_(std::move(dialogs)), check_(std::move(check)) {
  combo_ = new TclComboBox(this);
  combo_->setObjectName(QStringLiteral("sourceCombo"));
  combo_->SetPictures(ui::pic::kComboNormal, ui::pic::kComboHot, ui::pic::kComboOpen, ui::pic::kComboDisabled);
  combo_->CreateParts();
  combo_->SetOpenAbove(false);
  combo_->SetVisibleRows(8);
  combo_->setGeometry(Sc(QRect(41, 48, 671, 24)));
  if (combo_->List()) combo_->List()->resize(Sc(671), combo_->List()->height());
  targetCaption_ = new QLabel(this);
  targetCaption_->setObjectName(QStringLiteral("targetSizeCaption"));
  sourceCaption_ = new QLabel(this);
  sourceCaption_->setObjectName(QStringLiteral("sourceSizeCaption"));
  targetValue_ = new QLabel(this);
  targetValue_->setObjectName(QStringLiteral("targetSizeValue"));
  sourceValue_ = new QLabel(this);
  sourceValue_->setObjectName(QStringLiteral("sourceSizeValue"));
  for (QLabel* l : {targetCaption_, sourceCaption_, targetValue_, sourceValue_}) SetTextColour(l, kTextGrey);
  ok_ = MakeButton("sourceOk", QRect(634, 538, 100, 26));
  ok_->SetOnClick([this](TclCustomControl*) { accept(); });
  filter_ = new FileFilter(this, Sc(QRect(41, 143, 671, 351)), Sc(QRect(0, 538, 754, 26)));
  // Shares its rectangle with OK. The busy handler below shows one and hides the other, so the two
  // are not meant to be visible together.
  cancel_ = MakeButton("sourceCancel", QRect(634, 538, 100, 26));
  cancel_->SetOnClick([this](TclCustomControl*) { filter_->Cancel(); });
  cancel_->hide();
  // A replaceable function, so the filter can be pointed at another path; its users treat an empty
  // function as an empty path.
  sourcePath = [](const CloneGroup& g) { return FilterSourcePath(g); };
  // While the filter works, the source must not change and the window offers no OK or close
  // button, only Cancel, which stops the work and not the dialog. Escape still reaches done(),
  // which aborts the work itself.
  filter_->onBusyChanged = [this](bool busy) {
    ok_->setVisible(!busy);
    close_->setVisible(!busy);
    cancel_->setVisible(busy);
    if (busy) cancel_->raise();
    combo_->setEnabled(!busy);
  };
  // The controller has to take the new size, excludes and skips first, because UpdateValues reads
  // the size back from it.
  filter_->onDataSize = [this](uint64_t size, std::vector<std::string> excludes, std::vector<int> skips) {
    sel_.SetFilterDataSize(size, std::move(excludes), std::move(skips));
    UpdateValues();
  };
}

// Builds the roots without comparing paths, unlike Fill. The controller must already hold the new
// source, since the path is taken from its current group.
void FormSourceSelector::RebuildFilter() {
  filter_->BuildRoots(sourcePath ? sourcePath(sel_.Group()) : std::string());
}

// accept() and reject() both end here, so OK, the close button and Escape share this cleanup. Work
// is aborted before the tree is cleared, so it does not go on while the nodes disappear; the base
// class closes the dialog last. Fill shows the roots again at the next opening.
void FormSourceSelector::done(int r) {
  filter_->Abort();
  filter_->ClearTree();
  SelectorFrame::done(r);
}

void FormSourceSelector::ApplyTexts() {
  QFont f = CurrentFont(Sc(14));
  setFont(CurrentFont(Sc(16)));
  title_->setFont(f);
  title_->setText(Msg(20036));
  close_->SetCaption(Msg(20006));
  QFont small = CurrentFont(Sc(12));
  for (QLabel* l : {targetCaption_, sourceCaption_, targetValue_, sourceValue_}) l->setFont(small);
  targetCaption_->setText(Msg(20028));
  sourceCaption_->setText(Msg(20027));
  targetCaption_->adjustSize();
  sourceCaption_->adjustSize();
  // Both values start at one x, right of the wider caption. At scale 1 with captions 90 and 110
  // wide that is 41 + 110 + 16 = 167. `wider` is measured after fonts and texts are set and is
  // already in screen pixels, so it is not scaled again.
  int wider = std::max(targetCaption_->width(), sourceCaption_->width());
  targetCaption_->move(Sc(QPoint(41, 534)));
  sourceCaption_->move(Sc(QPoint(41, 554)));
  targetValue_->move(Sc(41) + wider + Sc(16), Sc(534));
  sourceValue_->move(Sc(41) + wider + Sc(16), Sc(554));
  ok_->SetFontName(CurrentFont(Sc(13)).family());
  ok_->SetFontHeight(-Sc(13));
  ok_->SetCaption(Msg(20004));
  cancel_->SetFontName(CurrentFont(Sc(13)).family());
  cancel_->SetFontHeight(-Sc(13));
  cancel_->SetCaption(Msg(20005));
  filter_->Tree()->setFont(CurrentFont(Sc(16)));
  // Top-level texts are made anew so that they follow a language change; deeper nodes are not
  // touched.
  for (int i = 0; i < filter_->Tree()->topLevelItemCount(); ++i) {
    QTreeWidgetItem* n = filter_->Tree()->topLevelItem(i);
    if (FolderItem* item = filter_->Tree()->ItemOf(n)) n->setText(0, FileFilter::NodeText(*item));
  }
}

// The change handler is detached until the end, so setting the index here cannot reach Choose,
// where row 0 would open a file dialog. Row 0 is the image entry and disks_[i] sits in row i + 1;
// Choose relies on that order.
void FormSourceSelector::Fill() {
  combo_->SetOnChange(nullptr);
  TclListBox* list = combo_->List();
  list->Clear();
  std::string code = GetLanguageCode();
  TclListItem image;
  image.text = Msg(20070);
  image.face = CurrentFont(12).family();
  image.height = Sc(12);
  list->AddItem(image);
  disks_ = sel_.SourceCandidates();
  // -1 means nothing is selected yet. A disk that matches the group's source replaces this value
  // in the loop.
  int selected = sel_.Group().sourceImage.empty() ? -1 : 0;
  for (size_t i = 0; i < disks_.size(); ++i) {
    TclListItem item;
    item.text = QString::fromStdString(DiskDisplayName(*disks_[i]));
    item.object = disks_[i];
    item.face = LanguageFont("ENG", 12).family();
    item.height = Sc(12);
    list->AddItem(item);
    if (sel_.Group().sourceDisk == disks_[i]) selected = int(i) + 1;
  }
  combo_->SetItemIndex(selected);
  // Remembered as the row Choose goes back to when a file dialog is cancelled or its file refused.
  last_ = selected;
  // The marks last while the source stays the same; a new source gets new roots.
  std::string path = sourcePath ? sourcePath(sel_.Group()) : std::string();
  // Equal paths are not enough to keep the roots: if the controller no longer holds a size from
  // the filter, the old marks would not match the size shown, so the roots are built again.
  if (path != filter_->SourcePath() || (filter_->HasRoots() && !sel_.FilterSized()))
    filter_->BuildRoots(path);
  else
    filter_->ShowRoots();
  UpdateValues();
  combo_->SetOnChange([this](TclCustomControl*) { Choose(combo_->ItemIndex()); });
}

// An unknown data size is shown as 0. The labels are resized after each change, as their old width
// could cut off a longer number.
void FormSourceSelector::UpdateValues() {
  targetValue_->setText(QStringLiteral("=  %1").arg(QString::fromStdString(SizeText(sel_.TargetCapacity()))));
  sourceValue_->setText(QStringLiteral("=  %1").arg(QString::fromStdString(SizeText(sel_.DataSizeKnown() ? sel_.DataSize() : 0))));
  targetValue_->adjustSize();
  sourceValue_->adjustSize();
}

// Row 0 asks for a file even if an image is already the source, so another image can be picked; a
// disk row counts only when it differs from the last one. Row 3, for example, selects disks_[2].
void FormSourceSelector::Choose(int index) {
  if (index == 0) {
    QString name = dialogs_.open ? dialogs_.open(this) : QString();
    bool ok = !name.isEmpty();
    // Without a check function every file is refused. A cancelled dialog skips this test and so
    // shows no error.
    if (ok && !(check_ && check_(name.toStdString()))) {
      ShowError(Msg(20071));
      ok = false;
    }
    if (!ok) {
      combo_->SetItemIndex(last_);
      return;
    }
    sel_.SelectSourceImage(name.toStdString());
    last_ = 0;
    // Comes after the controller's selection, because the filter's path is read from there.
    RebuildFilter();
  } else if (index > 0 && index != last_ && index <= int(disks_.size())) {
    sel_.SelectSourceDisk(disks_[index - 1]);
    last_ = index;
    RebuildFilter();
  }
  UpdateValues();
}

// ---- target window

FormTargetSelector::FormTargetSelector(SelectionController& sel, FileDialogs dialogs, QWidget* parent)
    : SelectorFrame(parent, QSize(600, 460), app::pic::kTargetHeader, "targetWindow"), sel_(sel), dialogs_(std::move(dialogs)) {
  decoration_ = new TclResImage(this);
  decoration_->setObjectName(QStringLiteral("targetDecoration"));
  decoration_->SetPicture(app::pic::kTargetDecoration);
  decoration_->setGeometry(QRect(Sc(QPoint(34, 120)), Sc(QSize(532, 272))));
  image_ = new TclHotCheckBox(this);
  image_->setObjectName(QStringLiteral("imageMode"));
  MakeBox(image_, QPoint(38, 56), QPoint(38, 2));
  clone_ = new TclHotCheckBox(this);
  clone_->setObjectName(QStringLiteral("cloneMode"));
  MakeBox(clone_, QPoint(38, 136), QPoint(38, 2));
  image_->SetOnClick([this](TclCheckBox*) { EnterImageMode(); });
  clone_->SetOnClick([this](TclCheckBox*) { EnterCloneMode(); });
  // Rows are 40 units apart, at 173, 213 and so on; box i stands for offered_[i], which Fill and
  // Accept rely on.
  for (int i = 0; i < kTargetWindowDisks; ++i) {
    boxes_[i] = new TclHotCheckBox(this);
    boxes_[i]->setObjectName(QStringLiteral("diskBox%1").arg(i));
    MakeBox(boxes_[i], QPoint(76, 173 + 40 * i), QPoint(32, 1));
    // Ticking a box clears the others, so at most one disk is chosen by clicking. Unticking
    // returns early and may leave none.
    boxes_[i]->SetOnClick([this, i](TclCheckBox* b) {
      if (!b->IsChecked()) return;
      for (int j = 0; j < kTargetWindowDisks; ++j)
        if (j != i) boxes_[j]->SetState(0);
    });
  }
  browse_ = MakeButton("browseButton", QRect(480, 74, 100, 26));
  browse_->SetOnClick([this](TclCustomControl*) { Browse(); });
  ok_ = MakeButton("targetOk", QRect(360, 418, 100, 26));
  ok_->SetOnClick([this](TclCustomControl*) { Accept(); });
  cancel_ = MakeButton("targetCancel", QRect(480, 418, 100, 26));
  cancel_->SetOnClick([this](TclCustomControl*) { reject(); });
}

void FormTargetSelector::ApplyTexts() {
  setFont(CurrentFont(Sc(16)));
  title_->setFont(CurrentFont(Sc(14)));
  title_->setText(Msg(20037));
  close_->SetCaption(Msg(20006));
  QFont box = CurrentFont(Sc(14));
  image_->setFont(box);
  clone_->setFont(box);
  image_->SetText(Msg(20083));
  clone_->SetText(Msg(20084));
  QFont disk = LanguageFont("ENG", Sc(12));
  for (TclHotCheckBox* b : boxes_) b->setFont(disk);
  for (TclImageCaptionButton* b : {browse_, ok_, cancel_}) {
    b->SetFontName(CurrentFont(Sc(13)).family());
    b->SetFontHeight(-Sc(13));
  }
  browse_->SetCaption(Msg(20085));
  ok_->SetCaption(Msg(20004));
  cancel_->SetCaption(Msg(20005));
}

// Disks beyond the number of boxes are not offered. Old ticks are cleared and clone mode is
// entered, so nothing of an earlier opening carries over.
void FormTargetSelector::Fill() {
  offered_ = sel_.TargetCandidates();
  for (int i = 0; i < kTargetWindowDisks; ++i) {
    boxes_[i]->SetState(0);
    if (i < int(offered_.size())) {
      boxes_[i]->SetText(QString::fromStdString(DiskDisplayName(*offered_[i])));
      boxes_[i]->show();
    } else {
      boxes_[i]->SetText(QString());
      boxes_[i]->hide();
    }
  }
  EnterCloneMode();
}

// The two mode boxes work as a pair of radio buttons: setting the state explicitly also ticks the
// box again when a click on the active mode has just unticked it.
void FormTargetSelector::EnterCloneMode() {
  image_->SetState(0);
  browse_->hide();
  clone_->SetState(1);
  for (TclHotCheckBox* b : boxes_) b->setEnabled(true);
  ok_->show();
}

// Disk boxes are disabled but keep their ticks, which are there again on return to clone mode. OK
// is hidden because Browse completes the choice in this mode.
void FormTargetSelector::EnterImageMode() {
  clone_->SetState(0);
  for (TclHotCheckBox* b : boxes_) b->setEnabled(false);
  image_->SetState(1);
  browse_->show();
  ok_->hide();
}

// Without a ticked disk the window still closes as accepted and the targets stay unchanged. The
// status callback runs after the targets are compacted, so it sees the final list, and only if a
// target was added, a callback is set and the controller is initialised.
void FormTargetSelector::Accept() {
  if (!ImageMode()) {
    bool added = false;
    for (int i = 0; i < int(offered_.size()) && i < kTargetWindowDisks; ++i)
      if (boxes_[i]->IsChecked()) added |= sel_.AddTarget(offered_[i]);
    if (added) sel_.CompactTargets();
    if (added && sel_.onStatusChanged && sel_.Initialised()) sel_.onStatusChanged();
  }
  accept();
}

// Cancelling leaves the window open with nothing changed. A chosen name closes it through accept()
// directly, not Accept(), so ticked disks are not added beside the image.
void FormTargetSelector::Browse() {
  QString name = dialogs_.save ? dialogs_.save(this) : QString();
  if (name.isEmpty()) return;
  sel_.SetTargetImage(name.toStdString());
  accept();
}

}  // namespace korv::app
