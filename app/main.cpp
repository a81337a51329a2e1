// SPDX-License-Identifier: GPL-3.0-or-later
// korvanthel: the cloning program's window. A second start raises the first copy and ends. Started
// without root it re-runs itself through pkexec once (after asking a running copy to raise itself,
// so no password is asked for nothing); then it builds its window and runs the event loop.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

#include "app/clmainpagelist.h"
#include "app/runcontrol.h"
#include "app/singleinstance.h"
#include "platform/privileges.h"
#include "ui/uistyle.h"
#include "ui/winmsgdialogfun.h"
#include "ui/winmsglistutil.h"

namespace {

// The message that root is needed, in the user's language (the system message box: the window
// program's dialog needs the tables, which are loaded here for this one text).
void ExplainRootNeeded() {
  using namespace korv::ui;
  QString text = QStringLiteral("Korvanthel needs root rights to read and write disks. Please start it with pkexec or sudo.");
  if (MsgTables().CreateLanguageTables(LanguageResources("korvanthel"), UserLanguageCode()) && !Msg(20090).isEmpty())
    text = Msg(20090);
  if (CreateMessageDialog(nullptr, DialogProgram::kMain))
    ShowError(text);
  else
    QMessageBox::critical(nullptr, QStringLiteral("Korvanthel "), text);
}

}  // namespace

int main(int argc, char** argv) {
  if (!korv::IsRoot()) {
    if (korv::app::InstanceGuard::AskToRaise()) return 0;
    std::vector<std::string> args(argv + 1, argv + argc);
    korv::RerunAsRootThroughPkexec(args);  // returns only when the re-run is impossible
  }
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Korvanthel "));
  korv::ui::ApplyApplicationStyle(app);
  if (!korv::IsRoot()) {
    ExplainRootNeeded();
    return 1;
  }
  korv::app::InstanceGuard guard;
  int rc = guard.Acquire();
  if (rc == 183) return 0;  // the first copy was asked to come to the front
  if (rc != 0) std::fprintf(stderr, "korvanthel: no single-instance guard (error %d)\n", rc);

  korv::app::clMainPageList pages(korv::app::StandardStartupHooks());
  if (!pages.Initialize()) return 1;
  QWidget* form = pages.Form();
  // The clone run: Start runs it, the main timer's ticks refresh its panel while it runs.
  korv::app::CloneRunner runner(*pages.Form(), *pages.Selection());
  runner.isSystemDisk = [&pages](const korv::clFunDisk& d) {
    return d.device && pages.Devices()->IsSystemDisk(*d.device);
  };
  pages.onStart = [&runner](korv::app::SelectionController&) { runner.StartClicked(); };
  pages.running = [&runner] { return runner.Running(); };
  pages.onRunTick = [&runner] { runner.Tick(); };
  std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
  for (int fd : {guard.PathSocket(), guard.AbstractSocket()}) {
    if (fd < 0) continue;
    auto n = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(n.get(), &QSocketNotifier::activated, form, [&guard, form, fd] {
      switch (guard.Accept(fd)) {
        case korv::app::InstanceRequest::Raise:
          if (form->isMinimized()) form->showNormal();
          form->raise();
          form->activateWindow();
          break;
        case korv::app::InstanceRequest::Close:
          form->close();
          break;
        case korv::app::InstanceRequest::None:
          break;
      }
    });
    notifiers.push_back(std::move(n));
  }
  // Change notices: the monitor's descriptor wakes the event loop, which only queues what arrived;
  // the timer's tick acts on the queue.
  if (int fd = pages.Devices()->Registry().EventFd(); fd >= 0) {
    auto n = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(n.get(), &QSocketNotifier::activated, form, [&pages] { pages.Devices()->Registry().QueueEvents(); });
    notifiers.push_back(std::move(n));
  }
  form->show();
  // KORVANTHEL_SCREEN_SHOT=FILE: once the window is up, saves a picture of the whole screen and
  // quits (the demo and the screenshot run under Xvfb).
  const QString shot = qEnvironmentVariable("KORVANTHEL_SCREEN_SHOT");
  if (!shot.isEmpty()) {
    QTimer::singleShot(1500, &app, [&app, shot] {
      QPixmap pm = app.primaryScreen()->grabWindow(0);
      bool ok = !pm.isNull() && pm.save(shot);
      std::fprintf(stderr, "korvanthel: screen %s %s (%s)\n", ok ? "saved to" : "NOT saved to", qPrintable(shot),
                   qPrintable(app.platformName()));
      app.exit(ok ? 0 : 1);
    });
  }
  return app.exec();
}
