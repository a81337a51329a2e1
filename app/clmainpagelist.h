// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up of the cloning program and the owner of everything its window shows: the language
// tables, the message dialog, the device side, the selection, the main window with its one page,
// the selection windows, the language window and the 100 ms timer. Window thread only; the data
// size of a source is computed on a worker thread and handed back through the event loop.
#pragma once
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/appdevices.h"
#include "app/clonegrouputil.h"
#include "app/formselectors.h"
#include "app/formsettingsutil.h"
#include "app/frmkorvanthel.h"
#include "platform/osinfo.h"
#include "ui/custompage.h"
#include "ui/winmsglistutil.h"

namespace korv::app {

// The parts of the machine the start-up reaches; tests replace them.
struct StartupHooks {
  ui::ResourceReader languages;             // the carried language files
  std::function<std::string()> readLanguage;  // [Display] Lang
  std::function<std::string()> readSourcePreference;  // [ORUK] Source
  std::function<OsInfo()> osInfo;
  std::string machineFile;                  // simulated machine, or empty for the real one
  SelectionEnvironment selection;
  FileDialogs dialogs;
  ImageCheck imageCheck;
  // Makes the data folder; the snapshot server file is written into it later by the snapshot
  // client (its PrepareTollvane step plugs in here). 0 on success.
  std::function<int()> prepareDataFolder;
  // Shown when even the message dialog is not available (default: the system message box).
  std::function<void(const QString&)> showError;
  // The data size of a source (the file filter's RequiredTargetSize); runs on a worker thread.
  std::function<uint64_t(const std::string& path)> dataSize;
};
StartupHooks StandardStartupHooks();

// The main window's one page; the page list builds every control itself.
class clPageClone : public ui::clCustomPage {
 public:
  bool Create() override { return true; }
};

class clMainPageList : public ui::clCustomPageList {
 public:
  explicit clMainPageList(StartupHooks hooks);
  ~clMainPageList() override;

  // The start-up steps in order; the first failure shows its message and returns false.
  bool Initialize() override;
  // Texts of every window for the current language.
  void ApplyTexts() override;

  FormKorvanthel* Form() const { return form_.get(); }
  SelectionController* Selection() const { return selection_.get(); }
  AppDevices* Devices() const { return devices_.get(); }
  FormSettings* LanguageWindow() const { return settings_.get(); }
  FormSourceSelector* SourceWindow() const { return source_.get(); }
  FormTargetSelector* TargetWindow() const { return target_.get(); }
  QTimer* Timer() const { return timer_.get(); }
  // Which step failed (0 none) and the message shown.
  int FailedStep() const { return failedStep_; }
  const QString& FailureText() const { return failure_; }

  // One timer tick (the run panel while a run is active, else the device changes).
  void Tick();
  // Opens the windows (the buttons' handlers).
  void OpenSourceWindow();
  void OpenTargetWindow();
  void OpenLanguageWindow();
  // Where the clone run control plugs in: called by the Start button with the selection.
  std::function<void(SelectionController&)> onStart;
  // While set, ticks go to the run panel (`onRunTick`) instead of the device list.
  std::function<bool()> running;
  std::function<void()> onRunTick;

 private:
  bool Fail(int step, const QString& text);
  void StartDataSize();

  StartupHooks hooks_;
  std::unique_ptr<AppDevices> devices_;
  std::unique_ptr<SelectionController> selection_;
  std::unique_ptr<FormKorvanthel> form_;
  std::unique_ptr<FormSettings> settings_;
  std::unique_ptr<FormSourceSelector> source_;
  std::unique_ptr<FormTargetSelector> target_;
  std::unique_ptr<QTimer> timer_;
  std::string sourcePreference_;
  int failedStep_ = 0;
  QString failure_;
  bool ticking_ = false;
  // Data size workers: joined on destruction; a result is applied only for the latest request.
  std::vector<std::thread> workers_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace korv::app
