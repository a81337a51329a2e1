// SPDX-License-Identifier: GPL-3.0-or-later
// The installer's wizard: start page (language, licence tick, Options / Install / Quit), options
// page (installation folder, desktop shortcut), licence page, progress page (runs the install
// steps on the window thread) and final page.
#pragma once
#include <QPlainTextEdit>

#include <atomic>
#include <memory>

#include "setup/installprocess.h"
#include "setup/wizardwindow.h"
#include "ui/tclcombobox.h"
#include "ui/tclhotcheckbox.h"
#include "ui/tclprogressbar.h"

namespace korv::setup {

class clInstallPageList;

class clPageInstallStart : public ui::clCustomPage {
 public:
  bool Create() override;
  void Enter() override;
  void Leave() override;
  void ApplyTexts() override;
  void ShowLicence();
  void Quit();
  void Install();
  void UpdateInstallButton();
  ui::TclHotCheckBox* licenceBox = nullptr;
  ClickLabel* licenceLabel = nullptr;
  QLabel* languageLabel = nullptr;
  ui::TclComboBox* languages = nullptr;

 private:
  clInstallPageList* Pages() const;
  void FillLanguages();
};

class clPageInstallOptions : public ui::clCustomPage {
 public:
  bool Create() override;
  void Enter() override;
  void Leave() override;
  void ApplyTexts() override;
  QLabel* pathTitle = nullptr;
  ui::TclResImage* folderIcon = nullptr;
  QLabel* pathText = nullptr;
  ui::TclHotCheckBox* desktopBox = nullptr;
};

class clPageLisence : public ui::clCustomPage {
 public:
  bool Create() override;
  void Enter() override;
  void Leave() override;
  void ApplyTexts() override;
  QPlainTextEdit* memo = nullptr;
};

class clPageInstallProgress : public ui::clCustomPage {
 public:
  bool Create() override;
  void Enter() override;
  void Leave() override;
  ui::TclXpProgressBar* bar = nullptr;
};

class clPageInstallFinal : public ui::clCustomPage {
 public:
  void Enter() override;
  void Close();
};

class clInstallPageList : public ui::clCustomPageList {
 public:
  explicit clInstallPageList(WizardWindow* window);
  // False (after showing text 20012, 20057 or 20058) on a system the program does not support,
  // without the cloning program's libraries, or while the product's Debian package is installed.
  virtual bool CheckSystem();
  virtual bool BuildWindow();
  bool CreatePages() override;
  bool Initialize() override;
  void ApplyTexts() override;
  bool ShowPage(ui::clCustomPage* page) override;

  WizardWindow* Wizard() const { return wizard_; }
  // The window title text of a page in the current language.
  QString TitleOf(ui::clCustomPage* page) const;
  clPageInstallStart* start = nullptr;
  clPageInstallOptions* options = nullptr;
  clPageLisence* licence = nullptr;
  clPageInstallProgress* progress = nullptr;
  clPageInstallFinal* final = nullptr;

  std::atomic<bool> cancel{false};
  bool installing = false;
  // The install run; tests replace it.
  std::function<int(const InstallOptions&, SetupHooks&)> runInstall = RunInstall;
  std::function<int()> installedVersion = ReadInstalledVersion;

 private:
  WizardWindow* wizard_;
};

// The licence text for a language code: the language's own licence resource when the program
// carries it, else the English one (21100).
QString LicenceText(const std::string& code);

// The whole window program: language tables, window, pages, event loop. Returns the exit status.
int RunInstallWizard(int argc, char** argv);

}  // namespace korv::setup
