// SPDX-License-Identifier: GPL-3.0-or-later
#include "setup/installwizard.h"

#include <QApplication>
#include <QScrollBar>

#include "platform/osinfo.h"
#include "platform/resources.h"
#include "platform/rootprefix.h"
#include "platform/settingsfile.h"
#include "setup/instancelink.h"
#include "setup/runtimecheck.h"
#include "ui/pictureids.h"
#include "ui/uistyle.h"
#include "ui/winmsgdialogfun.h"
#include "ui/winmsglistutil.h"

namespace korv::setup {

using namespace korv::ui;
using Button = WizardWindow::Button;

namespace {

// Resource id of the English licence; every other language's id is this number plus its index in
// the table of LicenceText.
constexpr int kLicenceEnglish = 21100;

const std::u16string kProductU = u"Korvanthel";

// Codes from 20000 up are message ids of the language tables; smaller ones are treated as system
// error codes.
void ShowInstallError(int code) {
  if (code >= 20000) ShowError(Msg(code));
  else ShowSystemError(code);
}

void SetupCheckBox(TclHotCheckBox* box) {
  // The ticked pair is passed twice, so the last two picture slots look the same as the ticked
  // state.
  box->SetPictures(pic::kClearBox, pic::kClearBoxDisabled, pic::kTickedBox, pic::kTickedBoxDisabled,
                   pic::kTickedBox, pic::kTickedBoxDisabled);
  box->SetHotPictures(pic::kClearBoxHot, pic::kTickedBoxHot);
  box->SetTextColors(FromTColor(kFontColor), QColor(100, 100, 100));
}

}  // namespace

QString LicenceText(const std::string& code) {
  // The index is the resource offset, so entries must keep their places: DEU has index 6 and gives
  // 21106, SVE has index 30 and gives 21130. A new language goes at the end.
  static const char* const codes[] = {"ENG", "CHT", "CHS", "JPN", "KOR", "FRA", "DEU", "ESN", "ITA", "PTG", "TRK",
                                      "PLK", "THA", "RUS", "NLD", "ARA", "DAN", "LVI", "ETI", "HUN", "CSY", "LTH",
                                      "HRV", "SRB", "SLV", "ROM", "SKY", "BGR", "UKR", "ELL", "SVE"};
  // A code that is not in the table keeps the English id.
  int id = kLicenceEnglish;
  for (int i = 0; i < static_cast<int>(std::size(codes)); ++i)
    if (code == codes[i]) id = kLicenceEnglish + i;
  auto res = LoadBinResource(id);
  if (!res) res = LoadBinResource(kLicenceEnglish);
  if (!res) return {};
  // Our licence texts are UTF-8 files.
  return QString::fromUtf8(reinterpret_cast<const char*>(res->data()), static_cast<qsizetype>(res->size()));
}

// ---- start page

clInstallPageList* clPageInstallStart::Pages() const { return static_cast<clInstallPageList*>(List()); }

// Builds the widgets once, hidden. Enter and Leave only switch their visibility, so the licence
// tick survives a visit to another page.
bool clPageInstallStart::Create() {
  QWidget* w = List()->Window();
  const int left = WizardWindow::kContentLeft;
  languageLabel = MakeTextLabel(w, left, 165, WizardWindow::kWidth - left - 20);
  languages = new TclComboBox(w);
  languages->SetPictures(pic::kComboNormal, pic::kComboHot, pic::kComboOpen, pic::kComboDisabled);
  languages->resize(159, 24);
  if (!languages->CreateParts()) return false;
  languages->SetParent(w);
  languages->move(left, 192);
  languages->SetOpenAbove(false);
  languages->SetVisibleRows(5);
  languages->hide();
  languages->SetOnChange([this](TclCustomControl*) {
    int i = languages->ItemIndex();
    // A negative index means that no row is selected, so there is no table to switch to.
    if (i < 0) return;
    // FillLanguages stored the table pointer in the row's object field; both places must agree on
    // its type.
    auto* table = static_cast<clMsgObject*>(languages->List()->Item(i).object);
    SetCurrentLanguage(table);
    // Goes through the page list and not just this page, so the title and the button captions
    // change language too.
    List()->ApplyTexts();
  });
  licenceBox = new TclHotCheckBox(w);
  SetupCheckBox(licenceBox);
  licenceBox->move(29, 300);
  licenceBox->hide();
  licenceBox->SetOnStateChange([this](TclCheckBox*, int) { UpdateInstallButton(); });
  licenceLabel = new ClickLabel(w);
  licenceLabel->setWordWrap(true);
  licenceLabel->setFixedWidth(WizardWindow::kWidth - 29 - 24 - 20);
  licenceLabel->move(29 + 24, 298);
  QPalette p = licenceLabel->palette();
  p.setColor(QPalette::WindowText, FromTColor(kFontColor));
  // palette() gave a copy, so the changed colour counts only once it is set back.
  licenceLabel->setPalette(p);
  licenceLabel->onClick = [this] { ShowLicence(); };
  licenceLabel->hide();
  return true;
}

// Runs at each entry to the page, so the list is cleared first; otherwise every visit would add
// the same languages again.
void clPageInstallStart::FillLanguages() {
  TclListBox* list = languages->List();
  list->Clear();
  // Row 0 stays selected when the current table is not among the loaded ones.
  int selected = 0;
  const auto tables = MsgTables().Tables();
  for (int i = 0; i < static_cast<int>(tables.size()); ++i) {
    clMsgObject* t = tables[i];
    TclListItem item;
    const std::string code(t->code);
    auto name = t->GetText(20001);
    // A language is listed under its own table's text 20001; without that text the native name for
    // the code is used, and failing that an empty string.
    std::u16string text = name ? std::u16string(*name) : GetNativeLanguageName(code).value_or(u"");
    item.text = ToQString(text);
    item.object = t;
    // Each row carries the font and charset of its own language, because the names are in
    // different scripts and one font may not cover them all.
    item.face = QString::fromLatin1(GetLanguageFontName(code));
    item.charset = GetLanguageCharset(code);
    item.height = 13;
    list->AddItem(item);
    if (t == MsgTables().Current()) selected = i;
  }
  languages->SetItemIndex(selected);
}

void clPageInstallStart::Enter() {
  // With a single language table there is nothing to choose, so the label and the box stay hidden.
  const bool several = MsgTables().Tables().size() > 1;
  if (several) FillLanguages();
  languageLabel->setVisible(several);
  languages->setVisible(several);
  licenceBox->show();
  licenceLabel->show();
  WizardWindow* w = Pages()->Wizard();
  w->SetButton(Button::kLeft, 20030, [this] { List()->ShowPage(Pages()->options); });
  // The tick may be left over from an earlier visit, so the button's enabled state is taken from
  // the box here and not only when the box changes.
  w->SetButton(Button::kMiddle, 20031, [this] { Install(); }, licenceBox->IsChecked());
  w->SetButton(Button::kRight, 20020, [this] { Quit(); });
}

void clPageInstallStart::Leave() {
  languageLabel->hide();
  // Closes the drop-down list before the box it belongs to is hidden.
  languages->Close();
  languages->hide();
  licenceBox->hide();
  licenceLabel->hide();
}

void clPageInstallStart::ApplyTexts() {
  languageLabel->setFont(CurrentFont(14));
  languageLabel->setText(Msg(20007));
  languageLabel->adjustSize();
  licenceLabel->setFont(CurrentFont(14));
  licenceLabel->setText(Msg(20033));
  licenceLabel->adjustSize();
}

// Called on each change of the tick. ButtonOf may give null, in which case there is nothing to
// update.
void clPageInstallStart::UpdateInstallButton() {
  if (auto* b = Pages()->Wizard()->ButtonOf(Button::kMiddle)) b->SetEnabled(licenceBox->IsChecked());
}

void clPageInstallStart::ShowLicence() { List()->ShowPage(Pages()->licence); }

void clPageInstallStart::Quit() {
  if (Ask(MsgFormat(20038, {kProductU}))) {
    // The close handler asks the same question; without clearing it the user would have to confirm
    // twice.
    Pages()->Wizard()->onCloseRequest = nullptr;
    Pages()->Wizard()->close();
  }
}

void clPageInstallStart::Install() {
  // Tests the tick again, so the progress page is not entered without it even if this is called by
  // another way than the button. ShowPage returns only after the install run has ended.
  if (licenceBox->IsChecked()) List()->ShowPage(Pages()->progress);
}

// ---- options page

bool clPageInstallOptions::Create() {
  QWidget* w = List()->Window();
  const int left = WizardWindow::kContentLeft;
  pathTitle = MakeTextLabel(w, left, 160, WizardWindow::kWidth - left - 20);
  folderIcon = new TclResImage(w);
  folderIcon->SetPicture(pic::kFolderIcon);
  folderIcon->move(left, 190);
  folderIcon->hide();
  pathText = MakeTextLabel(w, left + 22, 187, WizardWindow::kWidth - left - 22 - 20);
  // Lets the user select and copy the path.
  pathText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  desktopBox = new TclHotCheckBox(w);
  SetupCheckBox(desktopBox);
  // The shortcut is on by default. The progress page reads this box even when the options page was
  // never opened.
  desktopBox->SetState(1);
  desktopBox->move(left, 225);
  desktopBox->hide();
  return true;
}

void clPageInstallOptions::Enter() {
  pathText->setText(QString::fromStdString(InstallFolder()));
  for (QWidget* c : std::initializer_list<QWidget*>{pathTitle, folderIcon, pathText, desktopBox}) c->show();
  auto* pages = static_cast<clInstallPageList*>(List());
  pages->Wizard()->SetButton(Button::kLeft, 20021, [pages] { pages->ShowPage(pages->start); });
  // The three buttons belong to the window and are shared by the pages, so each page sets all of
  // them; a slot left out would keep the previous page's action.
  pages->Wizard()->SetButton(Button::kMiddle, 0, {});
  pages->Wizard()->SetButton(Button::kRight, 0, {});
}

void clPageInstallOptions::Leave() {
  for (QWidget* c : std::initializer_list<QWidget*>{pathTitle, folderIcon, pathText, desktopBox}) c->hide();
}

void clPageInstallOptions::ApplyTexts() {
  pathTitle->setFont(CurrentFont(14));
  pathTitle->setText(Msg(20035));
  pathText->setFont(CurrentFont(14));
  desktopBox->setFont(CurrentFont(14));
  desktopBox->SetText(Msg(20036));
}

// ---- licence page

bool clPageLisence::Create() {
  memo = new QPlainTextEdit(List()->Window());
  memo->setReadOnly(true);
  memo->setGeometry(29, 140, WizardWindow::kWidth - 58, 215);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo->setFrameShape(QFrame::NoFrame);
  QPalette p = memo->palette();
  p.setColor(QPalette::Base, FromTColor(kWindowColor));
  p.setColor(QPalette::Text, FromTColor(kFontColor));
  memo->setPalette(p);
  memo->hide();
  return true;
}

void clPageLisence::Enter() {
  // Loaded at entry, so the text follows a language chosen on the start page since the last visit.
  memo->setPlainText(LicenceText(GetLanguageCode()));
  // Starts at the top again after an earlier visit.
  memo->verticalScrollBar()->setValue(0);
  memo->show();
  auto* pages = static_cast<clInstallPageList*>(List());
  pages->Wizard()->SetButton(Button::kLeft, 20021, [pages] { pages->ShowPage(pages->start); });
  pages->Wizard()->SetButton(Button::kMiddle, 0, {});
  pages->Wizard()->SetButton(Button::kRight, 0, {});
}

void clPageLisence::Leave() { memo->hide(); }

// The memo keeps the ENG font at size 12 whatever the current language is.
void clPageLisence::ApplyTexts() { memo->setFont(LanguageFont("ENG", 12)); }

// ---- progress page

bool clPageInstallProgress::Create() {
  bar = new TclXpProgressBar(List()->Window());
  bar->setGeometry(WizardWindow::kContentLeft, 200, WizardWindow::kWidth - WizardWindow::kContentLeft - 29, 18);
  bar->hide();
  return true;
}

// The whole install runs inside this call, on the window thread. The page list's ShowPage has not
// returned yet, so each way out clears busy first and then shows the next page itself; with busy
// still set, ShowPage would refuse.
void clPageInstallProgress::Enter() {
  auto* pages = static_cast<clInstallPageList*>(List());
  WizardWindow* w = pages->Wizard();
  w->SetButton(Button::kLeft, 0, {});
  w->SetButton(Button::kMiddle, 0, {});
  w->SetButton(Button::kRight, 0, {});
  const int installed = pages->installedVersion();
  // Only a newer installed version needs a confirmation. A missing version reads as 0, so a first
  // install, an update and a repeat of the same version go on without a question.
  if (installed > kInstallerVersion) {
    const std::u16string have = ToU16(QString::fromStdString(VersionText(installed)));
    const std::u16string mine = ToU16(QString::fromStdString(VersionText(kInstallerVersion)));
    const bool french = GetLanguageCode() == "FRA";
    // The French text takes its arguments in another order: installed version, product, installer
    // version, instead of product first.
    const QString text = french ? MsgFormat(20039, {have, kProductU, mine}) : MsgFormat(20039, {kProductU, have, mine});
    if (!Ask(text)) {
      pages->busy = false;
      pages->ShowPage(pages->start);
      return;
    }
  }
  // Only raises the flag. The run notices it before its next step and returns kCancelled, so the
  // step in progress is still completed.
  w->SetButton(Button::kRight, 20005, [pages] { pages->cancel.store(true, std::memory_order_relaxed); });
  bar->SetPosition(0);
  bar->show();
  InstallOptions options;
  options.desktopShortcut = pages->options->desktopBox->IsChecked();
  options.autoLaunch = false;
  // Starts from the defaults so that the sleep and the desktop lookup stay set; only the hooks
  // that need this window are replaced.
  SetupHooks hooks = DefaultHooks();
  hooks.cancel = &pages->cancel;
  hooks.languageCount = static_cast<int>(MsgTables().Tables().size());
  hooks.progress = [this](int percent) {
    bar->SetPosition(percent);
    // The run blocks the event loop, so events are handled here; without this the bar would not
    // repaint and Cancel could not be clicked.
    QCoreApplication::processEvents();
  };
  hooks.pump = [] { QCoreApplication::processEvents(); };
  // Must be set before the run: the events pumped during it can include a close of the window, and
  // the close handler then cancels instead of closing.
  pages->installing = true;
  const int r = pages->runInstall(options, hooks);
  pages->installing = false;
  pages->busy = false;
  if (r == 0) {
    bar->SetPosition(100);
    pages->ShowPage(pages->final);
    return;
  }
  // A cancel is the user's own wish and gets no message; other codes are shown before the start
  // page comes back.
  if (r != kCancelled) ShowInstallError(r);
  pages->ShowPage(pages->start);
}

void clPageInstallProgress::Leave() { bar->hide(); }

// ---- final page

void clPageInstallFinal::Enter() {
  auto* pages = static_cast<clInstallPageList*>(List());
  pages->Wizard()->SetButton(Button::kLeft, 0, {});
  pages->Wizard()->SetButton(Button::kMiddle, 0, {});
  pages->Wizard()->SetButton(Button::kRight, 20023, [this] { Close(); });
}

void clPageInstallFinal::Close() {
  auto* pages = static_cast<clInstallPageList*>(List());
  // The work is done, so the window closes without the question about quitting.
  pages->Wizard()->onCloseRequest = nullptr;
  pages->Wizard()->close();
}

// ---- page list

clInstallPageList::clInstallPageList(WizardWindow* window) : clCustomPageList(window), wizard_(window) {}

// The checks run in order and stop at the first failure, so the user sees one message at a time.
bool clInstallPageList::CheckSystem() {
  if (!IsSupportedSystem()) {
    ShowError(MsgFormat(20012, {kProductU, ToU16(QString::fromStdString(OsName()))}));
    return false;
  }
  const auto missing = MissingPackages();
  if (!missing.empty()) {
    ShowError(MsgFormat(20057, {kProductU, ToU16(QString::fromStdString(InstallCommand(missing)))}));
    return false;
  }
  // The package's files belong to the package manager: installing over them would leave a tree
  // that neither the uninstaller nor apt removes cleanly.
  if (ProductPackageInstalled()) {
    ShowError(MsgFormat(20058, {kProductU, ToU16(QString::fromStdString(std::string("apt remove ") + kDebianPackage))}));
    return false;
  }
  return true;
}

bool clInstallPageList::BuildWindow() { return wizard_->Build(); }

// The pages without a step of their own, options and licence, are side trips from the start page.
bool clInstallPageList::CreatePages() {
  start = new clPageInstallStart;
  start->step = 1;
  options = new clPageInstallOptions;
  licence = new clPageLisence;
  progress = new clPageInstallProgress;
  progress->step = 2;
  final = new clPageInstallFinal;
  final->step = 3;
  bool ok = true;
  // AddPage stands before the && so that it is called for every page, even after one has failed.
  for (clCustomPage* p : std::initializer_list<clCustomPage*>{start, options, licence, progress, final})
    ok = AddPage(p) && ok;
  return ok;
}

bool clInstallPageList::Initialize() {
  wizard_->setWindowTitle(QString::fromLatin1(kInstallTitle));
  // Decides whether the window may close. During a run it raises the cancel flag and refuses; the
  // window stays open and the start page returns once the run has ended. Otherwise the user's
  // answer decides.
  wizard_->onCloseRequest = [this] {
    if (installing) {
      cancel.store(true, std::memory_order_relaxed);
      return false;
    }
    return Ask(MsgFormat(20038, {kProductU}));
  };
  // The window is built first because the pages create their widgets in it; if that fails, no page
  // is created.
  return BuildWindow() && CreatePages();
}

QString clInstallPageList::TitleOf(ui::clCustomPage* page) const {
  if (!page) return {};
  return page == licence   ? MsgFormat(20034, {kProductU}).trimmed()
         : page == start   ? Msg(20032)
         : page == options ? Msg(20030)
         : page == progress ? Msg(20024)
                            : Msg(20025);
}

// Serves both a language change and a page change. The title comes from Current() and not from a
// parameter, since the progress page's Enter may have moved on to another page by then.
void clInstallPageList::ApplyTexts() {
  wizard_->ApplyLanguage();
  wizard_->TitleLabel()->setText(TitleOf(Current()));
  clCustomPageList::ApplyTexts();
  wizard_->ApplyLanguage();  // button captions of the new language
}

bool clInstallPageList::ShowPage(ui::clCustomPage* page) {
  // Refuses a page change while another is under way, for example from an event handled during the
  // install.
  if (busy) return false;
  wizard_->ShowStep(page ? page->step : 0);
  // The title first: the progress page works inside its Enter.
  wizard_->TitleLabel()->setText(TitleOf(page));
  if (!clCustomPageList::ShowPage(page)) return false;
  ApplyTexts();
  return true;
}

int RunInstallWizard(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName(QString::fromLatin1(kInstallTitle));
  ApplyApplicationStyle(app);
  // Without language tables there are no texts to show, so this message is fixed; the next failure
  // can already use Msg.
  if (!InitLanguages(LanguageResources("setup"), "")) {
    std::fprintf(stderr, "Allocated memory fail !\n");
    return 1;
  }
  WizardWindow window;
  // Declared after the window, so it is destroyed before the window it points to.
  clInstallPageList pages(&window);
  if (!pages.Initialize()) {
    std::fprintf(stderr, "%s\n", qPrintable(Msg(20011)));
    return 1;
  }
  // Has to come before CheckSystem, which reports its findings through message boxes.
  CreateMessageDialog(&window, DialogProgram::kSetup);
  SetDialogMask(window.Mask());
  window.show();
  if (!pages.CheckSystem()) return 1;
  pages.ShowPage(pages.start);
  const int r = app.exec();
  DestroyMessageDialog();
  return r;
}

}  // namespace korv::setup
