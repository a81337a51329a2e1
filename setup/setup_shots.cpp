// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures of the installer's and the uninstaller's pages for the screenshot harness.
#include <QCoreApplication>

#include "setup/installwizard.h"
#include "setup/uninstallwizard.h"
#include "ui/screenshotregistry.h"

using namespace korv::setup;

// Walks the install and uninstall windows through their pages and saves pictures along the way.
// Each run picks the language set, builds a window with its page list, and ends without pictures
// when the list fails to initialize. The install and uninstall hooks are set to lambdas that
// report a fixed percentage, save a picture and return 0, so they have to be in place before the
// progress page is shown.
KORV_SCREENSHOTS(setup_install) {
  ctx.UseLanguageSet("setup");
  WizardWindow window;
  // Declared after the window, so it is destroyed first and its window pointer stays valid
  // throughout.
  clInstallPageList pages(&window);
  if (!pages.Initialize()) return;
  pages.installedVersion = [] { return 0; };
  pages.ShowPage(pages.start);
  ctx.Save(&window, QStringLiteral("setup-install-start"));
  pages.start->licenceBox->SetState(1);
  ctx.Save(&window, QStringLiteral("setup-install-start-ticked"));
  pages.ShowPage(pages.options);
  ctx.Save(&window, QStringLiteral("setup-install-options"));
  pages.ShowPage(pages.licence);
  ctx.Save(&window, QStringLiteral("setup-install-licence"));
  pages.runInstall = [&](const InstallOptions&, SetupHooks& hooks) {
    hooks.progress(45);
    ctx.Save(&window, QStringLiteral("setup-install-progress"));
    return 0;
  };
  pages.ShowPage(pages.start);
  pages.ShowPage(pages.progress);
  ctx.Save(&window, QStringLiteral("setup-install-final"));
  window.onCloseRequest = nullptr;
  window.hide();
}

KORV_SCREENSHOTS(setup_uninstall) {
  ctx.UseLanguageSet("setup");
  WizardWindow window;
  clUninstallPageList pages(&window);
  if (!pages.Initialize()) return;
  pages.ShowPage(pages.start);
  ctx.Save(&window, QStringLiteral("setup-uninstall-start"));
  pages.runUninstall = [&](SetupHooks& hooks) {
    hooks.progress(63);
    ctx.Save(&window, QStringLiteral("setup-uninstall-progress"));
    return 0;
  };
  pages.ShowPage(pages.progress);
  ctx.Save(&window, QStringLiteral("setup-uninstall-final"));
  window.onCloseRequest = nullptr;
  window.hide();
}
