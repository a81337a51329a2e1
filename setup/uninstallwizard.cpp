// SPDX-License-Identifier: GPL-3.0-or-later
#include "setup/uninstallwizard.h"

#include <QApplication>

#include "platform/settingsfile.h"
#include "setup/uninstallcopy.h"
#include "ui/uistyle.h"
#include "ui/winmsgdialogfun.h"
#include "ui/winmsglistutil.h"

namespace korv::setup {

using namespace korv::ui;
using Button = WizardWindow::Button;

namespace {
// Runs the uninstall as three pages in one window: a question, the progress page that does the
// work, and a final page. The question's middle button shows the progress page, whose Enter runs
// the whole uninstall before it returns and then moves on by itself, to the final page on success
// or back to the question otherwise. Clicks during the run arrive through events pumped by the
// hooks, and both the cancel button and a close request just set the shared cancel flag.
// RunUninstallWizard prepares language, window, pages and message dialog in that order before the
// event loop.
const std::u16string kProductU = u"Korvanthel";
}

bool clPageUninstallStart::Create() {
  const int left = WizardWindow::kContentLeft;
  question = MakeTextLabel(List()->Window(), left, 221, WizardWindow::kWidth - left - 20);
  return true;
}

void clPageUninstallStart::Enter() {
  question->show();
  auto* pages = static_cast<clUninstallPageList*>(List());
  pages->Wizard()->SetButton(Button::kLeft, 0, {});
  pages->Wizard()->SetButton(Button::kMiddle, 20002, [pages] { pages->ShowPage(pages->progress); });
  pages->Wizard()->SetButton(Button::kRight, 20003, [pages] { pages->CloseWindow(); });
}

void clPageUninstallStart::Leave() { question->hide(); }

void clPageUninstallStart::ApplyTexts() {
  question->setFont(CurrentFont(14));
  question->setText(MsgFormat(20041, {kProductU}));
  // The width is fixed, so this fits the height to the wrapped text, which changes with language
  // and font.
  question->adjustSize();
}

bool clPageUninstallProgress::Create() {
  bar = new TclXpProgressBar(List()->Window());
  // The bar is 500 - 140 - 29 = 331 wide, so it ends 29 pixels before the right edge.
  bar->setGeometry(WizardWindow::kContentLeft, 200, WizardWindow::kWidth - WizardWindow::kContentLeft - 29, 18);
  bar->hide();
  return true;
}

void clPageUninstallProgress::Enter() {
  auto* pages = static_cast<clUninstallPageList*>(List());
  WizardWindow* w = pages->Wizard();
  w->SetButton(Button::kMiddle, 0, {});
  w->SetButton(Button::kRight, 20005, [pages] { pages->cancel.store(true, std::memory_order_relaxed); });
  bar->SetPosition(0);
  bar->show();
  SetupHooks hooks = DefaultHooks();
  hooks.cancel = &pages->cancel;
  hooks.languageCount = static_cast<int>(MsgTables().Tables().size());
  // The steps occupy the window thread, so without processEvents the bar would not repaint and a
  // cancel click would not arrive until they had ended.
  hooks.progress = [this](int percent) {
    bar->SetPosition(percent);
    QCoreApplication::processEvents();
  };
  hooks.pump = [] { QCoreApplication::processEvents(); };
  pages->running = true;
  const int r = pages->runUninstall(hooks);
  // Both flags must be down before the next ShowPage: running turns close requests into cancels,
  // and busy makes ShowPage refuse, although this code still runs inside the call that showed the
  // progress page.
  pages->running = false;
  pages->busy = false;
  if (r == 0) {
    bar->SetPosition(100);
    pages->finished = true;
    pages->ShowPage(pages->final);
    return;
  }
  // A cancel returns to the question without a message. Codes from 20000 up are message ids, lower
  // ones system errors: 20011 goes through Msg, 5 to ShowSystemError.
  if (r != kCancelled) {
    if (r >= 20000) ShowError(Msg(r));
    else ShowSystemError(r);
  }
  pages->ShowPage(pages->start);
}

void clPageUninstallProgress::Leave() { bar->hide(); }

void clPageUninstallFinal::Enter() {
  auto* pages = static_cast<clUninstallPageList*>(List());
  pages->Wizard()->SetButton(Button::kMiddle, 0, {});
  pages->Wizard()->SetButton(Button::kRight, 20023, [pages] { pages->CloseWindow(); });
}

clUninstallPageList::clUninstallPageList(WizardWindow* window) : clCustomPageList(window), wizard_(window) {}

bool clUninstallPageList::BuildWindow() { return wizard_->Build(); }

bool clUninstallPageList::CreatePages() {
  start = new clPageUninstallStart;
  start->step = 1;
  progress = new clPageUninstallProgress;
  progress->step = 2;
  final = new clPageUninstallFinal;
  final->step = 3;
  bool ok = true;
  // AddPage stands before ok, so the remaining pages are still added after one fails, and the
  // failure is kept in the result.
  for (clCustomPage* p : std::initializer_list<clCustomPage*>{start, progress, final}) ok = AddPage(p) && ok;
  return ok;
}

bool clUninstallPageList::Initialize() {
  wizard_->setWindowTitle(QString::fromLatin1(kUninstallTitle));
  // During the run the window must stay, because Enter is still using its widgets further up the
  // stack; the request becomes a cancel instead.
  wizard_->onCloseRequest = [this] {
    if (running) {
      cancel.store(true, std::memory_order_relaxed);
      return false;
    }
    return true;
  };
  return BuildWindow() && CreatePages();
}

QString clUninstallPageList::TitleOf(ui::clCustomPage* page) const {
  if (!page) return {};
  return page == start ? MsgFormat(20040, {kProductU}) : page == progress ? Msg(20026) : Msg(20027);
}

void clUninstallPageList::ApplyTexts() {
  wizard_->TitleLabel()->setText(TitleOf(Current()));
  clCustomPageList::ApplyTexts();
  wizard_->ApplyLanguage();
}

bool clUninstallPageList::ShowPage(ui::clCustomPage* page) {
  if (busy) return false;
  wizard_->ShowStep(page ? page->step : 0);
  // The title first: the progress page works inside its Enter.
  wizard_->TitleLabel()->setText(TitleOf(page));
  if (!clCustomPageList::ShowPage(page)) return false;
  // Takes the title from Current() and not from page, since the progress page may already have
  // switched to another page by now.
  ApplyTexts();
  return true;
}

void clUninstallPageList::CloseWindow() {
  // Without its handler the window accepts the close unconditionally.
  wizard_->onCloseRequest = nullptr;
  wizard_->close();
}

int RunUninstallWizard(int argc, char** argv) {
  // The stored language is read before the steps delete the settings file.
  const std::string stored = ReadLanguage();
  QApplication app(argc, argv);
  app.setApplicationName(QString::fromLatin1(kUninstallTitle));
  ApplyApplicationStyle(app);
  if (!InitLanguages(LanguageResources("setup"), stored)) {
    std::fprintf(stderr, "Allocated memory fail !\n");
    return 1;
  }
  // Declaration order matters: pages keeps a plain pointer to window, and widgets need the
  // application, so destruction has to run pages, window, app.
  WizardWindow window;
  clUninstallPageList pages(&window);
  if (!pages.Initialize()) {
    std::fprintf(stderr, "%s\n", qPrintable(Msg(20011)));
    return 1;
  }
  // The mask exists only after Initialize has built the window. The dialog is destroyed after the
  // loop, while the window it was given still exists.
  CreateMessageDialog(&window, DialogProgram::kSetup);
  SetDialogMask(window.Mask());
  window.show();
  pages.ShowPage(pages.start);
  const int r = app.exec();
  DestroyMessageDialog();
  return r;
}

}  // namespace korv::setup
