// SPDX-License-Identifier: GPL-3.0-or-later
// Drives one whole clone through the cloning program's window: the real start-up on the machine
// named by KORVANTHEL_MACHINE, the source (the system disk, or an image file) and the first
// eligible target disk chosen, left-out paths handed to the selection as the file filter does,
// Start clicked and every question answered; in "cancel" mode Cancel is clicked after the run
// panel's first refresh and answered Yes. Prints "END <message id> <result folder>" and the
// end-of-run text.
//   korv_app_drive clean|cancel RESULT_BASE [--image SOURCE.NDM] [--exclude N:PATH]...
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

#include "app/clmainpagelist.h"
#include "app/runcontrol.h"
#include "app/runpanel.h"
#include "platform/logfileutil.h"
#include "ui/orukmsgdialogutil.h"
#include "ui/winmsgdialogfun.h"

using namespace korv;
using namespace korv::app;

namespace {

bool WaitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: korv_app_drive clean|cancel RESULT_BASE [--image SRC] [--exclude N:PATH]...\n");
    return 2;
  }
  const std::string mode = argv[1];
  SetResultBaseFolder(argv[2]);
  std::string image;
  std::vector<std::string> excludes;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--image") image = argv[i + 1];
    if (std::string(argv[i]) == "--exclude") excludes.push_back(argv[i + 1]);
  }

  StartupHooks hooks = StandardStartupHooks();
  hooks.readLanguage = [] { return std::string("ENG"); };
  hooks.readSourcePreference = [] { return std::string(); };
  clMainPageList pages(hooks);
  if (!pages.Initialize()) {
    std::fprintf(stderr, "start-up failed at step %d\n", pages.FailedStep());
    return 1;
  }
  FormKorvanthel* form = pages.Form();
  SelectionController& sel = *pages.Selection();
  CloneRunner runner(*form, sel);
  runner.isSystemDisk = [&pages](const clFunDisk& d) { return d.device && pages.Devices()->IsSystemDisk(*d.device); };
  pages.onStart = [&runner](SelectionController&) { runner.StartClicked(); };
  pages.running = [&runner] { return runner.Running(); };
  pages.onRunTick = [&runner] { runner.Tick(); };
  form->show();
  if (!WaitFor([&] { return sel.Initialised() && pages.Timer()->isActive(); }, 10000)) {
    std::fprintf(stderr, "the window did not come up\n");
    return 1;
  }

  // The device side settles (its first ticks may choose a source automatically), then source and
  // target are set as the selection windows set them.
  QTest::qWait(500);
  if (!image.empty()) {
    sel.SelectSourceImage(image);
  } else {
    for (int n = 0; n < 16; ++n)
      if (clFunDisk* d = sel.Disks().ByNumber(n); d && d->device && pages.Devices()->IsSystemDisk(*d->device))
        sel.SelectSourceDisk(d);
  }
  for (int n = 0; n < 16; ++n)
    if (clFunDisk* d = sel.Disks().ByNumber(n); d && sel.IsTargetEligible(*d) && !sel.Group().HasTargetDisk())
      sel.AddTarget(d);
  form->RefreshSource();
  form->RefreshTargets();
  if (!WaitFor([&] { return sel.DataSizeKnown(); }, 60000)) {
    std::fprintf(stderr, "no data size\n");
    return 1;
  }
  if (!excludes.empty()) sel.SetFilterDataSize(sel.DataSize(), excludes, {});
  form->UpdateStatus();
  if (sel.Ready() != 0 || !form->StartButton()->GetEnabled()) {
    std::fprintf(stderr, "not ready: status %d (source %s, target %d, %zu disks)\n", sel.Ready(),
                 sel.Group().sourceDisk ? DiskDisplayName(*sel.Group().sourceDisk).c_str() : sel.Group().sourceImage.c_str(),
                 sel.Group().HasTarget(), sel.Disks().Size());
    return 1;
  }

  // Every question answered: Yes to the overwrite and cancel questions, Close on the end message.
  std::vector<QString> texts;
  QTimer answer;
  answer.setInterval(20);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    ui::tclMsgDialog* d = ui::MessageDialog();
    if (!d || !d->Window() || !d->Window()->isVisible()) return;
    const QString t = d->MessageLabel()->text();
    texts.push_back(t);
    const bool endMessage = t.contains(QStringLiteral("Clone completed")) || t.contains(QStringLiteral("desktop folder"));
    QTest::mouseClick(endMessage && d->Second()->isVisible() ? d->Second() : d->First(), Qt::LeftButton);
  });
  answer.start();
  bool cancelClicked = false;
  int refreshesAtCancel = -1, phaseAtCancel = -1;
  QTimer cancel;
  cancel.setInterval(10);
  if (mode == "cancel") {
    QObject::connect(&cancel, &QTimer::timeout, [&] {
      if (cancelClicked || !runner.Running() || runner.refreshes < 1) return;
      cancelClicked = true;
      refreshesAtCancel = runner.refreshes;
      phaseAtCancel = runner.Phase();
      QTest::mouseClick(form->Run()->CancelButton(), Qt::LeftButton);
    });
    cancel.start();
  }
  QTest::mouseClick(form->StartButton(), Qt::LeftButton);
  answer.stop();
  cancel.stop();
  std::printf("END %d %s\n", runner.lastMessage, ResultFolderPath().c_str());
  std::printf("SOURCE %s\n", runner.Paths().source.c_str());
  std::printf("REFRESHES %d\n", runner.refreshes);
  std::printf("TEXT %s\n", runner.lastMessageText.toUtf8().replace('\n', ' ').replace('\r', ' ').constData());
  std::printf("CANCEL %d refreshes=%d phase=%d\n", cancelClicked ? 1 : 0, refreshesAtCancel, phaseAtCancel);
  for (const QString& t : texts) std::printf("ASKED %s\n", t.toUtf8().replace('\n', ' ').replace('\r', ' ').constData());
  std::fflush(stdout);
  return 0;
}
