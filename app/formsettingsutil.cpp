// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/formsettingsutil.h"

#include "app/apppictureids.h"
#include "app/appscale.h"
#include "platform/settingsfile.h"
#include "ui/pictureids.h"
#include "ui/uistyle.h"
#include "ui/winmsglistutil.h"

namespace korv::app {

using namespace korv::ui;

// Builds the language window, fills its list from the loaded message tables and carries out a
// choice. FillLanguages has to run before the window is of use, since the constructor leaves the
// list empty. A selection in the list goes through onSelect to Choose, which switches the
// language, tells the other windows and sets changed_. Open runs the modal loop, and the end of
// the dialog leads through the finished signal to Closed, which saves the language code when
// changed_ is set.
FormSettings::FormSettings(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("languageWindow"));
  setModal(true);
  setFixedSize(Sc(QSize(287, 173)));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);
  background_ = new TclResImage(this);
  background_->setObjectName(QStringLiteral("languageBackground"));
  background_->SetPicture(app::pic::kLanguageBackground);
  background_->setGeometry(QRect(0, 0, Sc(287), Sc(173)));
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("languageTitle"));
  title_->setGeometry(Sc(QRect(11, 5, 240, 20)));
  QPalette tp = title_->palette();
  tp.setColor(QPalette::WindowText, QColor(200, 200, 200));
  title_->setPalette(tp);
  close_ = new TclImageButton(this);
  close_->setObjectName(QStringLiteral("languageClose"));
  close_->SetPictures(ui::pic::kMainCross, ui::pic::kMainCross, ui::pic::kMainCrossHot, ui::pic::kMainCrossPressed);
  close_->CreateParts();
  close_->setGeometry(Sc(QRect(257, 3, 22, 22)));
  // The cross and OK do the same: a choice has already taken effect when it was made, so there is
  // nothing to cancel.
  close_->SetOnClick([this](TclCustomControl*) { accept(); });
  ok_ = new TclImageCaptionButton(this);
  ok_->setObjectName(QStringLiteral("languageOk"));
  ok_->SetPictures(ui::pic::kMainButton, ui::pic::kMainButtonDisabled, ui::pic::kMainButtonHot, ui::pic::kMainButtonPressed);
  ok_->SetCaptionColors(Qt::white, QColor(110, 110, 110), Qt::white, QColor(200, 200, 200));
  ok_->CreateParts();
  ok_->setGeometry(Sc(QRect(93, 131, 100, 26)));
  ok_->SetOnClick([this](TclCustomControl*) { accept(); });
  list_ = new TclListBox(this);
  list_->setObjectName(QStringLiteral("languageList"));
  list_->setGeometry(Sc(QRect(11, 34, 265, 90)));
  list_->SetItemPictures(ui::pic::kListItem, ui::pic::kListItemHot, ui::pic::kListItemSelected,
                         ui::pic::kListItemSelectedDisabled);
  const int strip[3] = {ui::pic::kScrollUp, ui::pic::kScrollTrack, ui::pic::kScrollDown};
  const int stripOff[3] = {ui::pic::kScrollUpDisabled, ui::pic::kScrollTrackDisabled, ui::pic::kScrollDownDisabled};
  list_->SetScrollStrip(5, strip, stripOff);
  list_->onSelect = [this](int i) { Choose(i); };
  writeLanguage = [](const std::string& code) { return WriteLanguage(code); };
  // QDialog emits finished for accept and reject alike, so Escape saves a changed language too;
  // the result code plays no part.
  connect(this, &QDialog::finished, this, [this](int) { Closed(); });
}

void FormSettings::FillLanguages() {
  list_->Clear();
  int selected = -1;
  std::vector<clMsgObject*> tables = MsgTables().Tables();
  for (size_t i = 0; i < tables.size(); ++i) {
    clMsgObject* t = tables[i];
    TclListItem item;
    // The caption falls back in steps: the table's own text 20001, then the native name for its
    // code, then the bare code.
    std::optional<std::u16string_view> name = t->GetText(20001);
    if (name && !name->empty())
      item.text = ToQString(*name);
    else if (auto native = GetNativeLanguageName(t->code))
      item.text = ToQString(*native);
    else
      item.text = QString::fromLatin1(t->code);
    // The table pointer travels with the item, and Choose casts it back, so the tables must
    // outlive the list.
    item.object = t;
    item.charset = GetLanguageCharset(t->code);
    item.face = QString::fromLatin1(GetLanguageFontName(t->code));
    item.height = Sc(12);
    list_->AddItem(item);
    if (t == MsgTables().Current()) selected = int(i);
  }
  // With no current table among them the first row is selected; an empty list keeps -1.
  if (selected < 0 && list_->Count() > 0) selected = 0;
  list_->SetItemIndex(selected);
}

void FormSettings::ApplyTexts() {
  setFont(CurrentFont(Sc(16)));
  title_->setFont(CurrentFont(Sc(14)));
  title_->setText(Msg(20007));
  ok_->SetFontName(CurrentFont(Sc(13)).family());
  ok_->SetFontHeight(-Sc(13));
  ok_->SetCaption(Msg(20004));
  close_->SetCaption(Msg(20006));
}

void FormSettings::Open(QWidget* over) {
  changed_ = false;
  ApplyTexts();
  if (list_->ItemIndex() >= 0) list_->ScrollTo(list_->ItemIndex());
  if (over) {
    QRect r = over->frameGeometry();
    // Centred on the frame of `over`: at scale 1, a frame 800 wide at x = 100 gives 100 + (800 -
    // 287) / 2 = 356.
    move(r.x() + (r.width() - width()) / 2, r.y() + (r.height() - height()) / 2);
  }
  // Blocks until the window ends; Closed has run by then.
  exec();
}

void FormSettings::Choose(int i) {
  if (i < 0 || i >= list_->Count()) return;
  list_->SetItemIndex(i);
  auto* table = static_cast<clMsgObject*>(list_->Item(i).object);
  // Has to come before the callback and ApplyTexts, which are there to show texts in the new
  // language.
  SetCurrentLanguage(table);
  if (onLanguageChanged) onLanguageChanged();
  ApplyTexts();
  changed_ = true;
}

void FormSettings::Closed() {
  if (changed_ && writeLanguage) writeLanguage(GetLanguageCode());
  // Cleared after saving, so a second call without a new choice writes nothing.
  changed_ = false;
}

}  // namespace korv::app
