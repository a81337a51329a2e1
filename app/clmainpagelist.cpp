// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/clmainpagelist.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include "app/appscale.h"
#include "devices/clfundrive.h"
#include "devices/diskpolicy.h"
#include "devices/sourcedisk.h"
#include "platform/datafolder.h"
#include "platform/privileges.h"
#include "platform/rootprefix.h"
#include "platform/settingsfile.h"
#include "ui/uistyle.h"
#include "ui/winmsgdialogfun.h"

namespace korv::app {

using namespace korv::ui;

// Wires the program together: the hooks supply the machine, Initialize builds the parts in
// dependency order, and callbacks then join the selection to the windows. After the first show a
// timer drives either the run or the device list. A source change also starts a worker thread
// whose result returns through the form's event queue, stamped with a generation number so that
// late answers are dropped. The destructor undoes this in an order that keeps the form alive until
// the workers have ended.
StartupHooks StandardStartupHooks() {
  StartupHooks h;
  h.languages = LanguageResources("korvanthel");
  h.readLanguage = [] { return ReadLanguage(); };
  h.readSourcePreference = [] { return ReadSourcePreference(); };
  h.osInfo = [] { return DetectOs(); };
  h.machineFile = MachineFileFromEnvironment();
  h.selection = MachineSelectionEnvironment();
  h.dialogs = StandardFileDialogs();
  h.imageCheck = StandardImageCheck();
  h.prepareDataFolder = [] { return MakeDataFolders(); };
  h.showError = [](const QString& text) {
    QMessageBox::critical(nullptr, QStringLiteral("Korvanthel "), text);
  };
  // Runs on a worker thread, so it works on its own SourceDisk and touches no shared state. A
  // source that cannot be opened yields 0, which the ready check reports as no data.
  h.dataSize = [](const std::string& path) -> uint64_t {
    SourceDisk sd;
    if (OpenSourceDisk(path, sd) != 0 || !sd.disk) return 0;
    std::vector<uint64_t> sizes;
    for (auto& drive : BuildPartitionList(*sd.disk)) sizes.push_back(drive->MinimumCopySize());
    return RequiredTargetSize(sizes);
  };
  return h;
}

// Privileges are raised here, before Initialize opens any device.
clMainPageList::clMainPageList(StartupHooks hooks) : hooks_(std::move(hooks)) {
  EnableAllPrivileges();
  DetectOs();
}

// The timer stops first so no tick meets half-destroyed parts, and the workers are joined while
// the form they post to still exists. The windows parented to the form go before it, and the
// dialog mask is cleared because it belongs to the form. The selection and then the devices follow
// by member order, since the selection refers to the offered list.
clMainPageList::~clMainPageList() {
  if (timer_) timer_->stop();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  source_.reset();
  target_.reset();
  settings_.reset();
  SetDialogMask(nullptr);
  DestroyMessageDialog();
  form_.reset();
}

// Before step 3 there is no message dialog, so the text goes through the showError hook instead.
// Returning false lets a step fail in one statement.
bool clMainPageList::Fail(int step, const QString& text) {
  failedStep_ = step;
  failure_ = text;
  if (MessageDialog())
    ShowError(text);
  else if (hooks_.showError)
    hooks_.showError(text);
  return false;
}

bool clMainPageList::Initialize() {
  // 1. Language tables (no table yet: the text is fixed here).
  if (!hooks_.languages || !MsgTables().CreateLanguageTables(hooks_.languages, UserLanguageCode()) ||
      MsgTables().Tables().empty())
    return Fail(1, QStringLiteral("Memory allocation failed."));
  // 2. The stored language.
  std::string code = hooks_.readLanguage ? hooks_.readLanguage() : std::string();
  // With nothing stored, the language chosen from the user's language code stays in force.
  if (!code.empty()) SelectLanguage(code);
  // 3. The message dialog.
  if (!CreateMessageDialog(nullptr, DialogProgram::kMain)) return Fail(3, Msg(20011));
  // 4. The operating system.
  OsInfo os = hooks_.osInfo ? hooks_.osInfo() : DetectOs();
  if (!os.supported) {
    std::u16string name = os.name.empty() ? u"This operating system" : ToU16(QString::fromStdString(os.name));
    return Fail(4, MsgFormat(20012, {std::u16string(u"Korvanthel"), name}));
  }
  // 5. Device lists and the disabled 100 ms timer.
  devices_ = std::make_unique<AppDevices>();
  std::string error;
  // The exact reason goes to stderr, while the user sees the general message.
  if (devices_->Init(hooks_.machineFile, error) != 0) {
    std::fprintf(stderr, "korvanthel: %s\n", error.c_str());
    return Fail(5, Msg(20011));
  }
  sourcePreference_ = hooks_.readSourcePreference ? hooks_.readSourcePreference() : std::string();
  timer_ = std::make_unique<QTimer>();
  timer_->setInterval(100);
  // 6. The window, the selection windows and the language window.
  selection_ = std::make_unique<SelectionController>(devices_->Offered(), hooks_.selection);
  // The scale must be set before any window is built, because Sc() converts with the factor in
  // force at the moment of the call. Without a screen it stays 1.
  QRect area = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry() : QRect();
  SetUiScale(area.isValid() ? ScaleForWorkArea(area.size()) : 1.0);
  form_ = std::make_unique<FormKorvanthel>(*selection_);
  if (area.isValid()) form_->PlaceOnWorkArea(area);
  SetWindow(form_.get());
  SetDialogMask(form_->Mask());
  settings_ = std::make_unique<FormSettings>(form_.get());
  settings_->FillLanguages();
  settings_->onLanguageChanged = [this] { ApplyTexts(); };
  source_ = std::make_unique<FormSourceSelector>(*selection_, hooks_.dialogs, hooks_.imageCheck, form_.get());
  target_ = std::make_unique<FormTargetSelector>(*selection_, hooks_.dialogs, form_.get());
  selection_->onStatusChanged = [this] { form_->UpdateStatus(); };
  selection_->onTargetsChanged = [this] { form_->RefreshTargets(); };
  // StartDataSize resets the size to unknown, so the status does not judge the new source by the
  // old one's size.
  selection_->onSourceChanged = [this] {
    form_->RefreshSource();
    StartDataSize();
  };
  form_->onSettings = [this] { OpenLanguageWindow(); };
  form_->onSelectSource = [this] { OpenSourceWindow(); };
  form_->onAddTarget = [this] { OpenTargetWindow(); };
  form_->onStart = [this] {
    if (onStart) onStart(*selection_);
  };
  // The member is read at call time, so the run control may set it after Initialize.
  form_->isRunning = [this] { return running && running(); };
  // 7. The data folder (the snapshot server file is written there by the snapshot client).
  if (hooks_.prepareDataFolder && hooks_.prepareDataFolder() != 0) return Fail(7, Msg(20011));
  // 8. Change notices: the registry drains the monitor on every tick (AppDevices).
  // 9. The page.
  if (!AddPage(new clPageClone)) return Fail(9, Msg(20011));
  // 10. Texts.
  ApplyTexts();
  // 11. The first-show handler: show the page, then start the timer.
  form_->onFirstShown = [this] {
    ShowPage(static_cast<clCustomPage*>(Head()));
    QObject::connect(timer_.get(), &QTimer::timeout, form_.get(), [this] { Tick(); });
    timer_->start();
  };
  return true;
}

void clMainPageList::ApplyTexts() {
  if (form_) form_->ApplyTexts();
  if (source_) source_->ApplyTexts();
  if (target_) target_->ApplyTexts();
  if (settings_) settings_->ApplyTexts();
  clCustomPageList::ApplyTexts();
}

void clMainPageList::Tick() {
  // A handler that runs a nested event loop lets the timer fire inside this call; the flag stops
  // the device poll or run tick from being entered twice.
  if (ticking_) return;
  ticking_ = true;
  // Devices are not polled during a run, so the disk records it uses are not destroyed by a tick.
  if (running && running()) {
    if (onRunTick) onRunTick();
  } else {
    devices_->Tick(*selection_, sourcePreference_);
  }
  ticking_ = false;
}

void clMainPageList::StartDataSize() {
  const CloneGroup& g = selection_->Group();
  // Counted up even when no worker follows, so clearing the source also voids a running
  // computation. If source A gets 1 and source B gets 2, A's late result finds 1 != 2 and is
  // dropped.
  uint64_t gen = ++generation_;
  if (!g.HasSource() || !hooks_.dataSize) {
    selection_->SetDataSize(0, false);
    return;
  }
  std::string path = g.sourceImage;
  if (g.sourceDisk && g.sourceDisk->device) {
    path = g.sourceDisk->device->Facts().devPath;
    // A real node is looked up under the root prefix; a simulated disk names an image file, which
    // is used as it stands.
    if (path.rfind("/dev/", 0) == 0) path = UnderRoot(path);
  }
  selection_->SetDataSize(0, false);
  // The form outlives every worker: the destructor joins them before it goes.
  FormKorvanthel* form = form_.get();
  auto compute = hooks_.dataSize;
  // The worker gets copies of the path and the function, so a later source change cannot alter
  // them under it.
  workers_.emplace_back([this, gen, path, form, compute] {
    uint64_t size = compute(path);
    // Queued to the form's thread, so the generation test and the selection update happen where
    // the selection is used.
    QMetaObject::invokeMethod(form, [this, gen, size] {
      if (gen == generation_) selection_->SetDataSize(size, true);
    }, Qt::QueuedConnection);
  });
}

void clMainPageList::OpenSourceWindow() {
  source_->Fill();
  source_->ApplyTexts();
  source_->PlaceOver(form_.get());
  form_->SetMaskShown(true);
  source_->exec();
  form_->SetMaskShown(false);
  form_->RefreshSource();
  // The new source may be a chosen target, or its image may lie on one. ValidateTargets raises no
  // status notice itself, hence the explicit update below.
  selection_->ValidateTargets();
  form_->RefreshTargets();
  form_->UpdateStatus();
}

void clMainPageList::OpenTargetWindow() {
  target_->ApplyTexts();
  target_->Fill();
  target_->PlaceOver(form_.get());
  form_->SetMaskShown(true);
  target_->exec();
  form_->SetMaskShown(false);
  form_->RefreshTargets();
  form_->UpdateStatus();
}

void clMainPageList::OpenLanguageWindow() { settings_->Open(form_.get()); }

}  // namespace korv::app
