// SPDX-License-Identifier: GPL-3.0-or-later
// The uninstaller's wizard: a question page, the progress page (runs the uninstall steps on the
// window thread) and the final page.
#pragma once
#include <atomic>
#include <functional>

#include "setup/installprocess.h"
#include "setup/wizardwindow.h"
#include "ui/tclprogressbar.h"

namespace korv::setup {

class clPageUninstallStart : public ui::clCustomPage {
 public:
  bool Create() override;
  void Enter() override;
  void Leave() override;
  void ApplyTexts() override;
  QLabel* question = nullptr;
};

class clPageUninstallProgress : public ui::clCustomPage {
 public:
  bool Create() override;
  void Enter() override;
  void Leave() override;
  ui::TclXpProgressBar* bar = nullptr;
};

class clPageUninstallFinal : public ui::clCustomPage {
 public:
  void Enter() override;
};

class clUninstallPageList : public ui::clCustomPageList {
 public:
  explicit clUninstallPageList(WizardWindow* window);
  virtual bool BuildWindow();
  bool CreatePages() override;
  bool Initialize() override;
  void ApplyTexts() override;
  bool ShowPage(ui::clCustomPage* page) override;
  // Closes the window (No on the start page, Done on the final page).
  void CloseWindow();

  WizardWindow* Wizard() const { return wizard_; }
  QString TitleOf(ui::clCustomPage* page) const;
  clPageUninstallStart* start = nullptr;
  clPageUninstallProgress* progress = nullptr;
  clPageUninstallFinal* final = nullptr;
  std::atomic<bool> cancel{false};
  bool running = false;
  bool finished = false;  // the steps ran to the end
  std::function<int(SetupHooks&)> runUninstall = RunUninstall;

 private:
  WizardWindow* wizard_;
};

int RunUninstallWizard(int argc, char** argv);

}  // namespace korv::setup
